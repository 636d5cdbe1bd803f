/*
 * Converts between UTF-8 and code points, and finds and describes the first invalid place in a
 * text. step() does the checking for one character; find_invalid_utf8() reports its failure, while
 * utf8_char_at() turns the failure into an escaped byte and carries on. Decoding, counting and
 * offsets go through utf8_char_at(), so they agree on what one character is. append_utf8() turns
 * escaped bytes back, so decoding and then encoding returns the original bytes, valid or not.
 */
#include "tolvar/pytext/utf8.hpp"

#include <cstdio>

namespace tolvar::pytext {
namespace {

// Added to an invalid byte, giving U+DC80 to U+DCFF. Valid input can't produce these, since step()
// rejects surrogates.
constexpr char32_t kEscapedByte = 0xDC00;

struct Step {
  char32_t code_point = 0;
  std::size_t size = 0;     // 0 when the bytes at the place are not UTF-8
  std::string_view reason;  // then why, in Python's words
  std::size_t blamed = 0;   // and how many bytes Python names
};

// The lead byte fixes the length and the range of the second byte, as in
// Python's decoder, so an overlong form, a surrogate or a value past
// U+10FFFF fails at the byte Python names, for the reason it gives.
Step step(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned char>(text[at]);
  };
  // `pos` must be inside the text; only the bytes after the lead are checked against its end.
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, {}, 0};
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    // Without the tighter bounds E0 80 80 would pass as an overlong NUL, and ED A0 80 as the
    // surrogate U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0, "invalid start byte", 1};
  }
  // Keeps the payload bits of the lead: 5, 4 or 3 for sizes 2, 3 and 4. E2 82 AC starts as 0x2,
  // then becomes 0x82 and 0x20AC.
  char32_t code_point = lead & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) {
    if (pos + k >= text.size())
      return {0, 0, "unexpected end of data", text.size() - pos};
    const unsigned char next = byte(pos + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
      return {0, 0, "invalid continuation byte", 1};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, size, {}, 0};
}

}  // namespace

std::string InvalidUtf8::message() const {
  std::string where;
  // `end` is one past the last byte, so start 3 and end 5 read "3-4".
  if (end > start + 1) {
    where = "bytes in position " + std::to_string(start) + "-" +
            std::to_string(end - 1);
  } else {
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02x", byte);
    where =
        std::string("byte ") + shown + " in position " + std::to_string(start);
  }
  return "'utf-8' codec can't decode " + where + ": " + std::string(reason);
}

std::optional<InvalidUtf8> find_invalid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII bytes skip the call to step(), which would accept them anyway.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Step s = step(text, pos);
    if (s.size == 0) {
      return InvalidUtf8{pos, pos + s.blamed,
                         static_cast<unsigned char>(text[pos]), s.reason};
    }
    pos += s.size;
  }
  return std::nullopt;
}

// A bad byte is taken alone, so callers move on by at least one: a text ending in E2 82 gives
// U+DCE2 and U+DC82.
Utf8Char utf8_char_at(std::string_view text, std::size_t pos) {
  Step s = step(text, pos);
  if (s.size == 0)
    return {kEscapedByte + static_cast<unsigned char>(text[pos]), 1};
  return {s.code_point, s.size};
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point uses up at least one byte, so this is enough room.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char c = utf8_char_at(text, pos);
    out += c.code_point;
    pos += c.size;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Must come before the three-byte case, which would encode the escape as a surrogate instead of
  // restoring its byte.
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

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count)
    pos += utf8_char_at(text, pos).size;
  return count;
}

// The byte offset just past the first `count` characters, or the text's size when it has fewer.
std::size_t utf8_offset(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n)
    pos += utf8_char_at(text, pos).size;
  return pos;
}

}  // namespace tolvar::pytext
