// From a report to a message: the plain pieces from the report, and on
// request an HTML body rendered with Jinja2 from the module's templates
// (or a user's), with the report's custom sections spliced in.

#include <dlfcn.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext/format.hpp"
#include "tolvar/pytext/utf8.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/email.hpp"
#include "tolvar/runvex/email_private.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultTemplate = "email_template.html";
constexpr const char* kSectionTemplate = "custom_section.html";
constexpr const char* kTopologyTemplate = "custom_topology.html";
constexpr const char* kTopologyTitle = "Topology";
// The marker and the three characters after it (UTF-8 code points) stay in
// front of what is inserted: the marker is written "<!--^-->" in our
// template.
constexpr std::size_t kInsertionOffset = 4;

// Anything in this module's file will do as an address for dladdr.
const int kModuleAnchor = 0;

// The file-name part of a template path given in either path style: what
// follows the last "/" or "\", a drive letter and its colon not included.
std::string file_name_part(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path
                                                     : path.substr(slash + 1));
}

// Every value our templates fill from the run goes through this filter.
// Beside the HTML escapes it writes "^" as a character reference, so that
// no job name or command line can move the insertion marker.
Value mail_escape(const Value& value) {
  std::string text = value.is_text() ? value.as_text() : value.str();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '^':
        out += "&#94;";
        break;
      default:
        out += c;
    }
  }
  return Value(std::move(out));
}

}  // namespace

namespace email {

fs::path template_dir() {
  Dl_info info{};
  if (::dladdr(&kModuleAnchor, &info) == 0 || !info.dli_fname) {
    throw OSError(
        "mail templates: cannot find the file of the module "
        "tolvar.runvex.email (dladdr failed)");
  }
  // The module may have been loaded through its dotted-name link in lib/;
  // the templates lie beside the real file.
  std::error_code ec;
  fs::path file = fs::canonical(info.dli_fname, ec);
  if (ec) file = info.dli_fname;
  return file.parent_path() / "templates";
}

}  // namespace email

std::string AbstractEmailReport::html_body() const {
  const fs::path templates = email::template_dir();
  python::TemplateRequest request;
  Value custom = custom_template_path();
  if (custom.truthy()) {
    std::string path = custom.str();
    std::string directory = os::path::dirname(path);
    // Jinja2 reads an empty directory as the current one; say so.
    request.search_path = {
        directory.empty() ? fs::path(".") : fs::path(directory), templates};
    std::string text = os::fs::read_text(path);
    if (text.find("extends") != std::string::npos) {
      request.name = file_name_part(path);
    } else {
      email::detail::logger().warning(
          "Did not find an extend tag in customtemplate.");
      request.name = kDefaultTemplate;
    }
  } else {
    request.search_path = {templates};
    request.name = kDefaultTemplate;
  }
  request.context = Dict{{"runtime", Value::borrow(runtime())}};
  request.filters = {{"mail_escape", mail_escape}};
  std::string body = python::render_template(request);

  std::string section_html = os::fs::read_text(templates / kSectionTemplate);
  std::string topology_html = os::fs::read_text(templates / kTopologyTemplate);

  const datastructures::OrderableDict* table = sections();
  if (!table) return body;
  const datastructures::OrderableDict& defaults = email::default_content();
  bool has_custom = false;
  for (const auto& item : *table)
    if (!defaults.contains(item.first)) has_custom = true;
  if (!has_custom) return body;

  std::size_t marker = body.find('^');
  if (marker == std::string::npos) {
    throw ValueError("mail template " + request.name +
                     ": no \"^\" marks where the custom sections go");
  }
  // Fixed once: each section lands in front of those inserted before it.
  const std::size_t point =
      marker + pytext::utf8_offset(std::string_view(body).substr(marker),
                                   kInsertionOffset);
  for (const auto& [title, text] : *table) {
    if (defaults.contains(title)) continue;
    const std::string& templ =
        title == kTopologyTitle ? topology_html : section_html;
    std::string filled =
        pytext::format(templ, Dict{{"section_title", title}, {"custom", text}});
    body.insert(point, filled);
  }
  return body;
}

utils::EmailMsg AbstractEmailReport::create_email(
    const Value& from_addrs, const Value& to_addrs, bool mailhtml,
    const Value& default_domain) const {
  std::string html = mailhtml ? html_body() : std::string();
  std::string subject_text = format_subject();
  std::string body = format_content();
  Value attachments = get_attachment();
  return utils::EmailMsg({
      .from_email = from_addrs,
      .to_email = to_addrs,
      .subject = std::move(subject_text),
      .body = std::move(body),
      .attachments = std::move(attachments),
      .html_email = mailhtml,
      .html_body = std::move(html),
      .default_domain =
          default_domain.is_null() ? std::string() : default_domain.str(),
  });
}

}  // namespace tolvar::runvex
