#pragma once
// Fetching a small document over http(s): TLS verified, bounded in time
// and size, redirects only to http(s).

#include <cstddef>
#include <string>

#include "tolvar/api.hpp"

namespace tolvar::utils {

struct FetchOptions {
  /// What the fetched thing is, for messages ("testbed"); may be empty.
  std::string what{};
  /// The URL as messages may show it (credentials masked); empty: the URL.
  std::string shown_url{};
  std::size_t max_bytes = 1u << 20;
  long connect_timeout_seconds = 10;
  long total_timeout_seconds = 30;
};

/// The body of a 2xx answer to GET `url`. Throws ConnectionError when the
/// transfer fails, ValueError for another status or a body over the cap.
TOLVAR_API std::string fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace tolvar::utils
