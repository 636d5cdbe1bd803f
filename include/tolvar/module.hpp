#pragma once
// Modules: shared libraries found by dotted path at run time, each with one
// entry point written with TOLVAR_MODULE, which registers the module's
// classes (factory, optional configure_parser, hooks) and its attributes.
//
//   TOLVAR_MODULE("tolvar.runvex.plugins.logs") {
//     m.add_class<LogWarnings>("LogWarnings");
//     m.attribute("__runvex_infra__", true);
//   }

#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
}

namespace tolvar::module {

/// The stages a plugin class may have a hook for, in run order.
enum class Stage { pre_job, post_job, pre_task, post_task };
inline constexpr std::size_t kStageCount = 4;
inline constexpr std::array<Stage, kStageCount> kStages = {
    Stage::pre_job, Stage::post_job, Stage::pre_task, Stage::post_task};
/// "pre_job", ...
TOLVAR_API std::string_view stage_name(Stage stage);
/// The stage of a hook name; nullopt for any other text.
TOLVAR_API std::optional<Stage> stage_from_name(std::string_view name);

using Factory =
    std::function<std::unique_ptr<runvex::Component>(runvex::Runtime&)>;
using ConfigureParser =
    std::function<void(cli::ArgumentParser&, bool legacy_cli)>;
/// A hook with its form erased: the component is the registered class's
/// object, the stage object the job or the task.
using Hook = std::function<void(runvex::Component&, runvex::StageObject&,
                                runvex::PluginReporter&)>;

/// A registered class.
struct TOLVAR_API ClassSpec {
  std::string module_path;  // dotted
  std::string name;
  const std::type_info* type = nullptr;  // the C++ class
  /// Builds an object whose class_name() is `name`.
  Factory factory;
  ConfigureParser configure_parser;     // empty when the class has none
  std::array<Hook, kStageCount> hooks;  // empty where the class has none

  bool has_configure_parser() const {
    return static_cast<bool>(configure_parser);
  }
  bool has_hook(Stage stage) const { return static_cast<bool>(hook(stage)); }
  const Hook& hook(Stage stage) const {
    return hooks[static_cast<std::size_t>(stage)];
  }
  /// "module.path.ClassName".
  std::string path() const;
  std::unique_ptr<runvex::Component> construct(runvex::Runtime& runtime) const;
};

namespace detail {
using AnyFunction = void (*)();
using RawFactory = std::unique_ptr<runvex::Component> (*)(runvex::Runtime&);
struct ModuleAccess;
}  // namespace detail

/// A loaded module: its classes, attributes and functions. Loaded modules
/// live until the process ends.
class TOLVAR_API Module {
 public:
  Module(Module&&) noexcept = default;
  Module& operator=(Module&&) noexcept = default;

  const std::string& name() const { return name_; }
  /// The shared library; empty for a built-in module.
  const std::filesystem::path& file() const { return file_; }
  bool is_builtin() const { return file_.empty(); }

  /// In registration order.
  const std::vector<ClassSpec>& classes() const { return classes_; }
  /// nullptr when the module has no such class.
  const ClassSpec* find_class(std::string_view name) const;
  /// Throws ImportError naming the module, its file and the classes it has.
  const ClassSpec& get_class(std::string_view name) const;

  const Dict& attributes() const { return attributes_; }
  /// Throws AttributeError when absent.
  const Value& attribute(std::string_view name) const;
  const Value* find_attribute(std::string_view name) const;

  bool has_function(std::string_view name) const;
  /// The function registered as `name`, which must have type F exactly:
  /// AttributeError when absent, TypeError naming both types otherwise.
  template <class F>
  F* function(std::string_view name) const {
    static_assert(std::is_function_v<F>, "F is a function type: int(Value)");
    return reinterpret_cast<F*>(function_address(name, typeid(F)));
  }

 private:
  friend struct detail::ModuleAccess;
  friend class ModuleBuilder;
  struct Function {
    std::string name;
    detail::AnyFunction address;
    const std::type_info* type;
  };
  Module(std::string name, std::filesystem::path file);
  detail::AnyFunction function_address(std::string_view name,
                                       const std::type_info& type) const;

  std::string name_;
  std::filesystem::path file_;
  std::vector<ClassSpec> classes_;
  Dict attributes_;
  std::vector<Function> functions_;
};

namespace detail {

template <class M>
struct MemberFunction {
  static_assert(std::is_member_function_pointer_v<M>,
                "a hook must be a non-static member function");
};
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...)> {
  using Params = std::tuple<A...>;
};
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...) const> : MemberFunction<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...) noexcept>
    : MemberFunction<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct MemberFunction<R (C::*)(A...) const noexcept>
    : MemberFunction<R (C::*)(A...)> {};

[[noreturn]] TOLVAR_API void wrong_stage_object(const std::type_info& wanted,
                                               const std::type_info& given);

template <class P>
inline constexpr bool is_stage_param_v = std::conjunction_v<
    std::is_lvalue_reference<P>,
    std::is_base_of<runvex::StageObject, std::remove_cvref_t<P>>>;
template <class P>
inline constexpr bool is_reporter_param_v = std::conjunction_v<
    std::is_lvalue_reference<P>,
    std::is_same<std::remove_cvref_t<P>, runvex::PluginReporter>>;

// One instance per hook: calls it in the form its parameters declare:
// (), (job or task) or (job or task, reporter).
template <class T, auto Fn>
void call_hook(runvex::Component& self, runvex::StageObject& obj,
               runvex::PluginReporter& reporter) {
  using Params = typename MemberFunction<decltype(Fn)>::Params;
  T& plugin = static_cast<T&>(self);
  constexpr std::size_t arity = std::tuple_size_v<Params>;
  static_assert(arity <= 2, "a hook takes (), (obj) or (obj, reporter)");
  if constexpr (arity == 0) {
    static_cast<void>((plugin.*Fn)());
  } else {
    using Obj = std::tuple_element_t<0, Params>;
    static_assert(is_stage_param_v<Obj>,
                  "a hook's first parameter must be a reference to "
                  "runvex::StageObject or a class derived from it");
    // A hook declared for the wrong object (pre_task(Job&)) is an ordinary
    // error of the hook, not undefined behaviour.
    auto* typed = dynamic_cast<std::remove_reference_t<Obj>*>(&obj);
    if (!typed) detail::wrong_stage_object(typeid(std::remove_cvref_t<Obj>), typeid(obj));
    auto& stage_obj = *typed;
    if constexpr (arity == 1) {
      static_cast<void>((plugin.*Fn)(stage_obj));
    } else {
      static_assert(
          is_reporter_param_v<std::tuple_element_t<1, Params>>,
          "a hook's second parameter must be runvex::PluginReporter&");
      static_cast<void>((plugin.*Fn)(stage_obj, reporter));
    }
  }
}

template <class T>
std::unique_ptr<runvex::Component> make_component(runvex::Runtime& runtime) {
  return std::make_unique<T>(runtime);
}

template <class T>
concept HasConfigureParser = requires(cli::ArgumentParser& parser,
                                      bool legacy) {
  T::configure_parser(parser, legacy);
};

template <class T>
void call_configure_parser(cli::ArgumentParser& parser, bool legacy_cli) {
  static_cast<void>(T::configure_parser(parser, legacy_cli));
}

template <class T>
std::array<Hook, kStageCount> hooks_of() {
  std::array<Hook, kStageCount> hooks;
  if constexpr (requires { &T::pre_job; })
    hooks[0] = &call_hook<T, &T::pre_job>;
  if constexpr (requires { &T::post_job; })
    hooks[1] = &call_hook<T, &T::post_job>;
  if constexpr (requires { &T::pre_task; })
    hooks[2] = &call_hook<T, &T::pre_task>;
  if constexpr (requires { &T::post_task; })
    hooks[3] = &call_hook<T, &T::post_task>;
  return hooks;
}

}  // namespace detail

/// What a module's entry point registers into. Errors it throws (bad or
/// duplicate names) end the registration; the loader reports them.
class TOLVAR_API ModuleBuilder {
 public:
  ModuleBuilder(const ModuleBuilder&) = delete;
  ModuleBuilder& operator=(const ModuleBuilder&) = delete;

  /// The dotted path being registered.
  const std::string& module_name() const;

  /// Registers T under `name`. T derives from runvex::Component and is
  /// constructible from runvex::Runtime&; its configure_parser (static,
  /// (cli::ArgumentParser&, bool)) and its hooks pre_job, post_job,
  /// pre_task and post_task, inherited ones included, are found here. A
  /// hook is a public, non-overloaded member function; any other is not
  /// seen.
  template <class T>
  void add_class(std::string name) {
    static_assert(std::is_base_of_v<runvex::Component, T>,
                  "a registered class must derive from runvex::Component");
    static_assert(
        std::is_constructible_v<T, runvex::Runtime&>,
        "a registered class must be constructible from runvex::Runtime&");
    ConfigureParser configure;
    if constexpr (detail::HasConfigureParser<T>) {
      configure = &detail::call_configure_parser<T>;
    } else {
      static_assert(
          !requires { &T::configure_parser; },
          "configure_parser must be a static member function callable "
          "as (cli::ArgumentParser&, bool)");
    }
    add_class_spec(std::move(name), typeid(T), &detail::make_component<T>,
                   std::move(configure), detail::hooks_of<T>());
  }

  /// Sets a module attribute (DEFAULT_CONFIGURATION, __runvex_infra__, ...);
  /// a second call replaces the value.
  void attribute(std::string name, Value value);

  /// Registers a function with its exact type, read back with
  /// Module::function<F>(name).
  template <class F>
  void function(std::string name, F* fn) {
    static_assert(std::is_function_v<F>, "fn must point to a function");
    add_function(std::move(name), reinterpret_cast<detail::AnyFunction>(fn),
                 typeid(F));
  }

 private:
  friend struct detail::ModuleAccess;
  explicit ModuleBuilder(Module& module) : module_(module) {}
  void add_class_spec(std::string name, const std::type_info& type,
                      detail::RawFactory factory, ConfigureParser configure,
                      std::array<Hook, kStageCount> hooks);
  void add_function(std::string name, detail::AnyFunction fn,
                    const std::type_info& type);

  Module& module_;
  std::string declared_name_;  // what the entry point says it registers
  std::exception_ptr error_;   // what the registration threw
};

/// The symbol every module file defines (through TOLVAR_MODULE).
inline constexpr const char* kEntryPoint = "tolvar_module_init_v1";
using EntryPoint = const char* (*)(ModuleBuilder*) noexcept;
using InitFunction = void (*)(ModuleBuilder&);

namespace detail {
/// The body of every entry point: runs `init` only when `dotted` is the
/// module the loader asked for, and keeps what it throws for the loader.
/// Returns `dotted`. Never throws.
TOLVAR_API const char* run_entry_point(ModuleBuilder* builder,
                                       const char* dotted,
                                       InitFunction init) noexcept;
}  // namespace detail

/// Loads the module at a dotted path, once per process: a second call
/// returns the same object. `a.b.c` is `a/b/c.so` in the first directory
/// of search_path() that has it. Throws ValueError for a malformed path,
/// ModuleNotFoundError when no directory has it and ImportError when the
/// file cannot be loaded or its registration fails.
TOLVAR_API const Module& load(std::string_view dotted);

/// Where load() looks, in order: each non-empty entry of TOLVAR_PATH
/// (colon-separated), the directory of the platform's own library, the
/// installed and the build-tree library directories; duplicates once.
TOLVAR_API std::vector<std::filesystem::path> search_path();

/// Registers a module the platform itself provides; it is loaded from now
/// on. Throws ValueError for a malformed or taken name and ImportError when
/// `init` throws.
TOLVAR_API const Module& register_builtin(std::string_view dotted,
                                          InitFunction init);

using ModuleTable = std::map<std::string, Module, std::less<>>;
/// The loaded modules, built-ins included, by dotted name.
TOLVAR_API const ModuleTable& loaded();
/// A loaded module, without loading it; KeyError with the name when absent.
TOLVAR_API const Module& loaded_module(std::string_view dotted);

/// Loads `module_path` and returns its class `class_name`; ImportError
/// when the module has no such class.
TOLVAR_API const ClassSpec& find_class(std::string_view module_path,
                                       std::string_view class_name);
/// The same for "module.path.ClassName", split at the last dot.
TOLVAR_API const ClassSpec& find_class_path(std::string_view class_path);

}  // namespace tolvar::module

/// Defines the module's entry point; the braces that follow are its
/// registration body, with `m` the ModuleBuilder.
#define TOLVAR_MODULE(dotted)                                            \
  static void tolvar_module_register_(::tolvar::module::ModuleBuilder&); \
  extern "C" TOLVAR_API const char* tolvar_module_init_v1(               \
      ::tolvar::module::ModuleBuilder* builder) noexcept {               \
    return ::tolvar::module::detail::run_entry_point(                    \
        builder, dotted, &tolvar_module_register_);                      \
  }                                                                      \
  static void tolvar_module_register_(                                   \
      [[maybe_unused]] ::tolvar::module::ModuleBuilder& m)
