/*
 * Joins, trims, re-cases and line-splits byte strings, looking at ASCII characters alone, so the
 * bytes of multi-byte UTF-8 characters pass through untouched. The functions keep no state and
 * don't depend on one another. Those returning strings build new ones, while strip() hands back a
 * view into its argument.
 */
#include "tolvar/pytext/str.hpp"

#include <algorithm>

namespace tolvar::pytext {

namespace {

template <class Text>
std::string joined(std::span<const Text> items, std::string_view sep) {
  std::string out;
  // The separator goes before each item but the first, so empty items still count: "a", "", "b"
  // with "," give "a,,b".
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

std::string join(std::span<const std::string> items, std::string_view sep) {
  return joined(items, sep);
}

std::string join(std::span<const std::string_view> items,
                 std::string_view sep) {
  return joined(items, sep);
}

// The result points into `text` and must not outlive it; text made up wholly of `chars` gives an
// empty view.
std::string_view strip(std::string_view text, std::string_view chars) {
  std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

bool is_identifier(std::string_view text) {
  auto is_word = [](char c) { return is_ascii_alnum(c) || c == '_'; };
  return !text.empty() && !is_ascii_digit(text.front()) &&
         std::all_of(text.begin(), text.end(), is_word);
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::vector<std::string> split_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool is_break = c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                    c == '\x1c' || c == '\x1d' || c == '\x1e';
    if (!is_break) {
      ++i;
      continue;
    }
    // "\r\n" is one break, so "a\r\nb" gives two lines, not three.
    std::size_t end = i + 1;
    if (c == '\r' && end < text.size() && text[end] == '\n') ++end;
    out.emplace_back(text.substr(start, (keep_ends ? end : i) - start));
    start = i = end;
  }
  // Text after the last break is a line, but a final break adds no empty one: "a\n" gives just
  // "a".
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

std::string universal_newlines(std::string text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    // Skips the "\n" of a "\r\n" pair, already written as one newline.
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

}  // namespace tolvar::pytext
