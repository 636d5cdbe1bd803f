#pragma once
// Fetching a testbed text over http(s), private to the loader.

#include <string>

namespace tolvar::topology::detail {

inline constexpr std::size_t kMaxTestbedBytes = 4u << 20;

/// The body of a 2xx answer to GET `url`. `shown` is the URL as messages
/// may show it (credentials masked). Throws ConnectionError when the
/// transfer fails, ValueError for another status or a body over the cap.
std::string fetch(const std::string& url, const std::string& shown);

}  // namespace tolvar::topology::detail
