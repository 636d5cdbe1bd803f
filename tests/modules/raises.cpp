// Registration that fails part-way.

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"

TOLVAR_MODULE("tolvar_test.modules.raises") {
  m.attribute("REACHED", true);
  // The attribute above is already set when this throws.
  throw tolvar::ValueError(
      "no licence for module 'tolvar_test.modules.raises'");
}
