#pragma once
// UTF-8 as Python's codec reads it: strictly (no overlong forms, no
// surrogates, nothing past U+10FFFF), with the words of its errors, and
// with surrogateescape where bytes must survive a round trip.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::pytext {

/// Where and why bytes are not UTF-8, as Python's UnicodeDecodeError
/// gives it.
struct TOLVAR_API InvalidUtf8 {
  std::size_t start = 0;    ///< first byte of the sequence that fails
  std::size_t end = 0;      ///< one past the last byte Python blames
  unsigned char byte = 0;   ///< the byte at `start`
  std::string_view reason;  ///< "invalid start byte", ...

  /// "'utf-8' codec can't decode byte 0xff in position 3: invalid start
  /// byte" (or "bytes in position 2-3: ..." when several are blamed).
  std::string message() const;
};

/// The first place where `text` is not UTF-8, or nullopt when all of it is.
TOLVAR_API std::optional<InvalidUtf8> find_invalid_utf8(std::string_view text);

/// One character: its code point and how many bytes it takes.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t size = 0;
  /// A byte that is not UTF-8, kept as U+DC80..U+DCFF (surrogateescape);
  /// strict UTF-8 never holds those code points.
  bool is_escaped() const {
    return code_point >= 0xDC80 && code_point <= 0xDCFF;
  }
};

/// The character that starts at `text[pos]` (`pos < text.size()`); where
/// the bytes there are not UTF-8, the first of them, escaped.
TOLVAR_API Utf8Char utf8_char_at(std::string_view text, std::size_t pos);

/// The characters of `text`, escaped as utf8_char_at escapes them.
TOLVAR_API std::u32string decode_utf8(std::string_view text);

/// Appends the UTF-8 of `code_point`; U+DC80..U+DCFF become the byte they
/// stand for, so encoding what decode_utf8 gave gives the bytes back.
TOLVAR_API void append_utf8(std::string& out, char32_t code_point);
TOLVAR_API std::string encode_utf8(std::u32string_view text);

/// Python's len() of the text: characters, a byte that is not UTF-8
/// counting as one.
TOLVAR_API std::size_t utf8_length(std::string_view text);

/// The byte offset of character number `count` (counted as utf8_length
/// counts), or text.size() when the text is shorter.
TOLVAR_API std::size_t utf8_offset(std::string_view text, std::size_t count);

}  // namespace tolvar::pytext
