/*
 * Names components for display: class_name_ when set, else the demangled name of the object's
 * dynamic C++ type without its scopes.
 */
#include "tolvar/runvex/base.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tolvar::runvex {

Component::~Component() = default;

std::string Component::type_name() const {
  if (!class_name_.empty()) return class_name_;
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler allocates with malloc, hence std::free; when it fails, the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> plain(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && plain ? plain.get() : mangled;
  // Python shows the class's own name, without its enclosing scopes.
  std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string Component::repr() const { return "<" + type_name() + " object>"; }

StageObject::~StageObject() = default;

}  // namespace tolvar::runvex
