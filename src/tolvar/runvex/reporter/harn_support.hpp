#pragma once
// What the reporter's classes share: the module's logger and reading an
// attribute that an object may lack.

#include <optional>
#include <string_view>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex::detail {

inline log::Logger& harn_logger() {
  static log::Logger& logger = log::get_logger("tolvar.runvex.reporter.harn");
  return logger;
}

/// The attribute, or nullopt when the object has none. Other errors of the
/// object pass on.
inline std::optional<Value> attribute_if_present(const Object& object,
                                                 std::string_view name) {
  try {
    return object.getattr(name);
  } catch (const AttributeError&) {
    return std::nullopt;
  }
}

/// The attribute when the object has it and it is truthy.
inline std::optional<Value> truthy_attribute(const Object& object,
                                             std::string_view name) {
  std::optional<Value> value = attribute_if_present(object, name);
  if (value && !value->truthy()) value.reset();
  return value;
}

}  // namespace tolvar::runvex::detail
