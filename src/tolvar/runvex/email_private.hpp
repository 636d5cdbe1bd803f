#pragma once
// Private to the mail module: what its sources share.

#include <memory>

#include "tolvar/value.hpp"

namespace tolvar::datastructures {
class OrderableDict;
}
namespace tolvar::log {
class Logger;
}

namespace tolvar::runvex {
class Runtime;
}

namespace tolvar::runvex::email::detail {

/// The module's logger, "tolvar.runvex.email".
log::Logger& logger();

/// DEFAULT_CONTENT as a shared object (the module attribute holds it).
const std::shared_ptr<datastructures::OrderableDict>& default_content_ref();

/// The runtime as a Value that does not own it: the runtime outlives every
/// fill and render.
Value borrowed(Runtime& runtime);

}  // namespace tolvar::runvex::email::detail
