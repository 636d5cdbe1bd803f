// libcurl, loaded on first use. Linking it would map libcurl and the
// twenty-odd libraries it needs into every tolvar process, and each mapping
// costs every forked task process its share of fork and exit; most runs
// never fetch or mail anything. These definitions stand in for the
// library's own and forward to it once dlopen found it; they are hidden, so
// each platform library that uses curl has its own copy.

// Our own definitions of the functions below: no type-checking macros.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <mutex>
#include <type_traits>

#include "tolvar/utils/lazy_library.hpp"

namespace {

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool loaded = false;
};

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    using tolvar::utils::detail::Symbol;
    c.loaded = tolvar::utils::detail::bind_library(
        "libcurl.so.4", Symbol{c.global_init, "curl_global_init"},
        Symbol{c.easy_init, "curl_easy_init"},
        Symbol{c.easy_cleanup, "curl_easy_cleanup"},
        Symbol{c.easy_setopt, "curl_easy_setopt"},
        Symbol{c.easy_perform, "curl_easy_perform"},
        Symbol{c.easy_getinfo, "curl_easy_getinfo"},
        Symbol{c.easy_strerror, "curl_easy_strerror"},
        Symbol{c.slist_append, "curl_slist_append"},
        Symbol{c.slist_free_all, "curl_slist_free_all"});
  });
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return curl().loaded ? curl().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (handle && curl().loaded) curl().easy_cleanup(handle);
}

// Each option takes one argument whose type its number's range tells.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl().easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = curl().easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl().easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = curl().easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().loaded) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode result = curl().easy_getinfo(handle, info, va_arg(args, void*));
  va_end(args);
  return result;
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded ? curl().easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (list && curl().loaded) curl().slist_free_all(list);
}

}  // extern "C"
