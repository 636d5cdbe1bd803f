// The entry point libtolvar loads the interpreter library by. Built with
// -Bsymbolic, so the addresses taken here are this library's own functions,
// not libtolvar's forwarding stubs of the same names.

#include "tolvar/python/api_table.hpp"

extern "C" TOLVAR_API const tolvar::python::detail::ApiTable* tolvar_python_api_v1() {
  namespace py = tolvar::python;
  static const py::detail::ApiTable table{
      &py::ensure_started, &py::is_started,        &py::before_fork,
      &py::after_fork_parent, &py::after_fork_child, &py::set_interrupt_forwarding,
      &py::is_import_error,
      &py::call,           &py::call_object,       &py::import_attr,
      &py::try_import_attr,
      &py::module_available, &py::exec_file,       &py::define_module,
      &py::render_template, &py::render_template_to};
  return &table;
}
