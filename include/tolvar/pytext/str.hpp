#pragma once
// Python's str methods, for texts in which only ASCII characters are
// special to them: the texts are UTF-8, where no byte of a multi-byte
// character is ASCII, so the methods work on bytes.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"

namespace tolvar::pytext {

/// The blanks that str.strip() and int() take away: " \t\n\r\f\v".
inline constexpr std::string_view kWhitespace = " \t\n\r\f\v";

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alnum(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_ascii_space(char c) {
  return kWhitespace.find(c) != std::string_view::npos;
}

/// sep.join(items).
TOLVAR_API std::string join(std::span<const std::string> items,
                            std::string_view sep);
TOLVAR_API std::string join(std::span<const std::string_view> items,
                            std::string_view sep);
/// text.strip(chars): without the leading and trailing bytes in `chars`.
TOLVAR_API std::string_view strip(std::string_view text,
                                  std::string_view chars = kWhitespace);
/// text.isidentifier() over ASCII: a letter or "_", then letters, digits
/// and "_".
TOLVAR_API bool is_identifier(std::string_view text);
/// text.upper() and text.lower() for the ASCII letters; other characters
/// stay as they are.
TOLVAR_API std::string ascii_upper(std::string text);
TOLVAR_API std::string ascii_lower(std::string text);
/// text.splitlines(keepends) at the line boundaries that are ASCII: "\n",
/// "\r", "\r\n", "\v", "\f", "\x1c", "\x1d" and "\x1e".
TOLVAR_API std::vector<std::string> split_lines(std::string_view text,
                                                bool keep_ends = false);
/// The text as a file read in text mode gives it (universal newlines):
/// "\r\n" and a lone "\r" read as "\n".
TOLVAR_API std::string universal_newlines(std::string text);

}  // namespace tolvar::pytext
