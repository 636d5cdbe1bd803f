// tolvar::python's loader: the embedded interpreter, loaded on first use.
// libpython is mapped only into processes that run Python: the fork server
// and the task processes it forks never map it, and each mapping costs
// every forked process at fork and at exit. These functions forward to
// libtolvar_python.so, found beside this library.

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "tolvar/errors.hpp"
#include "tolvar/python.hpp"
#include "tolvar/python/api_table.hpp"

namespace tolvar::python {
namespace {

// Null until api() has loaded the library. Functions that must not cause a load test this instead
// of calling api().
const detail::ApiTable* table = nullptr;

// Loads the library on the first call and returns its function table. A failed load is not tried
// again: the callback returns normally, which uses up the once_flag, and the kept `error` is
// thrown on this call and later ones.
const detail::ApiTable& api() {
  static std::once_flag once;
  static std::string error;
  std::call_once(once, [] {
    Dl_info info{};
    std::filesystem::path dir;
    // The address of a function in this library tells dladdr which file it was loaded from. If
    // that fails, `dir` stays empty and dlopen gets a bare name, which it looks up in the system's
    // library search path.
    if (dladdr(reinterpret_cast<void*>(&api), &info) && info.dli_fname)
      dir = std::filesystem::path(info.dli_fname).parent_path();
    std::filesystem::path lib = dir / "libtolvar_python.so";
    // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded afterwards. The handle is
    // never closed, since the table must stay usable.
    void* handle = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = dlerror();
      error = "cannot load the embedded interpreter " + lib.string() + ": " +
              (e ? e : "unknown error");
      return;
    }
    using Entry = const detail::ApiTable* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, detail::kApiSymbol));
    if (!entry) {
      error = lib.string() + " has no entry point " + detail::kApiSymbol;
      return;
    }
    table = entry();
  });
  if (!table) throw RuntimeError(error);
  return *table;
}

// Splits at colons and drops empty entries: ":a::b" gives "a" and "b".
std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t begin = 0;
  // `begin` goes to size + 1 after the last entry, which ends the loop even for empty text.
  while (begin <= text.size()) {
    std::size_t end = text.find(':', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) parts.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace

// Earlier entries come first: TOLVAR_PYTHONPATH, then PYTHONPATH, then the built-in path. The
// environment is read afresh on each call, and duplicates are kept.
std::vector<std::string> search_path() {
  std::vector<std::string> path;
  for (const char* variable : {"TOLVAR_PYTHONPATH", "PYTHONPATH"}) {
    if (const char* value = std::getenv(variable))
      for (std::string& entry : split_path(value)) path.push_back(std::move(entry));
  }
  for (std::string& entry : split_path(TOLVAR_PYTHON_SYS_PATH)) path.push_back(std::move(entry));
  return path;
}

// Answers from the file system alone, without loading the interpreter. "a.b" is looked for under
// each entry as the directory a/b, then as a/b.py, a/b.pyc and the extension suffixes. A module
// with no file of its own, such as one compiled into the interpreter, is not found.
bool module_on_path(std::string_view module) {
  std::string relative(module);
  std::replace(relative.begin(), relative.end(), '.', '/');
  std::vector<std::string> suffixes = {".py", ".pyc"};
  for (std::string& suffix : split_path(TOLVAR_PYTHON_EXTENSION_SUFFIXES))
    suffixes.push_back(std::move(suffix));
  // Passed so that a missing or unreadable path counts as not found instead of throwing.
  std::error_code error;
  for (const std::string& entry : search_path()) {
    const std::string base = entry + "/" + relative;
    // A package, a namespace package included.
    if (std::filesystem::is_directory(base, error)) return true;
    for (const std::string& suffix : suffixes)
      if (std::filesystem::is_regular_file(base + suffix, error)) return true;
  }
  return false;
}

void ensure_started() { api().ensure_started(); }
// Reads `table` directly, as api() could throw out of a noexcept function and would load the
// library just to ask.
bool is_started() noexcept { return table && table->is_started(); }
// The three fork hooks do nothing while the library is not loaded, so forking alone never maps it.
void before_fork() {
  if (table) table->before_fork();
}
void after_fork_parent() {
  if (table) table->after_fork_parent();
}
void after_fork_child() {
  if (table) table->after_fork_child();
}
// Switching on loads the library; switching off when it was never loaded has nothing to undo.
void set_interrupt_forwarding(bool on) {
  if (on || table) api().set_interrupt_forwarding(on);
}
// The type test needs no library. Other errors are put to the table only if it is there already.
bool is_import_error(const PythonError& error) {
  return dynamic_cast<const PythonImportError*>(&error) != nullptr ||
         (table && table->is_import_error(error));
}
// From here down each function goes through api(), so a first call may load the library and throws
// RuntimeError if that fails.
Value call(std::string_view module, std::string_view function, const List& args,
           const Dict& kwargs) {
  return api().call(module, function, args, kwargs);
}
Value call_object(const Value& callable, const List& args, const Dict& kwargs) {
  return api().call_object(callable, args, kwargs);
}
Value import_attr(std::string_view module, std::string_view name) {
  return api().import_attr(module, name);
}
std::optional<Value> try_import_attr(std::string_view module, std::string_view name) {
  return api().try_import_attr(module, name);
}
// Unlike module_on_path(), this needs the library loaded.
bool module_available(std::string_view module) { return api().module_available(module); }
ObjectRef exec_file(const std::filesystem::path& path, const Dict& globals) {
  return api().exec_file(path, globals);
}
void define_module(std::string_view name, const std::map<std::string, Callable>& functions,
                   const Dict& attributes) {
  api().define_module(name, functions, attributes);
}
std::string render_template(const TemplateRequest& request) {
  return api().render_template(request);
}
void render_template_to(const TemplateRequest& request,
                        const std::function<void(std::string_view)>& sink) {
  api().render_template_to(request, sink);
}

}  // namespace tolvar::python
