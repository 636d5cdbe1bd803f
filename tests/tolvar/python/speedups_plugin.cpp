// A module as the loader dlopen()s it, RTLD_LOCAL: libpython arrives in a
// local scope, and C extension modules need it global.

#include <cstdio>
#include <exception>

#include "tolvar/python.hpp"

extern "C" __attribute__((visibility("default"))) int
tolvar_test_import_speedups() {
  try {
    tolvar::python::import_attr("markupsafe._speedups", "escape");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
