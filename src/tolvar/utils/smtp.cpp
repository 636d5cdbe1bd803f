// Delivery of an EmailMsg over SMTP with libcurl, with settings from the
// caller or else the product configuration.

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/utils/email.hpp"

namespace tolvar::utils {
namespace {

using std::chrono::milliseconds;

// A dead server costs at most this much before the connection gives up,
// and the whole delivery at most the timeout.
constexpr milliseconds kConnectTimeout{10'000};
constexpr milliseconds kDefaultTimeout{30'000};

// A delivery's settings as resolve has merged them. An empty username means no login, and send
// then leaves the password out too.
struct Delivery {
  std::string host;
  int port = 25;
  bool starttls = false;
  bool ssl = false;
  std::string username;
  std::string password;
  milliseconds timeout = kDefaultTimeout;
};

[[noreturn]] void bad_setting(std::string_view key, const Value& value,
                              std::string_view want) {
  throw ValueError("configuration key " + std::string(key) + ": expected " +
                   std::string(want) + ", got " + value.repr());
}

std::string text_setting(std::string_view key, std::string fallback) {
  Value value = configuration().get(key);
  if (value.is_null()) return fallback;
  if (!value.is_text()) {
    // A password written as a YAML number is still a password.
    if (key == "email.smtp.password") {
      // Names only the type, because bad_setting would put the password itself into the message.
      throw ValueError("configuration key " + std::string(key) +
                       ": expected a text, got " + value.type_name());
    }
    bad_setting(key, value, "a text");
  }
  return value.as_text();
}

bool flag_setting(std::string_view key) {
  Value value = configuration().get(key);
  if (value.is_null()) return false;
  if (!value.is_bool() && !value.is_int())
    bad_setting(key, value, "true or false");
  return value.truthy();
}

int port_setting(std::string_view key) {
  Value value = configuration().get(key);
  if (value.is_null()) return 25;
  if (!value.is_int() || value.as_int() < 1 || value.as_int() > 65535)
    bad_setting(key, value, "a port number (1-65535)");
  return static_cast<int>(value.as_int());
}

// Fractions are cut to whole milliseconds: 2.5 gives 2500 ms, while 0.0004 passes the check here,
// becomes 0 ms and is refused by resolve.
milliseconds seconds_setting(std::string_view key) {
  Value value = configuration().get(key);
  if (value.is_null()) return kDefaultTimeout;
  if (!value.is_number() || value.as_float() <= 0)
    bad_setting(key, value, "a number of seconds");
  return milliseconds(static_cast<std::int64_t>(value.as_float() * 1000));
}

constexpr const char* kPasswordVariable = "TOLVAR_SMTP_PASSWORD";

// Stays empty until hold_smtp_password finds the variable; after that the process sends with this
// copy.
std::optional<std::string>& held_password() {
  static std::optional<std::string> password;
  return password;
}

// The held copy goes first because hold_smtp_password unsets the variable, after which getenv
// finds nothing.
std::optional<std::string> environment_password() {
  if (held_password()) return held_password();
  const char* env = std::getenv(kPasswordVariable);
  if (env) return std::string(env);
  return std::nullopt;
}

// Takes each setting from the caller if given, else from the configuration, which is asked only
// for what the caller left open. The checks follow the merge because from_kwargs looks at types,
// not ranges: a caller's port of 70000 is refused here.
Delivery resolve(const SmtpSettings& s) {
  Delivery d;
  d.host = s.host ? *s.host : text_setting("email.smtp.host", "localhost");
  d.port = s.port ? *s.port : port_setting("email.smtp.port");
  d.starttls = s.starttls ? *s.starttls : flag_setting("email.smtp.starttls");
  d.ssl = s.ssl ? *s.ssl : flag_setting("email.smtp.ssl");
  d.username =
      s.username ? *s.username : text_setting("email.smtp.username", "");
  // An empty password from the caller counts as given and ends the search; an empty one from the
  // environment falls through to the configuration.
  if (s.password) {
    d.password = *s.password;
  } else if (auto env = environment_password(); env && !env->empty()) {
    d.password = *env;
  } else {
    d.password = text_setting("email.smtp.password", "");
  }
  d.timeout = s.timeout ? *s.timeout : seconds_setting("email.smtp.timeout");
  // send pastes the host into a URL, so characters that would start another part of it are
  // refused. Brackets are refused as send adds them itself; a colon passes, for IPv6 addresses.
  if (d.host.empty() ||
      d.host.find_first_of(" \t\r\n/\\@?#[]") != std::string::npos)
    throw ValueError("SMTP host " + pytext::str_repr(d.host) +
                     " is not a host name");
  if (d.port < 1 || d.port > 65535)
    throw ValueError("SMTP port " + std::to_string(d.port) +
                     " is not a port number (1-65535)");
  if (d.timeout <= milliseconds::zero())
    throw ValueError("SMTP timeout must be positive, got " +
                     std::to_string(d.timeout.count()) + " ms");
  return d;
}

// Refers to the message without copying it, so the string must outlive the transfer.
struct Upload {
  const std::string& data;
  std::size_t offset = 0;
};

// libcurl takes a result of 0 as the end of the message. With 100 bytes left and a buffer of 64
// this hands out 64, then 36, then 0. offset never passes the data's size, so the subtraction
// cannot wrap.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count,
                        void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// SIGINT only sets a flag; the transfer stops at the next progress call.
int check_interrupt(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which send looks for.
  return interrupt::pending() ? 1 : 0;
}

[[noreturn]] void wrong_argument(std::string_view name, std::string_view want,
                                 const Value& got) {
  throw TypeError("send() argument '" + std::string(name) + "' must be " +
                  std::string(want) + ", not " + got.type_name());
}

}  // namespace

// A null value leaves its setting unset, so resolve falls back to the configuration. The name is
// checked first: an unknown keyword throws even when its value is null.
SmtpSettings SmtpSettings::from_kwargs(const Dict& kwargs) {
  SmtpSettings s;
  for (std::size_t i = 0; i < kwargs.size(); ++i) {
    const Value& key = kwargs.key_at(i);
    const Value& value = kwargs.value_at(i);
    if (!key.is_text()) throw TypeError("send() keywords must be strings");
    const std::string& name = key.as_text();
    if (name != "host" && name != "port" && name != "starttls" &&
        name != "ssl" && name != "username" && name != "password" &&
        name != "timeout") {
      throw TypeError("send() got an unexpected keyword argument '" + name +
                      "'");
    }
    if (value.is_null()) continue;
    if (name == "host" || name == "username" || name == "password") {
      if (!value.is_text()) wrong_argument(name, "str", value);
      (name == "host"       ? s.host
       : name == "username" ? s.username
                            : s.password) = value.as_text();
    } else if (name == "port") {
      if (!value.is_int()) wrong_argument(name, "int", value);
      s.port = static_cast<int>(value.as_int());
    } else if (name == "starttls" || name == "ssl") {
      (name == "ssl" ? s.ssl : s.starttls) = value.truthy();
    } else {
      if (!value.is_number())
        wrong_argument(name, "a number of seconds", value);
      s.timeout =
          milliseconds(static_cast<std::int64_t>(value.as_float() * 1000));
    }
  }
  return s;
}

// Settings, recipients and message text are dealt with before libcurl is touched, so a bad setting
// throws without any network traffic.
void EmailMsg::send(const SmtpSettings& settings) const {
  Delivery d = resolve(settings);
  if (to_.empty())
    throw ValueError("EmailMsg: no recipient to send the message to");
  std::string message = as_string();

  // libcurl's global set-up has to come before the first handle; call_once makes a second sending
  // thread wait for it.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string host =
      d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
  std::string url = std::string(d.ssl ? "smtps://" : "smtp://") + host + ":" +
                    std::to_string(d.port);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           &curl_easy_cleanup);
  if (!curl)
    throw ConnectionError("cannot send mail through " + url +
                          ": libcurl did not start");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(
      nullptr, &curl_slist_free_all);
  for (const Mailbox& mailbox : to_) {
    // On failure the old list is left as it was, and recipients still frees it when bad_alloc is
    // thrown.
    curl_slist* grown = curl_slist_append(
        recipients.get(), ("<" + mailbox.address + ">").c_str());
    if (!grown) throw std::bad_alloc();
    // From the second recipient on, grown is the same head pointer that recipients holds. reset
    // alone would free the list and keep a dangling pointer, hence the release first.
    recipients.release();
    recipients.reset(grown);
  }
  std::string sender = "<" + from_.front().address + ">";
  Upload upload{message};
  // Zeroed so that details[0] tells after the transfer whether libcurl wrote anything.
  char details[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, sender.c_str());
  // libcurl keeps this pointer without copying the list, so recipients must live through
  // curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  // With CURLUSESSL_ALL the delivery fails if the server offers no STARTTLS, instead of going on
  // in plain text.
  if (d.starttls)
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!d.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, d.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, d.password.c_str());
  }
  // A timeout of 5 s also limits connecting to 5 s; the default of 30 s leaves 10 s for it.
  curl_easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::min(d.timeout, kConnectTimeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(d.timeout.count()));
  // No SIGALRM for name look-ups: the job process owns its signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Progress calls are off by default; without this line check_interrupt would not run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &check_interrupt);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, details);

  auto& log = log::get_logger("tolvar.utils.email");
  log.debug("Sending mail from " + from_.front().address + " to " +
            std::to_string(to_.size()) + " recipient(s) through " + url);
  CURLcode rc = curl_easy_perform(c);
  // If interrupt::check returns, the abort is reported as a ConnectionError like any other
  // failure.
  if (rc == CURLE_ABORTED_BY_CALLBACK) interrupt::check();
  if (rc != CURLE_OK) {
    long reply = 0;
    // reply stays 0 when no reply came. A last reply of 550 is added to the message, a 250 is not.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
    // The detail text varies (timings); the message keeps to what is fixed.
    if (details[0]) log.debug(std::string("SMTP delivery failed: ") + details);
    // The last reply is worth showing only when it is the server's refusal.
    throw ConnectionError(
        "cannot send mail through " + url + ": " + curl_easy_strerror(rc) +
        (reply >= 400 ? " (SMTP reply " + std::to_string(reply) + ")" : ""));
  }
}

// Moves the password out of the environment, so processes started later do not inherit it. A
// second call finds no variable and keeps the first copy.
void hold_smtp_password() {
  const char* env = std::getenv(kPasswordVariable);
  if (!env) return;
  held_password() = std::string(env);
  ::unsetenv(kPasswordVariable);
}

}  // namespace tolvar::utils
