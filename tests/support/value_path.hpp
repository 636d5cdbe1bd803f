#pragma once
// Reading a nested value (a report, a received mail) by its keys.

#include <initializer_list>

#include "tolvar/value.hpp"

namespace tolvar::test_support {

/// The value at a path of mapping keys; throws KeyError for a key that is
/// not there.
const Value& at_path(const Value& value, std::initializer_list<const char*> path);

}  // namespace tolvar::test_support
