#pragma once
// UTF-8 steps for the brace formatter, which counts widths, precisions and
// indexes in characters as Python does. A byte that is not valid UTF-8
// stands for itself, as Python's surrogateescape would keep it.

#include <cstdio>
#include <string>
#include <string_view>

namespace tolvar::pytext::detail {

inline constexpr char32_t kEscapedByte = 0xDC00;

/// Decodes the character at `text[pos]`, advancing `pos` past it.
inline char32_t next_char(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t extra = (lead >> 5) == 0x6    ? 1
                      : (lead >> 4) == 0xE  ? 2
                      : (lead >> 3) == 0x1E ? 3
                                            : 0;
  if (extra == 0 || pos + extra >= text.size())
    return kEscapedByte + byte(pos++);
  char32_t cp = lead & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return kEscapedByte + byte(pos++);
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return kEscapedByte + byte(pos++);
  }
  pos += extra + 1;
  return cp;
}

inline std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out += next_char(text, pos);
  return out;
}

inline void append(std::string& out, char32_t cp) {
  if (cp >= kEscapedByte + 0x80 && cp <= kEscapedByte + 0xFF) {
    out += static_cast<char>(cp - kEscapedByte);
  } else if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) append(out, cp);
  return out;
}

inline std::size_t length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_char(text, pos);
  return count;
}

/// A character as Python's messages show it ("%c"), with the \x form for
/// what is not printable ASCII.
inline std::string shown_char(char32_t c) {
  if (c > 32 && c < 128) return std::string(1, static_cast<char>(c));
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x%x", static_cast<unsigned>(c));
  return buf;
}

}  // namespace tolvar::pytext::detail
