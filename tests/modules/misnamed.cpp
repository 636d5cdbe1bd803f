// A file whose entry point registers a module of another name.

#include "tolvar/module.hpp"

TOLVAR_MODULE("tolvar_test.modules.other_name") {
  m.attribute("REACHED", true);
}
