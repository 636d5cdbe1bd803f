/*
 * Checks a finished section tree from outside the parser and prints it as compact text. check_tree
 * walks the tree recursively, holds the children to the byte range and time span of their parent,
 * tests the strings with is_clean_utf8 and returns the first fault as a message. render_tree gives
 * trees a form that can be compared as strings. Nothing is kept between calls.
 */
#pragma once
// Properties every parse must have, whatever the input: shared by the
// randomized test and the libFuzzer target.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tolvar/harness/tap.hpp"

namespace tolvar::harness::testing {

inline bool is_clean_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // The length test keeps the loop below from reading past the view when a sequence is cut off
    // at its end.
    if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

/// id:Type:verdict(reason)@begin+size{children}, siblings separated by
/// ' '; slices only `with_slices`.
inline std::string render_tree(const std::vector<Section>& sections,
                               bool with_slices) {
  std::string out;
  for (const Section& s : sections) {
    if (!out.empty()) out += ' ';
    out += s.id + ":" + std::string(to_text(s.type)) + ":" +
           std::string(to_text(s.verdict));
    if (!s.reason.empty()) out += "(" + s.reason + ")";
    if (with_slices) {
      out += "@" + std::to_string(s.begin) + "+" + std::to_string(s.size);
    }
    if (!s.children.empty()) {
      out += "{" + render_tree(s.children, with_slices) + "}";
    }
  }
  return out;
}

/// Empty when the tree is sound, else what is wrong. `begin`/`end` bound
/// the log the script's output was fed into; `t0`/`t1` the clock.
inline std::string check_tree(const std::vector<Section>& sections,
                              std::uint64_t begin, std::uint64_t end, double t0,
                              double t1, int depth = 0) {
  std::unordered_set<std::string> ids;
  std::uint64_t expected_begin = begin;
  for (const Section& s : sections) {
    std::string where =
        "section '" + s.id + "' at depth " + std::to_string(depth) + ": ";
    if (s.id.empty()) return where + "empty id";
    if (!is_clean_utf8(s.id) || !is_clean_utf8(s.reason)) {
      return where + "text not clean UTF-8";
    }
    if (!ids.insert(s.id).second) return where + "duplicate id";
    // Both sides true or both false is the fault: test_section is barred at depth 0 and required
    // below it.
    if ((depth == 0) == (s.type == SectionType::test_section)) {
      return where + "type " + std::string(to_text(s.type));
    }
    if (s.begin != expected_begin) {
      return where + "begins at " + std::to_string(s.begin) + ", expected " +
             std::to_string(expected_begin);
    }
    // s.begin equals expected_begin here, which does not pass `end` as long as the caller's
    // `begin` does not, so the subtraction cannot wrap; s.begin + s.size could.
    if (s.size > end - s.begin) return where + "slice past the end";
    // Written as a negated conjunction so that a NaN time fails as well.
    if (!(t0 <= s.start_time && s.start_time <= s.end_time &&
          s.end_time <= t1)) {
      return where + "times out of order";
    }
    std::uint64_t slice_end = s.begin + s.size;
    if (!s.children.empty()) {
      // Children must follow each other without gaps from the parent's first byte, but may stop
      // short of its end, where the parent's own closing line lies.
      std::string inner = check_tree(s.children, s.begin, slice_end,
                                     s.start_time, s.end_time, depth + 1);
      if (!inner.empty()) return inner;
    }
    expected_begin = slice_end;
  }
  return {};
}

}  // namespace tolvar::harness::testing
