#pragma once
// The one call a viewer makes to tell a CI server where it serves.

#include <string>

namespace tolvar::logview::detail {

/// POSTs {"url": url, "job_uid": job_uid or null} as JSON, with the token
/// as a Bearer header when not empty; TLS verified, 5 s to connect, 10 s
/// in all. Returns an empty text on a 2xx answer, else why it failed.
std::string post_callback(const std::string& callback_url,
                          const std::string& token, const std::string& url,
                          const std::string& job_uid);

}  // namespace tolvar::logview::detail
