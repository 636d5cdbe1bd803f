/*
 * Wraps text to a width counted in characters, following Python's textwrap. The text is decoded to
 * code points, its tabs and blanks are turned into spaces, and it is cut into chunks that together
 * hold every character. wrap() then packs chunks greedily into lines, cuts those too long for a
 * whole line, and encodes each line back to UTF-8. fill() joins the result with newlines.
 */
#include "tolvar/pytext/textwrap.hpp"

#include <algorithm>

#include "tolvar/errors.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar::pytext {
namespace {

using Text = std::u32string;

// The range test must come before the cast: U+0120 cut down to a char would be 0x20, a space.
bool is_space(char32_t c) {
  return c < 0x80 && is_ascii_space(static_cast<char>(c));
}
// \w, with every character past ASCII counted as a letter.
bool is_word(char32_t c) {
  return c >= 0x80 || c == U'_' ||
         (c < 0x80 && is_ascii_alnum(static_cast<char>(c)));
}
bool is_letter(char32_t c) { return is_word(c) && !(c >= U'0' && c <= U'9'); }
bool is_word_punct(char32_t c) {
  return is_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' ||
         c == U'.' || c == U',' || c == U'?';
}
bool is_blank(const Text& s) {
  return std::all_of(s.begin(), s.end(), is_space);
}

// expandtabs() (columns restart after "\n" and "\r"), then every blank a
// space: what wrap() does to a text before it splits it.
Text munged(std::string_view text) {
  Text out;
  std::size_t column = 0;
  for (char32_t c : decode_utf8(text)) {
    if (c == U'\t') {
      // Pads to the next multiple of 8: after "ab" the column is 2, so a tab becomes 6 spaces.
      std::size_t pad = 8 - column % 8;
      out.append(pad, U' ');
      column += pad;
      continue;
    }
    column = c == U'\n' || c == U'\r' ? 0 : column + 1;
    out += is_space(c) ? U' ' : c;
  }
  return out;
}

// The chunks of textwrap's wordsep_re: runs of blanks, em-dashes, and words
// that may break after a hyphen between letters.
std::vector<Text> split_chunks(const Text& t) {
  std::vector<Text> out;
  const std::size_t n = t.size();
  // Reads past the end give NUL, neither letter nor hyphen, so the lookahead below needs no bounds
  // checks of its own.
  auto at = [&](std::size_t i) { return i < n ? t[i] : U'\0'; };
  // True for two or more hyphens at k with a word character after them, as in "end--start", which
  // splits into "end", "--" and "start".
  auto dashes_then_word = [&](std::size_t k) {
    std::size_t q = k;
    while (q < n && t[q] == U'-') ++q;
    return q - k >= 2 && q < n && is_word(t[q]);
  };
  std::size_t p = 0;
  while (p < n) {
    std::size_t end = 0;
    if (is_space(t[p])) {
      end = p;
      while (end < n && is_space(t[end])) ++end;
    } else if (p > 0 && is_word_punct(t[p - 1]) && dashes_then_word(p)) {
      end = p;
      while (t[end] == U'-') ++end;
    } else {
      // Starting at p + 1 makes each chunk at least one character long, so the outer loop moves
      // on.
      for (std::size_t k = p + 1;; ++k) {
        // t[p, k) is the word so far; try to end it at k
        bool hyphen =
            at(k) == U'-' &&
            ((k >= 2 && is_letter(at(k - 2)) && is_letter(at(k - 1))) ||
             (k >= 3 && is_letter(at(k - 3)) && at(k - 2) == U'-' &&
              is_letter(at(k - 1)))) &&
            is_letter(at(k + 1)) &&
            (is_letter(at(k + 2)) ||
             (at(k + 2) == U'-' && is_letter(at(k + 3))));
        // The hyphen stays with the left part: "well-known" gives "well-" and "known". "x-ray"
        // stays whole, as a lone letter before the hyphen is not enough.
        if (hyphen) {
          end = k + 1;
          break;
        }
        if (k >= n || is_space(t[k])) {
          end = k;
          break;
        }
        if (is_word_punct(t[k - 1]) && dashes_then_word(k)) {
          end = k;
          break;
        }
      }
    }
    out.push_back(t.substr(p, end - p));
    p = end;
  }
  return out;
}

}  // namespace

std::vector<std::string> wrap(std::string_view text, long width,
                              std::string_view initial_indent,
                              std::string_view subsequent_indent) {
  if (width <= 0) {
    throw ValueError("invalid width " + std::to_string(width) +
                     " (must be > 0)");
  }
  std::vector<Text> chunks = split_chunks(munged(text));
  // Reversed so that the next chunk is at the back, where taking it off is cheap.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<Text> line;
    long len = 0;
    std::string_view indent =
        lines.empty() ? initial_indent : subsequent_indent;
    // Zero or negative when the indent is as wide as `width` or wider.
    long room = width - static_cast<long>(utf8_length(indent));
    // A blank chunk is dropped at the start of later lines, but the first line keeps its leading
    // blanks.
    if (!lines.empty() && is_blank(chunks.back())) chunks.pop_back();
    while (!chunks.empty()) {
      long l = static_cast<long>(chunks.back().size());
      if (len + l > room) break;
      line.push_back(chunks.back());
      chunks.pop_back();
      len += l;
    }
    // Compared with the whole room, not what is left of it: a chunk that would fit on a line by
    // itself waits for the next one.
    if (!chunks.empty() && static_cast<long>(chunks.back().size()) > room) {
      Text& chunk = chunks.back();
      // At least one character is taken when there is no room at all, or the loop would never end.
      long space_left = room < 1 ? 1 : room - len;
      std::size_t end = static_cast<std::size_t>(space_left);
      if (chunk.size() > end) {
        // Prefers to cut after a hyphen that has something other than hyphens before it:
        // "2024-01-15" with 6 places free is cut to "2024-", leaving "01-15".
        auto hyphen = chunk.substr(0, end).rfind(U'-');
        if (hyphen != Text::npos && hyphen > 0 &&
            chunk.find_first_not_of(U'-') < hyphen)
          end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
    }
    if (!line.empty() && is_blank(line.back())) line.pop_back();
    // Nothing but blanks was taken, so no line is added; wholly blank text gives an empty result.
    if (line.empty()) continue;
    std::string out(indent);
    for (const Text& piece : line) out += encode_utf8(piece);
    lines.push_back(std::move(out));
  }
  return lines;
}

std::string fill(std::string_view text, long width,
                 std::string_view initial_indent,
                 std::string_view subsequent_indent) {
  return join(wrap(text, width, initial_indent, subsequent_indent), "\n");
}

}  // namespace tolvar::pytext
