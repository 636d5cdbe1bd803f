/*
 * Downloads a testbed text with libcurl into memory, within limits on time, redirects and size.
 * fetch sets up a handle, curl hands the response piece by piece to collect, and Body carries the
 * bytes and the overflow mark back to fetch.
 */
#include "tolvar/topology/fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "tolvar/errors.hpp"

namespace tolvar::topology::detail {
namespace {

// The timeouts are long because curl_easy_setopt is variadic and reads a long for these options.
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTotalTimeoutSeconds = 30;

struct Body {
  std::string data;
  bool over_cap = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t len = size * count;
  // Checked before appending, so data does not grow past the cap; exactly 4194304 bytes still
  // pass.
  if (body->data.size() + len > kMaxTestbedBytes) {
    body->over_cap = true;
    return 0;  // curl stops with a write error
  }
  body->data.append(data, len);
  return len;
}

}  // namespace

std::string fetch(const std::string& url, const std::string& shown) {
  static std::once_flag curl_ready;
  // Concurrent first calls wait here until the one global set-up is done.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           &curl_easy_cleanup);
  if (!curl)
    throw ConnectionError("fetching testbed " + shown +
                          ": cannot start libcurl");
  Body body;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl restricts the first URL and redirect targets separately, so both options are needed.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  // No SIGALRM for name look-ups: the job process forks and handles signals.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // This can refuse a response by its announced length; collect covers one that announces none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(kMaxTestbedBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvar");
  CURLcode res = curl_easy_perform(h);
  // Tested before the general failure, as an overflow in collect would otherwise be reported as a
  // plain write error.
  if (body.over_cap || res == CURLE_FILESIZE_EXCEEDED)
    throw ValueError("fetching testbed " + shown +
                     ": the response is larger than 4 MiB");
  if (res != CURLE_OK) {
    // An empty buffer means curl left no detailed message. The search below resumes after each
    // replacement, because shown may equal url and would then be found again forever.
    std::string reason =
        error[0] ? std::string(error) : curl_easy_strerror(res);
    // Never let the unmasked URL through, should curl's text quote it.
    for (auto at = reason.find(url); at != std::string::npos;
         at = reason.find(url, at + shown.size()))
      reason.replace(at, url.size(), shown);
    throw ConnectionError("fetching testbed " + shown + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects were followed, so this is the status of the last response.
  if (status < 200 || status > 299)
    throw ValueError("fetching testbed " + shown + ": HTTP status " +
                     std::to_string(status));
  return std::move(body.data);
}

}  // namespace tolvar::topology::detail
