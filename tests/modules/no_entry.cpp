// A module file without TOLVAR_MODULE. It imports a module that has an
// entry point, which must not be taken for its own.

#include "animals.hpp"

namespace tolvar_test {

TOLVAR_API int no_entry_uses_animals(tolvar::runvex::Runtime& runtime) {
  Animal animal(runtime);
  return static_cast<int>(animal.getattr("calls").as_list().size());
}

}  // namespace tolvar_test
