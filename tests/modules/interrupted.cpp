// Registration interrupted by the user.

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"

TOLVAR_MODULE("tolvar_test.modules.interrupted") {
  throw tolvar::KeyboardInterrupt();
}
