#include "tolvar/runvex/sundry.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <pugixml.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/number.hpp"
#include "tolvar/pytext/str.hpp"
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

void copy_tree(const fs::path& src, const fs::path& dst, bool symlinks,
               const Value& ignore, os::fs::CopyLoopGuard& guard) {
  guard.enter(src);
  if (!os::fs::exists(dst)) os::fs::makedirs(dst);
  for (const std::string& name : os::fs::listdir(src)) {
    fs::path from = src / name;
    fs::path to = dst / name;
    if (os::fs::isdir(from)) {
      copy_tree(from, to, symlinks, ignore, guard);
    } else {
      os::fs::copy2(from, to);
    }
  }
  guard.leave();
}

}  // namespace

bool file_contains_str(const fs::path& file, std::string_view text) {
  return pytext::universal_newlines(os::fs::read_text(file)).find(text) !=
         std::string::npos;
}

namespace {

// Python's re for a str pattern, on PCRE2: UTF-8 with Unicode classes
// (\d, \w, \s, \b), "$" also before a final line feed, "\Z" only at the
// very end, the dot not matching a line feed, \uXXXX escapes. PCRE2's
// matcher backtracks on the heap under a step limit, so no pattern or
// input can exhaust the stack: one that would backtrack beyond the limit
// is an error naming it.
class PythonPattern {
 public:
  explicit PythonPattern(std::string_view pattern) : pattern_(pattern) {
    std::string translated = translate(pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    Context context;
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX, &error, &offset,
                          context.get());
    if (!code_)
      throw ValueError("Invalid pattern " + pytext::str_repr(pattern) + ": " + message(error) +
                       " at position " + std::to_string(offset));
  }
  ~PythonPattern() { pcre2_code_free(code_); }
  PythonPattern(const PythonPattern&) = delete;
  PythonPattern& operator=(const PythonPattern&) = delete;

  /// The non-overlapping matches in `text` from its start, as re.finditer
  /// finds them (an empty match counts), stopping once there are `most`.
  std::int64_t count(std::string_view text, std::int64_t most) const {
    struct Data {
      pcre2_match_data* data;
      ~Data() { pcre2_match_data_free(data); }
    } match{pcre2_match_data_create_from_pattern(code_, nullptr)};
    if (!match.data) throw std::bad_alloc();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::int64_t found = 0;
    PCRE2_SIZE at = 0;
    uint32_t options = 0;
    uint32_t checked = 0;  // the text is valid UTF-8 once the first call said so
    while (found < most && at <= text.size()) {
      int rc = pcre2_match(code_, subject, text.size(), at, options | checked, match.data, nullptr);
      checked = PCRE2_NO_UTF_CHECK;
      if (rc == PCRE2_ERROR_NOMATCH) {
        if (options == 0) break;
        // No longer match at an empty one's place: go on one character on.
        options = 0;
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        continue;
      }
      if (rc < 0)
        throw ValueError("pattern " + pytext::str_repr(pattern_) + ": " + message(rc));
      ++found;
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
      // After an empty match, the next one at the same place must not be.
      options = ovector[0] == ovector[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
      at = ovector[1];
    }
    return found;
  }

 private:
  struct Context {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    ~Context() { pcre2_compile_context_free(context); }
    pcre2_compile_context* get() {
      if (!context) throw std::bad_alloc();
      return context;
    }
  };

  static std::string message(int error) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(error, buffer, sizeof buffer) < 0) return "error " + std::to_string(error);
    return reinterpret_cast<const char*>(buffer);
  }

  // Python's "\Z" is PCRE2's "\z"; the rest reads alike.
  static std::string translate(std::string_view pattern) {
    std::string out;
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      char c = pattern[i];
      if (c == '\\' && i + 1 < pattern.size()) {
        char next = pattern[++i];
        out += '\\';
        out += !in_class && next == 'Z' ? 'z' : next;
        continue;
      }
      if (c == '[' && !in_class) {
        in_class = true;
        out += c;
        // A "]" or "^]" right after the opening is a member, not the end.
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        continue;
      }
      if (c == ']' && in_class) in_class = false;
      out += c;
    }
    return out;
  }

  std::string pattern_;
  pcre2_code* code_ = nullptr;
};

}  // namespace

bool file_contains_regex(const fs::path& file, std::string_view pattern,
                         const Value& n_times) {
  std::string text = pytext::universal_newlines(os::fs::read_text(file));
  PythonPattern regex(pattern);
  const bool any = n_times.is_text() && n_times.as_text() == "unlimited";
  // A count that is no integer equals no number of matches; one more match
  // than asked for already tells the answer.
  std::int64_t most = INT64_MAX;
  if (any) most = 1;
  else if (n_times.is_int() && n_times.as_int() >= 0 && n_times.as_int() < INT64_MAX)
    most = n_times.as_int() + 1;
  std::int64_t count = regex.count(text, most);
  if (any) return count > 0;
  return Value(count) == n_times;
}

void empty_dir(const fs::path& path) {
  for (const std::string& name : os::fs::listdir(path)) {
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
  os::fs::CopyLoopGuard guard;
  copy_tree(src, dst, symlinks, ignore, guard);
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
      *count = pytext::parse_int(*text);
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
