/*
 * Registers the built-in runvex modules and their classes inside a static initialiser, so repeated
 * or concurrent calls do the work once.
 */
#include "tolvar/runvex/builtin_modules.hpp"

#include "tolvar/module.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"

namespace tolvar::runvex {

void register_builtin_modules() {
  static const bool registered = [] {
    module::register_builtin("tolvar.runvex.main", [](module::ModuleBuilder&) {});
    module::register_builtin("tolvar.runvex.job",
                             [](module::ModuleBuilder& m) { m.add_class<Job>("Job"); });
    // One builder serves both module names, so either of them offers Keepsake.
    auto keepsake = [](module::ModuleBuilder& m) { m.add_class<Keepsake>("Keepsake"); };
    module::register_builtin("tolvar.runvex.keepsake.base", keepsake);
    module::register_builtin("tolvar.runvex.keepsake", keepsake);
    return true;
  }();
  (void)registered;
}

}  // namespace tolvar::runvex
