#pragma once
// How the brace formatter's messages show a character, as Python's "%c".

#include <cstdio>
#include <string>

namespace tolvar::pytext::detail {

/// The character itself when it is printable ASCII, else its \x form.
inline std::string shown_char(char32_t c) {
  if (c > 32 && c < 128) return std::string(1, static_cast<char>(c));
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x%x", static_cast<unsigned>(c));
  return buf;
}

}  // namespace tolvar::pytext::detail
