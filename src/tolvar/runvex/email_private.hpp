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

namespace tolvar::runvex::email::detail {

/// The module's logger, "tolvar.runvex.email".
log::Logger& logger();

/// DEFAULT_CONTENT as a shared object (the module attribute holds it).
const std::shared_ptr<datastructures::OrderableDict>& default_content_ref();

}  // namespace tolvar::runvex::email::detail
