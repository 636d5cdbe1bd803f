// The message: addresses split and checked once, at construction, so a
// bad header value fails where it was given, and the MIME built on demand.

#include "tolvar/utils/email.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/utils/mime.hpp"

namespace tolvar::utils {
namespace {

// The texts held by a null, a single text or a list: none, one, or one per item in order. A null
// inside a list is refused like a number would be, and the error names both the argument and the
// type found.
std::vector<std::string> texts_of(const Value& value,
                                  std::string_view argument) {
  auto wrong = [&](const Value& got) {
    return TypeError("EmailMsg " + std::string(argument) +
                     ": expected a text or a list of texts, got " +
                     got.type_name());
  };
  if (value.is_null()) return {};
  if (value.is_text()) return {value.as_text()};
  if (!value.is_list()) throw wrong(value);
  std::vector<std::string> out;
  for (const Value& item : value.as_list()) {
    if (!item.is_text()) throw wrong(item);
    out.push_back(item.as_text());
  }
  return out;
}

// A line break in a header value would end the header and start another
// one (a Bcc, say) of the sender's choosing; such a value is refused, never
// joined into one line.
void refuse_line_breaks(std::string_view text, std::string_view argument,
                        std::string_view header) {
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    throw ValueError("EmailMsg " + std::string(argument) + ": " +
                     pytext::str_repr(text) +
                     " holds a line break (CR or LF), which would end the " +
                     std::string(header) + " header");
  }
}

// Throws unless the address is one bare word of printable ASCII. An address with no @ passes; one
// with an @ needs text on both sides of it and no second @. So root and a@b pass, while @b, a@ and
// a@b@c do not.
void check_address(const std::string& address, std::string_view argument) {
  bool controls = false;
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      throw ValueError("EmailMsg " + std::string(argument) + ": address " +
                       pytext::str_repr(address) + " is not plain ASCII");
    }
    // The limit is 0x21 and not 0x20, so a blank inside an address is refused along with tabs,
    // line breaks and DEL.
    if (u < 0x21 || u == 0x7F) controls = true;
  }
  // Bare addresses only: no display names, quoting, routes or comments.
  auto at = address.find('@');
  bool misplaced_at = at != std::string::npos &&
                      (at == 0 || at + 1 == address.size() ||
                       address.find('@', at + 1) != std::string::npos);
  if (controls || misplaced_at ||
      address.find_first_of("<>()[]\\\",:;") != std::string::npos) {
    throw ValueError("EmailMsg " + std::string(argument) + ": " +
                     pytext::str_repr(address) + " is not an e-mail address");
  }
}

constexpr std::string_view kBlanks = " \t";

// The pieces between runs of blanks and tabs. They are views into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = text.find_first_not_of(kBlanks);
       pos != std::string_view::npos;) {
    // For the last word find_first_of gives npos; min turns that into the end of the text, from
    // where the next search finds nothing and the loop ends.
    std::size_t end = std::min(text.find_first_of(kBlanks, pos), text.size());
    out.push_back(text.substr(pos, end - pos));
    pos = text.find_first_not_of(kBlanks, end);
  }
  return out;
}

// The entries of one text: split at commas and semicolons outside quotes
// and angle brackets, so "\"Doe, J.\" <j@x.org>" stays one entry.
std::vector<std::string_view> entries_of(std::string_view text) {
  std::vector<std::string_view> out;
  bool quoted = false;
  bool bracketed = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A backslash takes the next character with it, so an escaped quote does not close the
      // string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"' && !bracketed) {
      quoted = true;
    } else if (c == '<') {
      bracketed = true;
    } else if (c == '>') {
      bracketed = false;
    } else if ((c == ',' || c == ';') && !bracketed) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // What follows the last separator, possibly nothing. mailboxes_of skips empty entries, so a
  // trailing comma adds no mailbox.
  out.push_back(text.substr(start));
  return out;
}

// The display name before the angle brackets: one quoted string, or words
// with none of the characters that would need quoting; nullopt for neither.
std::optional<std::string> display_name(std::string_view raw) {
  raw = pytext::strip(raw, kBlanks);
  std::string name;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    // Between the outer quotes a bare quote is refused, and a backslash is dropped in favour of
    // the character it escapes. A backslash that would escape the closing quote, as in "Doe\", is
    // refused too.
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '"') return std::nullopt;
      if (raw[i] == '\\') {
        if (++i + 1 >= raw.size()) return std::nullopt;
      }
      name += raw[i];
    }
    return name;
  }
  if (raw.find_first_of("\"<>()[]\\@:;,") != std::string_view::npos)
    return std::nullopt;
  for (std::string_view word : words_of(raw)) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  return name;
}

// Parses one address argument into mailboxes, in the order given and with duplicates kept. Each
// text is checked for line breaks and cut into entries; an entry is read either as a name with a
// bracketed address or as plain addresses parted by blanks. Null or blank input gives an empty
// list, by which the constructor knows that no sender was given.
std::vector<Mailbox> mailboxes_of(const Value& value, std::string_view argument,
                                  std::string_view header,
                                  const std::string& domain) {
  std::vector<Mailbox> out;
  auto add = [&](std::string name, std::string_view bare) {
    std::string address(bare);
    if (address.find('@') == std::string::npos && !domain.empty())
      address += "@" + domain;
    check_address(address, argument);
    out.push_back({std::move(name), std::move(address)});
  };
  for (const std::string& text : texts_of(value, argument)) {
    refuse_line_breaks(text, argument, header);
    for (std::string_view entry : entries_of(text)) {
      entry = pytext::strip(entry, kBlanks);
      if (entry.empty()) continue;
      auto not_an_address = [&] {
        return ValueError("EmailMsg " + std::string(argument) + ": " +
                          pytext::str_repr(entry) +
                          " is not an e-mail address");
      };
      // An address holds no "<", a quoted display name may.
      std::size_t open = entry.rfind('<');
      if (open == std::string_view::npos) {
        // check_address would refuse the quote too, but word by word; refusing here lets the error
        // show the whole entry.
        if (entry.find('"') != std::string_view::npos) throw not_an_address();
        for (std::string_view word : words_of(entry)) add({}, word);
        continue;
      }
      std::size_t close = entry.find('>', open);
      std::optional<std::string> name = display_name(entry.substr(0, open));
      // A missing ">" leaves close at npos, and npos + 1 wraps to 0, which cannot equal the size
      // of a non-empty entry. The same test refuses text after the bracket. It has to come before
      // the substr below, whose length is worked out from close.
      if (close + 1 != entry.size() || !name) throw not_an_address();
      std::string_view bare =
          pytext::strip(entry.substr(open + 1, close - open - 1), kBlanks);
      if (bare.empty()) throw not_an_address();
      add(std::move(*name), bare);
    }
  }
  return out;
}

// How a mailbox reads in a header; `encoded` for the wire, else as typed.
std::string shown(const Mailbox& mailbox, bool encoded) {
  if (mailbox.name.empty()) return mailbox.address;
  return mime::phrase(mailbox.name, encoded) + " <" + mailbox.address + ">";
}

std::vector<std::string> shown(const std::vector<Mailbox>& mailboxes,
                               bool encoded) {
  std::vector<std::string> out;
  for (const Mailbox& mailbox : mailboxes)
    out.push_back(shown(mailbox, encoded));
  return out;
}

std::vector<std::string> bare(const std::vector<Mailbox>& mailboxes) {
  std::vector<std::string> out;
  for (const Mailbox& mailbox : mailboxes) out.push_back(mailbox.address);
  return out;
}

// Empty when the key is unset, which leaves an address without an @ as it was typed.
std::string configured_domain() {
  Value domain = configuration().get("email.default_domain");
  if (domain.is_null()) return {};
  if (!domain.is_text()) {
    throw ValueError(
        "configuration key email.default_domain: expected a text, got " +
        domain.repr());
  }
  return domain.as_text();
}

// Milliseconds, process id and 16 random hex digits before the host; the random digits keep apart
// messages that one process makes within the same millisecond. A failed host name look-up is no
// error here: host stays empty and becomes localhost.
std::string message_id() {
  std::string host;
  try {
    host = os::hostname();
  } catch (const OSError&) {
  }
  // Only what an id-right may hold; anything else is no host name to show.
  if (host.empty() ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
          std::string::npos) {
    host = "localhost";
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "<" + std::to_string(ms) + "." + std::to_string(::getpid()) + "." +
         mime::random_hex(16) + "@" + host + ">";
}

// One MIME entity. The headers do not include the empty line that ends them; multipart and
// as_string add it when they join headers and body.
struct Part {
  std::string headers;  // each line ended by CRLF
  std::string body;
};

// Text that fits goes out as 7bit and stays readable in the raw message; a single byte from 0x80
// up, a NUL or an overlong line switches the whole text to quoted-printable. Line ends become CRLF
// first, because both the test and the encoder count on them.
Part text_part(std::string_view text, std::string_view subtype) {
  std::string lines = mime::crlf_lines(text);
  bool as_is = mime::fits_7bit(lines);
  return {"Content-Type: text/" + std::string(subtype) +
              "; charset=\"utf-8\"\r\nContent-Transfer-Encoding: " +
              (as_is ? "7bit" : "quoted-printable") + "\r\n",
          as_is ? lines : mime::quoted_printable(lines)};
}

// Reads the file while the message is being built, so it must still be there then. An empty file
// gives empty base64, and the size test keeps the cut from wrapping below zero.
Part attachment_part(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::string data = mime::base64(os::fs::read_bytes(path));
  if (data.size() >= 2)
    data.resize(data.size() - 2);  // the delimiter brings its CRLF
  return {"Content-Type: " + mime::content_type_for(path) + "; " +
              mime::parameter("name", name) +
              "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: "
              "attachment; " +
              mime::parameter("filename", name) + "\r\n",
          data};
}

// Wraps the parts into one entity that can itself be a part, as when as_string puts an alternative
// inside a mixed one. Each delimiter brings its own leading CRLF, which does not belong to the
// body before it.
Part multipart(std::string_view subtype, const std::vector<Part>& parts) {
  // "=_" cannot occur in base64 or quoted-printable text; a 7bit part is
  // checked.
  std::string boundary;
  // A nested multipart body holds a boundary with the same prefix, so only the random digits tell
  // the two apart; on a clash a new one is drawn.
  bool clash = true;
  while (clash) {
    boundary = "=_tolvar_" + mime::random_hex(24);
    clash = false;
    for (const Part& part : parts)
      if (part.body.find(boundary) != std::string::npos) clash = true;
  }
  Part out{"Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" +
               boundary + "\"\r\n",
           "This is a multi-part message in MIME format."};
  for (const Part& part : parts)
    out.body +=
        "\r\n--" + boundary + "\r\n" + part.headers + "\r\n" + part.body;
  // The two dashes after the boundary mark the end of the last part.
  out.body += "\r\n--" + boundary + "--\r\n";
  return out;
}

}  // namespace

// Parses and checks the subject, the sender, the recipients and the attachment paths, in that
// order. The subject and both bodies have already been moved out of fields, so code here must use
// the members for them. Attachment paths are only stored; their files are read in as_string.
EmailMsg::EmailMsg(EmailFields fields)
    : subject_(std::move(fields.subject)),
      body_(std::move(fields.body)),
      html_email_(fields.html_email),
      html_body_(std::move(fields.html_body)) {
  // A domain given in the fields wins, and the configuration is then not read at all.
  std::string domain = fields.default_domain.empty() ? configured_domain()
                                                     : fields.default_domain;
  refuse_line_breaks(subject_, "subject", "Subject");
  from_ = mailboxes_of(fields.from_email, "from_email", "From", domain);
  // Also true for a sender of only blanks and separators. The login name takes its place and goes
  // through the same parsing, so it gains the domain, if there is one, and is checked like any
  // other address.
  if (from_.empty()) {
    from_ = mailboxes_of(Value(os::login_name()), "from_email", "From", domain);
  }
  to_ = mailboxes_of(fields.to_email, "to_email", "To", domain);
  for (const std::string& path : texts_of(fields.attachments, "attachments")) {
    refuse_line_breaks(path, "attachments", "Content-Disposition");
    if (!path.empty()) attachments_.emplace_back(path);
  }
  // Fixed once here, so get_content and each as_string call show the same date and id.
  date_ = mime::date_header_value(std::chrono::system_clock::now());
  message_id_ = message_id();
}

std::vector<std::string> EmailMsg::from_addresses() const {
  return bare(from_);
}

std::vector<std::string> EmailMsg::to_addresses() const { return bare(to_); }

// A readable view and not the wire form: names are not encoded, header lines end in a bare LF, and
// neither the HTML body nor the attachments appear.
std::string EmailMsg::get_content() const {
  return "From: " + pytext::join(shown(from_, false), ", ") +
         "\nTo: " + pytext::join(shown(to_, false), ", ") +
         "\nSubject: " + subject_ + "\nDate: " + date_ +
         "\nMessage-ID: " + message_id_ + "\n\n" + body_;
}

// Builds from the inside out: the plain text, then multipart/alternative around it if HTML is
// wanted and not empty, then multipart/mixed if there are attachments. Mail readers prefer the
// last alternative they can show, so the HTML comes after the text. Boundaries are drawn anew on
// each call, so two results for one multipart message differ.
std::string EmailMsg::as_string() const {
  Part root = text_part(body_, "plain");
  if (html_email_ && !html_body_.empty())
    root = multipart("alternative", {root, text_part(html_body_, "html")});
  if (!attachments_.empty()) {
    std::vector<Part> parts{root};
    for (const auto& path : attachments_)
      parts.push_back(attachment_part(path));
    root = multipart("mixed", parts);
  }
  // root.headers already ends in CRLF, so the one after it makes the empty line between header
  // block and body.
  std::string message =
      "Date: " + date_ + "\r\n" +
      mime::address_header("From", shown(from_, true)) + "\r\n" +
      mime::address_header("To", shown(to_, true)) + "\r\n" +
      mime::unstructured_header("Subject", subject_) +
      "\r\nMessage-ID: " + message_id_ + "\r\nMIME-Version: 1.0\r\n" +
      root.headers + "\r\n" + root.body;
  // SMTP ends the data with a line of its own, so the last line must be
  // complete.
  if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0)
    message += "\r\n";
  return message;
}

}  // namespace tolvar::utils
