/*
 * Offers kDefaultConfiguration to module users under the attribute name DEFAULT_CONFIGURATION.
 */
#include "tolvar/runvex/config/defaults.hpp"

#include "tolvar/module.hpp"

TOLVAR_MODULE("tolvar.runvex.config.defaults") {
  m.attribute("DEFAULT_CONFIGURATION",
              tolvar::runvex::config::kDefaultConfiguration);
}
