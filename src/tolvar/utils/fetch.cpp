/*
 * Downloads one http or https URL into a string through libcurl, within the caller's limits on
 * time and size. curl hands each chunk to the write callback, which appends it to a Body on
 * fetch's stack and stops the transfer once the cap would be passed. The outcome is then judged in
 * order: size, transfer, HTTP status. A failed transfer becomes ConnectionError; an oversized
 * reply or a status outside 200 to 299 becomes ValueError.
 */
#include "tolvar/utils/fetch.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "tolvar/errors.hpp"

namespace tolvar::utils {
namespace {

struct Body {
  std::string data;
  std::size_t cap = 0;
  bool over_cap = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count,
                    void* user) {
  auto* body = static_cast<Body*>(user);
  std::size_t len = size * count;
  if (body->data.size() + len > body->cap) {
    // A response of exactly cap bytes still passes. curl itself reports only a write error, so
    // this flag is what lets fetch name the size as the cause.
    body->over_cap = true;
    return 0;  // curl stops with a write error
  }
  body->data.append(data, len);
  return len;
}

// Uses the largest unit that divides evenly: 524288 gives "512 KiB", while 1536 stays "1536
// bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string fetch(const std::string& url, const FetchOptions& options) {
  const std::string& shown = options.shown_url.empty() ? url : options.shown_url;
  const std::string subject =
      "fetching " + (options.what.empty() ? shown : options.what + " " + shown);
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           &curl_easy_cleanup);
  if (!curl)
    throw ConnectionError(subject + ": cannot start libcurl");
  Body body;
  body.cap = options.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.total_timeout_seconds);
  // No SIGALRM for name look-ups: the job process forks and handles signals.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Refuses early when the server announces a longer body; collect covers a reply that announces
  // no length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvar");
  CURLcode res = curl_easy_perform(h);
  if (body.over_cap || res == CURLE_FILESIZE_EXCEEDED)
    throw ValueError(subject + ": the response is larger than " + size_text(options.max_bytes));
  if (res != CURLE_OK) {
    // The buffer started as zeros, so an empty first byte means curl left no text of its own and
    // the general one for the code is used.
    std::string reason =
        error[0] ? std::string(error) : curl_easy_strerror(res);
    // Never let the unmasked URL through, should curl's text quote it.
    for (auto at = reason.find(url); at != std::string::npos;
         at = reason.find(url, at + shown.size()))
      reason.replace(at, url.size(), shown);
    throw ConnectionError(subject + ": " + reason);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    throw ValueError(subject + ": HTTP status " +
                     std::to_string(status));
  // A member of a local is not moved on return by itself, so without std::move the whole body
  // would be copied.
  return std::move(body.data);
}

}  // namespace tolvar::utils
