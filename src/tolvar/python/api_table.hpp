#pragma once
// The table through which libtolvar reaches the interpreter library,
// libtolvar_python.so, which it loads on first use (see python.cpp).

#include "tolvar/python.hpp"

namespace tolvar::python::detail {

struct ApiTable {
  void (*ensure_started)();
  bool (*is_started)() noexcept;
  void (*before_fork)();
  void (*after_fork_parent)();
  void (*after_fork_child)();
  void (*set_interrupt_forwarding)(bool);
  bool (*is_import_error)(const PythonError&);
  Value (*call)(std::string_view, std::string_view, const List&, const Dict&);
  Value (*call_object)(const Value&, const List&, const Dict&);
  Value (*import_attr)(std::string_view, std::string_view);
  std::optional<Value> (*try_import_attr)(std::string_view, std::string_view);
  bool (*module_available)(std::string_view);
  ObjectRef (*exec_file)(const std::filesystem::path&, const Dict&);
  void (*define_module)(std::string_view, const std::map<std::string, Callable>&,
                        const Dict&);
  std::string (*render_template)(const TemplateRequest&);
  void (*render_template_to)(const TemplateRequest&,
                             const std::function<void(std::string_view)>&);
};

/// The entry point of libtolvar_python.so.
inline constexpr const char* kApiSymbol = "tolvar_python_api_v1";

}  // namespace tolvar::python::detail
