#pragma once
// Binding the functions of a library that is opened on first use, for the
// files that stand in for a library's functions until it is needed.

#include <dlfcn.h>

#include <type_traits>

namespace tolvar::utils::detail {

/// One function to bind: where to store it and its symbol name.
template <class F>
struct Symbol {
  F*& function;
  const char* name;
};

/// Opens `soname` (never closed) and binds every symbol of it; whether the
/// library and all of them were found.
template <class... F>
bool bind_library(const char* soname, Symbol<F>... symbols) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return false;
  auto bind = [handle](auto symbol) {
    symbol.function = reinterpret_cast<std::remove_reference_t<decltype(symbol.function)>>(
        dlsym(handle, symbol.name));
    return symbol.function != nullptr;
  };
  return (bind(symbols) && ...);
}

}  // namespace tolvar::utils::detail
