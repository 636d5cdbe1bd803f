/*
 * Follows one mapping key per step; an empty path returns the value itself.
 */
#include "support/value_path.hpp"

namespace tolvar::test_support {

const Value& at_path(const Value& value, std::initializer_list<const char*> path) {
  const Value* v = &value;
  for (const char* step : path) v = &v->as_dict().at(step);
  return *v;
}

}  // namespace tolvar::test_support
