/*
 * Turns text, bytes, names and times into the header values and encoded bodies of a mail message.
 * Body text goes through crlf_lines first; fits_7bit then tells whether it can be sent as it is,
 * and quoted_printable encodes it if not. Header values stay readable where they are plain ASCII
 * and otherwise fall back to base64 encoded-words or percent-escapes. Nothing is remembered
 * between calls.
 */
#include "tolvar/utils/mime.hpp"

#include <ctime>
#include <random>
#include <unordered_map>

namespace tolvar::utils::mime {
namespace {

// RFC 5322 wants lines within 78 characters where possible, and allows 998.
constexpr std::size_t kFoldAt = 78;
constexpr std::size_t kLineLimit = 998;
// Bytes per encoded-word: 39 bytes make 52 base64 characters, so
// "Subject: " and one word stay within 78, with no padding mid-text.
constexpr std::size_t kWordBytes = 39;

// Base64 without line breaks: 3 bytes make 4 characters, and a rest of 1 or 2 bytes is padded with
// "=". "Man" gives TWFu and "Ma" gives TWE=.
std::string base64_unwrapped(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast a byte from 0x80 up could be negative and set higher bits of v.
  auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(data[k]);
  };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below 0x20,
// or above 0x7E. Tabs and line breaks fail too.
bool printable_ascii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// UTF-8 encoded-words of at most kWordBytes bytes each, joined by
// `separator`.
std::string encoded_words(std::string_view value, std::string_view separator) {
  std::string out;
  for (std::size_t pos = 0; pos < value.size();) {
    // With 20 two-byte characters (40 bytes) the cut at 39 falls inside the last one and moves
    // back to 38, giving words of 38 and 2 bytes. end stays above pos even for bytes that are not
    // UTF-8, so each turn moves on.
    std::size_t end = std::min(pos + kWordBytes, value.size());
    // Never cut a UTF-8 character in two.
    while (end > pos + 1 && end < value.size() &&
           (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80)
      --end;
    if (pos > 0) out += separator;
    out += "=?utf-8?B?" + base64_unwrapped(value.substr(pos, end - pos)) + "?=";
    pos = end;
  }
  return out;
}

}  // namespace

// CR LF, a lone CR and a lone LF each become one CRLF. A last line without an end is left without
// one.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// CR and LF do not count towards the length, so a line of 998 characters fits and one of 999 does
// not.
bool fits_7bit(std::string_view crlf_text) {
  std::size_t line = 0;
  for (char c : crlf_text) {
    auto u = static_cast<unsigned char>(c);
    if (u == 0 || u >= 0x80) return false;
    if (c == '\n') {
      line = 0;
    } else if (c != '\r' && ++line > kLineLimit) {
      return false;
    }
  }
  return true;
}

// Expects CRLF line ends: a pair passes through and resets the column, while a lone CR or LF is
// encoded as =0D or =0A.
std::string quoted_printable(std::string_view crlf_text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for (std::size_t i = 0; i < crlf_text.size(); ++i) {
    auto c = static_cast<unsigned char>(crlf_text[i]);
    if (c == '\r' && i + 1 < crlf_text.size() && crlf_text[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    // Mail systems may strip blanks at a line's end, so a space or tab there is written as =20 or
    // =09.
    bool line_end = i + 1 == crlf_text.size() || crlf_text[i + 1] == '\r';
    std::string encoded;
    if ((c >= 33 && c <= 126 && c != '=') ||
        ((c == ' ' || c == '\t') && !line_end)) {
      encoded = static_cast<char>(c);
    } else {
      encoded = {'=', kHex[c >> 4], kHex[c & 15]};
    }
    // Soft break so that no line passes 76 characters, "=" included.
    if (column + encoded.size() > 75) {
      // An escape is never split: at column 73 its three characters would reach 76 and leave no
      // room for the closing "=", so it moves to the next line.
      out += "=\r\n";
      column = 0;
    }
    out += encoded;
    column += encoded.size();
  }
  return out;
}

// Each line ends in CRLF, the last one too, which attachment_part relies on. 58 bytes give 80
// characters: a line of 76 and one of 4.
std::string base64(std::string_view data) {
  std::string flat = base64_unwrapped(data);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out += flat.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

// Printable ASCII is folded at blanks. A value with other characters, with "=?", which a reader
// could take for an encoded-word, or with a line that stays over 998 is written as encoded-words.
std::string unstructured_header(std::string_view name, std::string_view value) {
  std::string head = std::string(name) + ": ";
  if (printable_ascii(value) && value.find("=?") == std::string_view::npos) {
    // Fold only before a blank that starts a word, so that unfolding
    // (dropping the CRLF) gives the value back exactly.
    std::string out = head;
    std::size_t line = out.size();
    bool fits = true;
    for (std::size_t pos = 0; pos < value.size();) {
      // A token is a word with the blanks before it. After "Subject: " (9) and a word of 60, a
      // word of 12 with its blank would reach 82, past 78, so it starts a new line. Trailing
      // blanks form a token without a word and are not folded, which would leave a line of blanks
      // only.
      std::size_t word = value.find_first_not_of(' ', pos);
      std::size_t end =
          word == std::string_view::npos ? value.size() : value.find(' ', word);
      if (end == std::string_view::npos) end = value.size();
      std::string_view token = value.substr(pos, end - pos);
      if (pos > 0 && word != std::string_view::npos &&
          line + token.size() > kFoldAt) {
        out += "\r\n";
        line = 0;
      }
      out += token;
      line += token.size();
      if (line > kLineLimit) fits = false;
      pos = end;
    }
    if (fits) return out;
  }
  return head + encoded_words(value, "\r\n ");
}

// Words of permitted characters parted by single blanks stand bare; other names are quoted, as J.
// Doe is for its dot. With encoded false, bytes from 0x80 up count as word characters, so accented
// names stay readable.
std::string phrase(std::string_view name, bool encoded) {
  bool ascii =
      printable_ascii(name) && name.find("=?") == std::string_view::npos;
  if (encoded && !ascii) return encoded_words(name, " ");
  static constexpr std::string_view kAtext =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "!#$%&'*+-/=?^_`{|}~";
  bool atoms = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
               name.find("  ") == std::string_view::npos;
  for (char c : name) {
    bool word = kAtext.find(c) != std::string_view::npos ||
                static_cast<unsigned char>(c) >= 0x80;
    if (!word && c != ' ') atoms = false;
  }
  if (atoms) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Breaks lines only between addresses. "To:" and a first piece of 40 make 44; a second piece of 40
// would reach 85, so it goes on a new line, whose leading blank marks it as a continuation.
std::string address_header(std::string_view name,
                           const std::vector<std::string>& addresses) {
  std::string out = std::string(name) + ":";
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string piece = addresses[i] + (i + 1 < addresses.size() ? "," : "");
    if (i > 0 && out.size() - line_start + 1 + piece.size() > kFoldAt) {
      out += "\r\n";
      line_start = out.size();
    }
    out += " " + piece;
  }
  return out;
}

// Uses a quoted string if it needs no escapes, else the extended form: é.txt as name gives
// name*=utf-8''%C3%A9.txt. The characters *, ' and % are escaped there because the form gives them
// a meaning.
std::string parameter(std::string_view attribute, std::string_view value) {
  bool plain = printable_ascii(value) &&
               value.find_first_of("\"\\") == std::string_view::npos;
  if (plain) return std::string(attribute) + "=\"" + std::string(value) + "\"";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(attribute) + "*=utf-8''";
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Goes by the last extension alone, in any ASCII case, so logs.tar.GZ gives application/gzip.
std::string content_type_for(const std::filesystem::path& path) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".txt", "text/plain"},        {".log", "text/plain"},
      {".csv", "text/csv"},          {".html", "text/html"},
      {".htm", "text/html"},         {".md", "text/markdown"},
      {".py", "text/x-python"},      {".xml", "application/xml"},
      {".json", "application/json"}, {".yaml", "application/yaml"},
      {".yml", "application/yaml"},  {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".gz", "application/gzip"},
      {".tgz", "application/gzip"},  {".tar", "application/x-tar"},
      {".sh", "application/x-sh"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},
  };
  std::string extension = path.extension().string();
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto found = kTypes.find(extension);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

std::string date_header_value(std::chrono::system_clock::time_point when) {
  // Names written out, so the date never depends on the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // Seconds east of UTC become minutes, and the sign is split off so that the division works on a
  // positive number: -12600 gives -210, printed as -0330.
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                sign, offset / 60, offset % 60);
  return buf;
}

// Each draw gives up to 8 digits, lowest four bits first, so 24 digits take three draws.
std::string random_hex(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  while (out.size() < count) {
    unsigned bits = device();
    for (int i = 0; i < 8 && out.size() < count; ++i, bits >>= 4)
      out += kHex[bits & 15];
  }
  return out;
}

}  // namespace tolvar::utils::mime
