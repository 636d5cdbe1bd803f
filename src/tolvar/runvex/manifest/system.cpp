// The launcher's second entry: the very same `main`, so a call through
// either module behaves the same.

#include "tolvar/module.hpp"
#include "tolvar/runvex/manifest/cradle.hpp"

TOLVAR_MODULE("tolvar.runvex.manifest.system") {
  // Loaded first, so a launcher that fails to load fails this module too.
  tolvar::module::load("tolvar.runvex.manifest.cradle");
  m.function("main", &tolvar::runvex::manifest::main);
}
