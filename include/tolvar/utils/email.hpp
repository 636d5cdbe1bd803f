#pragma once
// A mail message (plain text, optionally with an HTML alternative and
// attached files) and its delivery by SMTP.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::utils {

/// What a message is made of; the member names are the message's named
/// arguments, so `EmailMsg({.to_email = "bob", .subject = "hi"})` reads as
/// the call it stands for.
struct EmailFields {
  /// Sender(s) and recipients: a text or a list of texts; null for none.
  /// Commas and semicolons separate the entries of a text. An entry with
  /// angle brackets is one address with its display name ("Alice
  /// <alice@x.org>", "\"Doe, J.\" <j@x.org>"); one without is bare
  /// addresses separated by blanks. An empty sender means the login name.
  Value from_email{};
  Value to_email{};
  std::string subject{};
  /// The plain-text body.
  std::string body{};
  /// Files to attach: null, a path text or a list of path texts. They are
  /// read when the message is sent.
  Value attachments{};
  /// Adds `html_body` as the preferred alternative to `body` (when that is
  /// not empty).
  bool html_email = false;
  std::string html_body{};
  /// Completes a bare user name ("alice" becomes "alice@domain"); empty:
  /// the configuration's "email.default_domain", and without that a bare
  /// name stays bare.
  std::string default_domain{};
};

/// SMTP settings of one delivery. Each one left unset comes from the
/// product configuration: "email.smtp.host" (localhost), "email.smtp.port"
/// (25), "email.smtp.starttls" (false: STARTTLS required when true),
/// "email.smtp.ssl" (false: SMTPS when true), "email.smtp.username",
/// "email.smtp.password" (after the environment variable
/// TOLVAR_SMTP_PASSWORD), "email.smtp.timeout" (30 seconds).
struct TOLVAR_API SmtpSettings {
  std::optional<std::string> host{};
  std::optional<int> port{};
  std::optional<bool> starttls{};
  std::optional<bool> ssl{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  /// The whole delivery, connection included (which alone gets at most 10
  /// seconds).
  std::optional<std::chrono::milliseconds> timeout{};

  /// From send()'s named arguments: host, port, starttls, ssl, username,
  /// password, timeout (seconds); a null value counts as not given.
  /// Throws TypeError for an unknown name or a value of the wrong kind.
  static SmtpSettings from_kwargs(const Dict& kwargs);
};

/// One address of a From or To header.
struct Mailbox {
  std::string name;  ///< the display name; empty for none
  std::string address;
};

/// Moves TOLVAR_SMTP_PASSWORD out of the environment into this process's
/// memory, where deliveries still find it: no child started afterwards (a
/// test script, a log viewer) inherits it. Forked children keep the copy.
TOLVAR_API void hold_smtp_password();

class TOLVAR_API EmailMsg {
 public:
  /// Splits and completes the addresses and fixes the Date and Message-ID.
  /// Throws ValueError naming the header for a subject or address holding
  /// CR or LF, or an address that is not plain ASCII; TypeError for an
  /// address or attachment value that is neither text nor a list of texts.
  explicit EmailMsg(EmailFields fields);

  /// The bare addresses, as the SMTP envelope names them.
  std::vector<std::string> from_addresses() const;
  std::vector<std::string> to_addresses() const;
  const std::vector<std::filesystem::path>& attachments() const noexcept {
    return attachments_;
  }

  /// The headers (decoded) and the plain body, for the log; no credential
  /// is ever part of a message.
  std::string get_content() const;
  /// The message as it goes on the wire: MIME, CRLF line ends. Reads the
  /// attachments; throws the OSError kind of one that cannot be read.
  std::string as_string() const;

  /// Delivers the message; blocks at most the timeout. Throws ValueError
  /// when there is no recipient or a setting is invalid, the OSError kind
  /// of an unreadable attachment, ConnectionError naming the server when
  /// delivery fails (never the password), KeyboardInterrupt on SIGINT.
  void send(const SmtpSettings& settings = {}) const;

 private:
  std::vector<Mailbox> from_;
  std::vector<Mailbox> to_;
  std::string subject_;
  std::string body_;
  std::vector<std::filesystem::path> attachments_;
  bool html_email_ = false;
  std::string html_body_;
  std::string date_;
  std::string message_id_;
};

}  // namespace tolvar::utils
