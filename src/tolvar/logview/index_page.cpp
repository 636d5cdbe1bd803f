#include "tolvar/logview/index_page.hpp"

#include "tolvar/html.hpp"

#include <vector>

namespace tolvar::logview {
namespace {

void section(std::string& out, std::string_view heading,
             const std::vector<std::string>& names) {
  out += "<h2>";
  out += heading;
  out += "</h2>\n";
  if (names.empty()) {
    out += "<p class=\"none\">None yet.</p>\n";
    return;
  }
  out += "<ul>\n";
  for (const auto& n : names)
    out += "<li><a href=\"" + html_escape(url_encode(n)) + "\">" +
           html_escape(n) + "</a></li>\n";
  out += "</ul>\n";
}

}  // namespace

std::string html_escape(std::string_view text) { return html::escape(text); }

std::string url_encode(std::string_view name) { return html::percent_encode(name); }

std::string render_index(std::string_view title, const Listing& listing,
                         bool refresh) {
  const std::string t = html_escape(title);
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  if (refresh) out += "<meta http-equiv=\"refresh\" content=\"5\">\n";
  out += "<title>Logs of " + t + "</title>\n";
  out +=
      "<style>body{font-family:sans-serif;margin:2em}"
      "li{margin:.25em 0}.none{color:#777}</style>\n";
  out += "</head>\n<body>\n<h1>Logs of " + t + "</h1>\n";
  section(out, "Job log", listing.job_logs);
  section(out, "Task logs", listing.task_logs);
  section(out, "Results", listing.results);
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace tolvar::logview
