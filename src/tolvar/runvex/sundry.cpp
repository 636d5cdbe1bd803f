#include "tolvar/runvex/sundry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/jobfile.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/synchro.hpp"

namespace tolvar::runvex {

namespace fs = std::filesystem;

// --- Runtime defaults --------------------------------------------------------

namespace {

// In the order they are set; every call makes new lists.
Dict option_defaults(std::optional<std::string> jobfile,
                     std::string submitter) {
  Value no;
  return Dict{
      {"archive_dir", no},
      {"archive_name", no},
      {"bg_upload", false},
      {"branch", no},
      {"component", no},
      {"suite_name", no},
      {"test_suite", no},
      {"label", no},
      {"clean_devices", no},
      {"clean_files", no},
      {"clean_scope", "job"},
      {"html_logs", false},
      {"image", no},
      {"invoke_clean", false},
      {"source_id", no},
      {"job_uid", no},
      {"jobfile", jobfile ? Value(std::move(*jobfile)) : no},
      {"logical_testbed_file", no},
      {"loglevel", 20},
      {"mailhtml", false},
      {"meta", no},
      {"no_archive", false},
      {"no_archive_subdir", false},
      {"no_upload", false},
      {"no_upload_molda", false},
      {"no_upload_quenby", false},
      {"no_xml_report", false},
      {"nomail", false},
      {"release", no},
      {"rerun_condition",
       Value::list({"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"})},
      {"rerun_file", no},
      {"rerun_tasks", Value::list()},
      {"keepsake_dir", no},
      {"subject", no},
      {"submitter", std::move(submitter)},
      {"testbed_file", no},
      {"to_addrs", no},
      {"ledgex", false},
  };
}

}  // namespace

Value Placeholder::getattr(std::string_view name) const {
  if (const Value* value = attributes_.find(name)) return *value;
  Value made(ObjectRef(std::make_shared<Placeholder>()));
  attributes_.set(std::string(name), made);
  return made;
}

void Placeholder::setattr(std::string_view name, Value value) {
  attributes_.set(std::string(name), std::move(value));
}

Value Placeholder::call(const List&, const Dict&) {
  if (!result_) result_ = std::make_shared<Placeholder>();
  return Value(result_);
}

// Our process-shared manager only ever listens on file-system sockets, so
// the abstract-namespace switch other implementations need has nothing to
// turn off here; the manager is a child forked from the caller.
void init_runtime(Runtime& runtime, std::optional<std::string> jobfile) {
  Namespace& args = runtime.args();
  // All values first: a failed login-name lookup leaves args untouched.
  Dict defaults = option_defaults(std::move(jobfile), os::login_name());
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    args.set(defaults.key_at(i).as_text(), defaults.value_at(i));
  }

  auto synchro = std::make_shared<Synchro>();
  synchro->start();
  runtime.set_synchro(std::move(synchro));

  auto report = std::make_shared<Placeholder>();
  report->setattr("contents",
                  Value(std::make_shared<datastructures::OrderableDict>()));
  runtime.mail_report() = Value(ObjectRef(std::move(report)));
}

void reset_global_runvex() {
  module::loaded_module("tolvar.runvex.main");
  set_global_runtime(std::make_shared<Runtime>());
  // A job file that runs sees the package's new names too.
  if (python::is_started()) publish_python_package(global_runtime());
}

// --- File helpers ------------------------------------------------------------

namespace {

std::string read_universal_text(const fs::path& file) {
  std::string raw = os::fs::read_text(file);
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text += raw[i];
      continue;
    }
    text += '\n';
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return text;
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) throw_os_error(ec.value(), "scandir", dir.string());
  return names;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

void copy_tree(const fs::path& src, const fs::path& dst, bool symlinks,
               const Value& ignore, std::vector<DirId>& ancestors) {
  // A link leading back up the tree would otherwise repeat the copy level
  // by level until the path grows too long.
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0)
    throw_os_error(errno, "stat", src.string());
  DirId self{st.st_dev, st.st_ino};
  for (const DirId& id : ancestors) {
    if (id == self) {
      throw OSError(ELOOP,
                    "copytree: link loop back to a directory being copied",
                    src.string());
    }
  }
  if (!os::fs::exists(dst)) os::fs::makedirs(dst);
  std::vector<std::string> names = list_names(src);
  ancestors.push_back(self);
  for (const std::string& name : names) {
    fs::path from = src / name;
    fs::path to = dst / name;
    if (os::fs::isdir(from)) {
      copy_tree(from, to, symlinks, ignore, ancestors);
    } else {
      os::fs::copy2(from, to);
    }
  }
  ancestors.pop_back();
}

}  // namespace

bool file_contains_str(const fs::path& file, std::string_view text) {
  return read_universal_text(file).find(text) != std::string::npos;
}

bool file_contains_regex(const fs::path& file, std::string_view pattern,
                         const Value& n_times) {
  std::string text = read_universal_text(file);
  std::regex regex;
  try {
    regex.assign(pattern.begin(), pattern.end(), std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    throw ValueError("Invalid pattern " + pytext::str_repr(pattern) + ": " +
                     e.what());
  }
  auto begin = std::sregex_iterator(text.begin(), text.end(), regex);
  auto count =
      static_cast<std::int64_t>(std::distance(begin, std::sregex_iterator()));
  if (n_times.is_text() && n_times.as_text() == "unlimited") return count > 0;
  return Value(count) == n_times;
}

void empty_dir(const fs::path& path) {
  for (const std::string& name : list_names(path)) {
    fs::path entry = path / name;
    try {
      // isfile follows links: a link to a file goes (the link itself).
      if (os::fs::isfile(entry)) os::fs::remove(entry);
    } catch (const std::exception&) {
      std::string line = text_of(std::current_exception()) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  }
}

void copytree(const fs::path& src, const fs::path& dst, bool symlinks,
              const Value& ignore) {
  std::vector<DirId> ancestors;
  copy_tree(src, dst, symlinks, ignore, ancestors);
}

// --- Results summary ---------------------------------------------------------

namespace {

constexpr std::array<const char*, 9> kResultNames = {
    "passed",  "aborted", "passx",   "failed",   "blocked",
    "skipped", "errored", "unknown", "never_ran"};

// Whether the element has no namespace: no prefix, and no default
// namespace declared on it or an ancestor.
bool has_no_namespace(pugi::xml_node element) {
  if (std::string_view(element.name()).find(':') != std::string_view::npos) {
    return false;
  }
  for (pugi::xml_node n = element; n; n = n.parent()) {
    if (pugi::xml_attribute xmlns = n.attribute("xmlns")) {
      return std::string_view(xmlns.value()).empty();
    }
  }
  return true;
}

// The text before the element's first child element, as an element tree
// reads it; nullopt when there is none.
std::optional<std::string> leading_text(pugi::xml_node element) {
  std::optional<std::string> text;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text = text.value_or("") + child.value();
    }
  }
  return text;
}

std::pair<std::size_t, std::size_t> line_and_column(std::string_view data,
                                                    std::ptrdiff_t offset) {
  std::size_t line = 1, column = 0;
  std::size_t end =
      std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)),
               data.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

}  // namespace

Dict get_results_summary(const fs::path& path) {
  if (!os::fs::readable(path)) throw AssertionError("");
  std::string data = os::fs::read_bytes(path);
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(
      data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) {
    auto [line, column] = line_and_column(data, parsed.offset);
    throw ValueError("results summary " + path.string() + ": line " +
                     std::to_string(line) + ", column " +
                     std::to_string(column) + ": " + parsed.description());
  }
  Dict summary;
  for (const char* name : kResultNames) summary.set(name, 0);
  const cli::ValueType as_int = cli::int_type();
  for (pugi::xml_node child : doc.document_element().children()) {
    if (child.type() != pugi::node_element || !has_no_namespace(child))
      continue;
    Value* count = summary.find(std::string_view(child.name()));
    if (count == nullptr) continue;
    std::optional<std::string> text = leading_text(child);
    const std::string where = " (element '" + std::string(child.name()) +
                              "' of results summary " + path.string() + ")";
    if (!text) {
      throw TypeError(
          "int() argument must be a string, a bytes-like object or a real "
          "number, not 'NoneType'" +
          where);
    }
    try {
      *count = as_int.convert(*text);
    } catch (const ValueError& e) {
      throw ValueError(e.what() + where);
    }
  }
  return summary;
}

// --- For job files ----------------------------------------------------------

namespace {

using Binding = std::function<Value(const std::vector<Value>&)>;

python::Callable bound(std::string name, std::vector<Parameter> parameters, Binding body) {
  return [name = std::move(name), parameters = std::move(parameters),
          body = std::move(body)](const List& args, const Dict& kwargs) {
    return body(bind_arguments(name, args, kwargs, parameters));
  };
}

Runtime& runtime_argument(const Value& value) {
  Runtime* runtime = value.is_object() ? dynamic_cast<Runtime*>(value.as_object().get()) : nullptr;
  if (!runtime)
    throw TypeError("init_runtime() needs a RunvexRuntime, not " + value.type_name());
  return *runtime;
}

}  // namespace

// The Python names and parameters, as job files call them.
void define_python_module() {
  python::define_module(
      "tolvar.runvex.sundry",
      {
          {"init_runtime", bound("init_runtime", {{"runtime"}, {"jobfile", Value()}},
                                 [](const std::vector<Value>& a) {
                                   init_runtime(runtime_argument(a[0]),
                                                a[1].is_null()
                                                    ? std::nullopt
                                                    : std::optional<std::string>(a[1].str()));
                                   return Value();
                                 })},
          {"reset_global_runvex", bound("reset_global_runvex", {},
                                        [](const std::vector<Value>&) {
                                          reset_global_runvex();
                                          return Value();
                                        })},
          {"file_contains_str",
           bound("file_contains_str", {{"_file"}, {"_str"}},
                 [](const std::vector<Value>& a) {
                   return Value(file_contains_str(a[0].str(), a[1].str()));
                 })},
          {"file_contains_regex",
           bound("file_contains_regex", {{"_file"}, {"_regex"}, {"n_times", Value("unlimited")}},
                 [](const std::vector<Value>& a) {
                   return Value(file_contains_regex(a[0].str(), a[1].str(), a[2]));
                 })},
          {"empty_dir", bound("empty_dir", {{"path"}},
                              [](const std::vector<Value>& a) {
                                empty_dir(a[0].str());
                                return Value();
                              })},
          {"copytree",
           bound("copytree", {{"src"}, {"dst"}, {"symlinks", Value(false)}, {"ignore", Value()}},
                 [](const std::vector<Value>& a) {
                   copytree(a[0].str(), a[1].str(), a[2].truthy(), a[3]);
                   return Value();
                 })},
          {"get_results_summary", bound("get_results_summary", {{"path"}},
                                        [](const std::vector<Value>& a) {
                                          return Value(get_results_summary(a[0].str()));
                                        })},
      });
}

}  // namespace tolvar::runvex

TOLVAR_MODULE("tolvar.runvex.sundry") {
  m.function("define_python_module", &tolvar::runvex::define_python_module);
  using namespace tolvar::runvex;
  m.function("init_runtime", &init_runtime);
  m.function("reset_global_runvex", &reset_global_runvex);
  m.function("file_contains_str", &file_contains_str);
  m.function("file_contains_regex", &file_contains_regex);
  m.function("empty_dir", &empty_dir);
  m.function("copytree", &copytree);
  m.function("get_results_summary", &get_results_summary);
}
