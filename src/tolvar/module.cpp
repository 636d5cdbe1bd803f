/*
 * Finds modules by dotted name, loads them from shared objects and keeps what they register:
 * classes, functions and attributes. A load searches the directories for the file, opens it and
 * calls its entry point with a ModuleBuilder that fills a fresh Module. That Module enters the
 * process-wide table only when registration succeeded, and later loads of the name get the stored
 * one. Built-in modules take the same registration path without a file. Loading and registering
 * hold the registry's mutex throughout.
 */
#include "tolvar/module.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"

namespace fs = std::filesystem;

namespace tolvar::module {

namespace {

// stage_name indexes this array by the numeric value of Stage, so the order here must follow the
// enum.
constexpr std::array<std::string_view, kStageCount> kStageNames = {
    "pre_job", "post_job", "pre_task", "post_task"};

bool is_dotted_path(std::string_view dotted) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    // For the last part dot is npos, and substr cuts the huge length down to the end of the text.
    // "a.b" is tested as "a", then, from start 2, as "b".
    if (!pytext::is_identifier(dotted.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Runs before a name becomes a file path, so a name holding '/' never gets that far.
void check_dotted_path(std::string_view dotted) {
  if (!is_dotted_path(dotted)) {
    throw ValueError("Invalid module path " + pytext::str_repr(dotted) +
                     ": expected identifiers joined by dots, like 'a.b.c'");
  }
}

std::string demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, hence free as the deleter. The text is copied into
  // the returned string before plain releases it, and a failed call falls back to the mangled
  // name.
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && plain ? plain.get() : type.name();
}

std::string location(const Module& module) {
  return module.is_builtin() ? "built-in" : module.file().string();
}

}  // namespace

std::string_view stage_name(Stage stage) {
  return kStageNames[static_cast<std::size_t>(stage)];
}

std::optional<Stage> stage_from_name(std::string_view name) {
  for (Stage stage : kStages) {
    if (stage_name(stage) == name) return stage;
  }
  return std::nullopt;
}

std::string ClassSpec::path() const { return module_path + "." + name; }

std::unique_ptr<runvex::Component> ClassSpec::construct(
    runvex::Runtime& runtime) const {
  std::unique_ptr<runvex::Component> object = factory(runtime);
  // Hands over the address of this spec, not a copy, so a component that keeps it needs the spec
  // to stay in place for as long as it lives.
  object->set_class_spec(this);
  return object;
}

// --- Module -----------------------------------------------------------------

Module::Module(std::string name, fs::path file)
    : name_(std::move(name)), file_(std::move(file)) {}

// Returns nullptr for an unknown name, which get_class turns into an ImportError and
// add_class_spec reads as a free name.
const ClassSpec* Module::find_class(std::string_view name) const {
  for (const ClassSpec& spec : classes_) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const ClassSpec& Module::get_class(std::string_view name) const {
  if (const ClassSpec* spec = find_class(name)) return *spec;
  std::string has;
  for (const ClassSpec& spec : classes_)
    has += (has.empty() ? "" : ", ") + spec.name;
  // The first part is Python's wording for a failed "from a.b import X".
  throw ImportError(
      "cannot import name " + pytext::str_repr(name) + " from '" + name_ +
      "' (" + location(*this) + "); " +
      (has.empty() ? "it has no classes" : "its classes: " + has));
}

const Value* Module::find_attribute(std::string_view name) const {
  return attributes_.find(name);
}

const Value& Module::attribute(std::string_view name) const {
  if (const Value* value = find_attribute(name)) return *value;
  throw AttributeError("module '" + name_ + "' has no attribute " +
                       pytext::str_repr(name));
}

// Looks at the name only; function_address can still refuse the same name because of its type.
bool Module::has_function(std::string_view name) const {
  for (const Function& fn : functions_) {
    if (fn.name == name) return true;
  }
  return false;
}

detail::AnyFunction Module::function_address(std::string_view name,
                                             const std::type_info& type) const {
  for (const Function& fn : functions_) {
    if (fn.name != name) continue;
    // Addresses are stored without their type, and calling one through the wrong function type is
    // undefined behaviour, so the recorded type must match first. The type_info objects are
    // compared by value because two shared objects may each hold their own for one type.
    if (*fn.type != type) {
      throw TypeError("Function " + pytext::str_repr(name) + " of module '" +
                      name_ + "' has type " + demangle(*fn.type) + ", not " +
                      demangle(type));
    }
    return fn.address;
  }
  throw AttributeError("module '" + name_ + "' has no attribute " +
                       pytext::str_repr(name));
}

// --- ModuleBuilder
// ------------------------------------------------------------

const std::string& ModuleBuilder::module_name() const { return module_.name_; }

void ModuleBuilder::add_class_spec(std::string name, const std::type_info& type,
                                   detail::RawFactory factory,
                                   ConfigureParser configure,
                                   std::array<Hook, kStageCount> hooks) {
  if (!pytext::is_identifier(name)) {
    throw ValueError("Invalid class name " + pytext::str_repr(name) +
                     " in module '" + module_.name_ +
                     "': expected an identifier");
  }
  // A second class of the same name is an error, whereas add_function lets a later registration
  // replace the earlier one.
  if (const ClassSpec* taken = module_.find_class(name)) {
    throw ValueError("Class '" + name + "' registered twice in module '" +
                     module_.name_ + "': by " + demangle(*taken->type) +
                     " and by " + demangle(type));
  }
  ClassSpec spec;
  spec.module_path = module_.name_;
  spec.name = name;
  // Only the address is kept. The type_info may live in the module's shared object, which is one
  // more reason why modules stay open.
  spec.type = &type;
  // Captures factory and name by copy, since the wrapper outlives this call. Through it a
  // component has its class name before ClassSpec::construct attaches the spec.
  spec.factory = [factory, name](runvex::Runtime& runtime) {
    std::unique_ptr<runvex::Component> object = factory(runtime);
    object->set_class_name(name);
    return object;
  };
  spec.configure_parser = std::move(configure);
  spec.hooks = std::move(hooks);
  module_.classes_.push_back(std::move(spec));
}

void ModuleBuilder::attribute(std::string name, Value value) {
  module_.attributes_.set(std::move(name), std::move(value));
}

void ModuleBuilder::add_function(std::string name, detail::AnyFunction fn,
                                 const std::type_info& type) {
  for (Module::Function& taken : module_.functions_) {
    if (taken.name == name) {
      // Replaces address and type together, so the type check in function_address always judges
      // the function that is really stored.
      taken = {std::move(name), fn, &type};
      return;
    }
  }
  module_.functions_.push_back({std::move(name), fn, &type});
}

// --- Loader
// -------------------------------------------------------------------

struct detail::ModuleAccess {
  // An exception from init is stored in the builder instead of passing through the module's entry
  // point; run picks it up after the entry point has returned.
  static void enter(ModuleBuilder& builder, const char* dotted,
                    InitFunction init) noexcept {
    try {
      // Stored before the comparison, so that run can report the name the file really declared.
      builder.declared_name_ = dotted;
      // A file found under another name must not register anything.
      if (builder.declared_name_ != builder.module_name()) return;
      init(builder);
    } catch (...) {
      builder.error_ = std::current_exception();
    }
  }

  static Module make(std::string_view name, fs::path file) {
    return Module(std::string(name), std::move(file));
  }

  /// Runs a registration into `module`; returns what went wrong, empty when
  /// nothing did. An interrupt or exit request passes through.
  static std::string run(
      Module& module, const std::function<void(ModuleBuilder*)>& entry_point) {
    ModuleBuilder builder(module);
    entry_point(&builder);
    if (builder.error_) {
      try {
        // Rethrown only to learn its type: a BaseException leaves through the first handler, and
        // the rest is swallowed here and described in the returned text.
        std::rethrow_exception(builder.error_);
      } catch (const BaseException&) {
        throw;
      } catch (...) {
      }
      return "registration failed: " + exception_line(builder.error_);
    }
    // On a mismatch enter returned before init, so the module is still empty. Without this test it
    // would be stored under the requested name as if it had loaded.
    if (builder.declared_name_ != module.name()) {
      return "the file registers module '" + builder.declared_name_ + "'";
    }
    return {};
  }
};

const char* detail::run_entry_point(ModuleBuilder* builder, const char* dotted,
                                    InitFunction init) noexcept {
  // With a null builder nothing is registered and the caller just gets the declared name back.
  if (builder != nullptr) ModuleAccess::enter(*builder, dotted, init);
  return dotted;
}

namespace {

struct Registry {
  // Recursive because registration code runs with the lock held and may itself load another module
  // on the same thread; a plain mutex would deadlock there.
  std::recursive_mutex mutex;
  ModuleTable table;
};

// Never destroyed, and modules are never dlclose'd: components, hooks and
// errors made by a module's code may be alive until the process ends.
Registry& registry() {
  // A local static is initialised once, on first use, even with several threads, so static
  // initialisers in other source files can register modules too.
  static Registry* instance = new Registry;
  return *instance;
}

std::string dl_error_text(const fs::path& file) {
  // dlerror() clears the message it returns, so it is called once and its result kept.
  const char* error = dlerror();
  std::string text = error ? error : "unknown dlopen error";
  // dlerror() often starts with the file name, which our message has already.
  std::string prefix = file.string() + ": ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// dlsym also searches the file's dependencies: a module without an entry
// point that imports another must not pass off that one's as its own.
void* own_symbol(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return nullptr;
  link_map* own = nullptr;
  link_map* owner = nullptr;
  Dl_info info;
  // dlinfo gives the link map of the opened file and dladdr1 that of the object holding the
  // symbol; equal pointers mean the file defines the symbol itself. If either query fails, the
  // symbol is accepted without this test.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&owner),
              RTLD_DL_LINKMAP) == 0) {
    return symbol;
  }
  return owner == own ? symbol : nullptr;
}

// The caller holds the registry's lock and has already found that the name is not in the table.
const Module& load_file(Registry& registry, std::string_view dotted,
                        const fs::path& file) {
  auto fail = [&](const std::string& what) {
    return ImportError("Cannot load module '" + std::string(dotted) +
                       "' from " + file.string() + ": " + what);
  };
  // Imports are link-time dependencies, which a local scope resolves too;
  // global symbols would let modules interpose on each other.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at its first use in
  // a running job.
  if (handle == nullptr) throw fail(dl_error_text(file));
  void* entry = own_symbol(handle, kEntryPoint);
  if (entry == nullptr) {
    throw fail("it defines no entry point '" + std::string(kEntryPoint) +
               "' (write one with TOLVAR_MODULE)");
  }
  auto entry_point = reinterpret_cast<EntryPoint>(entry);
  Module module = detail::ModuleAccess::make(dotted, file);
  std::string error = detail::ModuleAccess::run(
      module, [entry_point](ModuleBuilder* builder) { entry_point(builder); });
  // The half-filled module is a local and goes away with the exception, so the table has no entry
  // for it and a later load tries again.
  if (!error.empty()) throw fail(error);
  return registry.table.emplace(std::string(dotted), std::move(module))
      .first->second;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent sees through symbolic links but fails for directories that do not exist; those are
  // compared as text, where "/x/./lib" equals "/x/lib".
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

void add_directory(std::vector<fs::path>& dirs, fs::path dir) {
  // Drops empty entries, such as the middle one of "a::b". With an empty directory a one-part name
  // would give a path without a slash, which dlopen looks up in the system's library paths.
  if (dir.empty()) return;
  for (const fs::path& known : dirs) {
    if (same_directory(known, dir)) return;
  }
  dirs.push_back(std::move(dir));
}

fs::path own_library_directory() {
  // The address of this variable lies in whichever binary this code was linked into, so dladdr
  // reports that file.
  static const char anchor = 0;
  Dl_info info;
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  fs::path dir =
      fs::weakly_canonical(fs::path(info.dli_fname), ec).parent_path();
  // When the path cannot be resolved, the directory is taken from the name as the dynamic linker
  // reported it.
  return ec ? fs::path(info.dli_fname).parent_path() : dir;
}

}  // namespace

// The order is the priority: TOLVAR_PATH first, then the directory of this library, then those set
// at build time. It is computed anew on each call, so a changed variable counts for the next
// module that is not yet loaded.
std::vector<fs::path> search_path() {
  std::vector<fs::path> dirs;
  if (const char* env = std::getenv("TOLVAR_PATH")) {
    std::string_view text(env);
    while (!text.empty()) {
      std::size_t colon = text.find(':');
      add_directory(dirs, fs::path(text.substr(0, colon)));
      // The last entry has no colon after it, and without this break npos + 1 would wrap to 0 and
      // the loop would never end.
      if (colon == std::string_view::npos) break;
      text.remove_prefix(colon + 1);
    }
  }
  add_directory(dirs, own_library_directory());
#ifdef TOLVAR_INSTALL_LIB_DIR
  add_directory(dirs, fs::path(TOLVAR_INSTALL_LIB_DIR));
#endif
#ifdef TOLVAR_BUILD_LIB_DIR
  add_directory(dirs, fs::path(TOLVAR_BUILD_LIB_DIR));
#endif
  return dirs;
}

const Module& load(std::string_view dotted) {
  check_dotted_path(dotted);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // A name that is already loaded returns the same Module without touching the disk.
  if (auto it = reg.table.find(dotted); it != reg.table.end())
    return it->second;

  // "tolvar.manifest.manifest" becomes "tolvar/manifest/manifest.so".
  std::string relative(dotted);
  for (char& c : relative) {
    if (c == '.') c = '/';
  }
  relative += ".so";
  std::string searched;
  for (const fs::path& dir : search_path()) {
    fs::path candidate = dir / relative;
    std::error_code ec;
    // The first existing file decides. If it fails to load, the error goes to the caller and the
    // remaining directories are not tried. With ec, a directory that cannot be examined counts as
    // not having the file instead of throwing.
    if (fs::exists(candidate, ec)) return load_file(reg, dotted, candidate);
    searched += (searched.empty() ? "" : ", ") + candidate.string();
  }
  throw ModuleNotFoundError("No module named '" + std::string(dotted) +
                            "' (searched: " + searched + ")");
}

const Module& register_builtin(std::string_view dotted, InitFunction init) {
  check_dotted_path(dotted);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::string name(dotted);
  // Unlike load, a name already in the table is an error here, whichever way it got there.
  if (auto it = reg.table.find(dotted); it != reg.table.end()) {
    throw ValueError("Cannot register built-in module '" + name +
                     "': it is already " +
                     (it->second.is_builtin()
                          ? std::string("registered as built-in")
                          : "loaded from " + it->second.file().string()));
  }
  Module module = detail::ModuleAccess::make(dotted, {});
  // Uses the same steps as a file's entry point, so errors are collected alike. The declared name
  // is the requested one, so the mismatch test cannot fail here.
  std::string error =
      detail::ModuleAccess::run(module, [&name, init](ModuleBuilder* builder) {
        detail::run_entry_point(builder, name.c_str(), init);
      });
  if (!error.empty()) {
    throw ImportError("Cannot register built-in module '" + name +
                      "': " + error);
  }
  return reg.table.emplace(name, std::move(module)).first->second;
}

const ModuleTable& loaded() { return registry().table; }

// Never loads anything: a valid name that has not been loaded yet gives a KeyError.
const Module& loaded_module(std::string_view dotted) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.table.find(dotted);
  if (it == reg.table.end()) throw KeyError(std::string(dotted));
  return it->second;
}

// Loads the module when needed, so a missing file and a missing class both surface here, as
// different errors.
const ClassSpec& find_class(std::string_view module_path,
                            std::string_view class_name) {
  return load(module_path).get_class(class_name);
}

const ClassSpec& find_class_path(std::string_view class_path) {
  // The last dot separates the class: for "a.b.C" it is at 3, giving "a.b" and "C". ".C" and "a."
  // are refused because one side would be empty.
  std::size_t dot = class_path.rfind('.');
  if (dot == std::string_view::npos || dot == 0 ||
      dot + 1 == class_path.size()) {
    throw ValueError("Invalid class path " + pytext::str_repr(class_path) +
                     ": expected 'module.path.ClassName'");
  }
  return find_class(class_path.substr(0, dot), class_path.substr(dot + 1));
}

}  // namespace tolvar::module

namespace tolvar::module::detail {

// Throws on every call, with both types in readable form.
void wrong_stage_object(const std::type_info& wanted, const std::type_info& given) {
  throw TypeError("the hook takes " + demangle(wanted) + ", not " + demangle(given));
}

}  // namespace tolvar::module::detail
