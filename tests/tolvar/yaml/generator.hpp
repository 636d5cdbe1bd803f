/*
 * Makes random input for both directions of the YAML code: document() builds a Value tree for the
 * writer, and yaml_document() builds a text for the reader. One random engine feeds all choices,
 * so an added draw or a longer pool changes everything generated after it for the same seed. The
 * text builders call one another from block collections down to flow nodes and scalars, with depth
 * and indent limits that end the recursion. They share two lists of anchors, through which a later
 * node can refer to an earlier or an enclosing one. Some texts are invalid on purpose, so that
 * refusals are compared too.
 */
#pragma once
// Random values and YAML texts for the comparisons with Python's YAML
// package in yaml_test.cpp. Deterministic for a seed (with one standard
// library), aimed at what writers must quote and readers must type.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tolvar/value.hpp"

namespace tolvar::yaml::generated {

// Texts that a writer must quote or a reader must type: they look like
// other kinds, or start or hold indicators.
inline const std::vector<std::string> kLookalikes = {
    "yes", "No", "ON", "off", "True", "FALSE", "y", "n", "1.0", "9.10", "1e3", "1.0e+3",
    "1.0E-3", "0x1F", "0x_1f", "017", "09", "0o17", "0b101", "1_000", "1:30", "1:30.5",
    "190:20:30.15", "-.inf", ".Inf", "+.INF", ".NaN", ".nan", "nan", "inf", "~", "null",
    "Null", "NULL", "", "2001-12-14", "2001-12-14t21:59:43.10-05:00",
    "2001-12-14 21:59:43.10 -5", "2001-1-4 1:59:43", "<<", "=", "-", "- a", "-a", "a: b",
    "a:b", "key:", ":x", "#c", "a #b", "a#b", "?", "? x", "?x", "---", "...", "--- a",
    "...x", "%x", "@x", "`x", "!x", "&x", "*x", "|", ">", "[a]", "{a}", "a,b", "a]", "+1",
    "-0", "0", "0.", "._5", ".5", "1__0", "-1_0.5", "12:60", "Yes please", "1 2", "'a'",
    "\"a\"", "a'b", "a\"b", "\\", "a\\nb", "true_"};

// Multi-byte characters are whole entries, so joined pieces stay valid UTF-8, which dump() insists
// on. The NUL is built with a count because a plain "\0" literal would convert to an empty string.
inline const std::vector<std::string> kPieces = {
    " ", "  ", ":", ": ", "#", " #", "'", "\"", "-", "- ", "?", "&", "*", "!", "|", ">",
    "%", "@", "`", "\t", "\n", "\n\n", "\r", "\r\n", ",", "[", "]", "{", "}", "\\", "~",
    "=", "<<", "---", "...", "a", "b", "z", "Q", "0", "7", ".", "\xC3\xA9", "\xE2\x82\xAC",
    "\xF0\x9F\x98\x80", "\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xEF\xBB\xBF",
    "\xF4\x8F\xBF\xBF", "\x01", "\x1B", "\x7F", std::string(1, '\0')};

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Gives a number from 0 to n - 1. n must be at least 1: for 0 the subtraction would wrap to the
  // largest size.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // The draw runs from 0 to 99, so 0 percent is never true and 100 percent always is.
  bool chance(std::size_t percent) { return below(100) < percent; }
  // Returns a reference into the pool, which must not be empty and must outlive the use of the
  // result.
  template <class T>
  const T& pick(const std::vector<T>& pool) {
    return pool[below(pool.size())];
  }

  // Mostly 1 to 9 letters. In 3 of 100 words the limit is 90, which can pass the writer's line
  // width of 80 with no space to fold at.
  std::string word() {
    std::string w;
    std::size_t n = 1 + below(chance(3) ? 90 : 9);
    for (std::size_t i = 0; i < n; ++i) w += static_cast<char>('a' + below(26));
    return w;
  }

  // Up to 30 parts give lines long enough to fold. Double spaces and stray indicators between the
  // words try the places where a writer must take care with folding and quoting.
  std::string sentence() {
    std::string s;
    std::size_t n = 1 + below(30);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += chance(10) ? "  " : " ";
      s += chance(8) ? pick(kPieces) : word();
    }
    return s;
  }

  // Six shapes with equal chances: a lookalike, a run of indicators, a sentence, a word joined to
  // an indicator, several lines, and a single word.
  std::string text() {
    switch (below(6)) {
      case 0: return pick(kLookalikes);
      case 1: {
        std::string s;
        // The count is drawn once, in the loop's first part. It may be 0, which gives an empty
        // text.
        for (std::size_t n = below(12); n > 0; --n) s += pick(kPieces);
        return s;
      }
      case 2: {
        std::string s = sentence();
        // Spaces at either end cannot be kept by a plain scalar, so these texts make the writer
        // quote.
        if (chance(15)) s = " " + s;
        if (chance(15)) s += " ";
        return s;
      }
      case 3: return word() + pick(kPieces) + (chance(50) ? word() : pick(kLookalikes));
      case 4: {
        std::string s;
        for (std::size_t n = 1 + below(4); n > 0; --n) {
          // The test for empty keeps the separator between lines. Two line breaks in a row leave
          // an empty line inside the text.
          if (!s.empty()) s += chance(25) ? "\n\n" : "\n";
          if (chance(15)) s += " ";
          s += sentence();
        }
        if (chance(20)) s += "\n";
        return s;
      }
      default: return word();
    }
  }

  // Half the numbers come from the pool, which is the one source of infinities and NaN. The rest
  // are random bit patterns, which cover the whole range of exponents. A pattern with all exponent
  // bits set is infinite or NaN and is drawn again; that is one pattern in 2048, so the loop ends
  // quickly.
  double number() {
    static const std::vector<double> kFloats = {0.0, -0.0, 1.0, -1.5, 0.1, 100.0, 1e16, 1e-5,
                                                1e22, 1e300, 5e-324, 123456789.125, 1e15,
                                                kInf, -kInf, kNaN, 2.5e-7, 3.0e100};
    if (chance(50)) return pick(kFloats);
    for (;;) {
      double d = std::bit_cast<double>(static_cast<std::uint64_t>(rng_()));
      if (std::isfinite(d)) return d;
    }
  }

  // Random bits alone would nearly always give huge numbers. The shift by 0 to 62 places spreads
  // the sizes and keeps the sign: a shift by 62 leaves a number from -2 to 1.
  std::int64_t integer() {
    static const std::vector<std::int64_t> kInts = {0,  1,  -1, 7, 42, 1000, 86400, -86400,
                                                    std::numeric_limits<std::int64_t>::max(),
                                                    std::numeric_limits<std::int64_t>::min()};
    if (chance(50)) return pick(kInts);
    return static_cast<std::int64_t>(rng_()) >> below(63);
  }

  // Out of ten draws, one is null, one a boolean, two integers, two floats and four texts.
  Value scalar() {
    switch (below(10)) {
      case 0: return Value();
      case 1: return Value(chance(50));
      case 2:
      case 3: return Value(integer());
      case 4:
      case 5: return Value(number());
      default: return Value(text());
    }
  }

  // Mode 0 gives text keys. Mode 1 gives integers, booleans and floats, which Python can sort
  // among themselves. Mode 2 adds null and text, so that sorting may fail there.
  Value key(int mode) {
    if (mode == 0) return Value(text());
    int kind = static_cast<int>(below(mode == 1 ? 3 : 5));
    switch (kind) {
      case 0: return Value(integer());
      case 1: return Value(chance(50));
      case 2: {
        double d = number();
        return Value(std::isnan(d) ? 0.5 : d);  // NaN keys order by accident in Python
      }
      case 3: return Value();
      default: return Value(text());
    }
  }

  // From depth 4 on the result is a scalar, which bounds the tree. The inner below(1) can give
  // nothing but 0, so 15 in 100 containers are sure to be empty; the others get 0 to 5 members.
  Value value(int depth) {
    if (depth >= 4 || chance(40)) return scalar();
    std::size_t n = below(chance(15) ? 1 : 6);
    if (chance(40)) {
      List items;
      for (std::size_t i = 0; i < n; ++i) items.push_back(value(depth + 1));
      return Value(std::move(items));
    }
    // Mostly text keys; sometimes numbers (sorted); sometimes a mixture,
    // which Python leaves in insertion order.
    int mode = chance(80) ? 0 : chance(60) ? 1 : 2;
    Dict d;
    // Equal keys share an entry, so the dict may end up with fewer than n.
    for (std::size_t i = 0; i < n; ++i) d.set(key(mode), value(depth + 1));
    return Value(std::move(d));
  }

  // Starting at depth 0 allows four levels of containers and starting at depth 1 allows three.
  // Either way value() may still return a scalar.
  Value document() {
    if (chance(10)) return scalar();
    return value(chance(70) ? 1 : 0);
  }

  // ---- YAML texts, for the reader ----

  std::string yaml_document() {
    // Aliases must point into their own document, so the usable anchors of the one before are
    // dropped.
    anchors_.clear();
    std::string text;
    if (chance(15)) text += "---\n";
    if (chance(10)) text += "# a comment\n";
    switch (below(3)) {
      case 0: text += block_mapping(0); break;
      case 1: text += block_sequence(0); break;
      default: text += maybe_anchor("x") + flow_node(0) + "\n"; break;
    }
    if (chance(5)) text += "...\n";
    // A second document in the stream is something load() refuses, and Python must refuse it as
    // well.
    if (chance(2)) text += "---\nsecond\n";
    return text;
  }

 private:
  static const std::vector<std::string>& plain_scalars() {
    // Safe in flow and block context alike.
    static const std::vector<std::string> kPlain = {
        "yes", "No", "TRUE", "off", "On", "y", "n", "0x1F", "0x_1f", "017", "08", "0b1_0",
        "1_000", "-1_000", "+12", "1:30", "-1:30:00", "190:20:30.15", "9.10", "1.", "-.5",
        ".5", "1e3", "1.0e+3", "1.0E-3", "6.8523015e+5", "685.230_15e+03", ".inf", "-.Inf",
        "+.INF", ".NaN", "~", "null", "Null", "NULL", "2001-12-14",
        "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "1.2.3", "abc", "a b",
        "x=y", "a:b", "-a", "hello world", "0o17", "0.0", "-0", "00", "0_", "12:60", "1:2",
        "1:02:03", "1__1", "9223372036854775807", "-9223372036854775808", "Yes.", "3.14",
        "1e", "0x", "0b", "caf\xC3\xA9", "\xE2\x82\xAC 5", "a'b", "a\"b", "a\\b", "~x",
        "@"};
    return kPlain;
  }

  std::string quoted_scalar() {
    static const std::vector<std::string> kQuoted = {
        "'it''s'", "\"tab\\there\"", "\"\\u00e9\\U0001F600\"", "\"multi\\nline\"", "''",
        "\"\"", "'yes'", "\"12\"", "'a\n  b'", "\"a\\\n  b\"", "'  spaced  '", "\"\\x41\\0\"",
        "'#not a comment'", "\"null\""};
    return pick(kQuoted);
  }

  // Mixes tags that suit their content with ones that do not, such as !!int abc or !!str [1], so
  // both the conversions and the refusals are met.
  std::string tagged_scalar() {
    static const std::vector<std::string> kTagged = {
        "!!str 12", "!!int '0x1F'", "!!int \"0o17\"", "!!int 1:30", "!!float 1",
        "!!float '1e3'", "!!float -.inf", "!!bool 'on'", "!!bool FALSE", "!!null x",
        "!!null ''", "! 12", "! '12'", "! yes", "!<tag:yaml.org,2002:int> 7", "!!int abc",
        "!foo bar", "!!str [1]", "!!seq [1, 2]", "!!map {a: 1}", "!!int '-0b11'",
        "!!float '1_0.5'"};
    return pick(kTagged);
  }

  // Six in ten are plain, two quoted and two tagged.
  std::string scalar_text() {
    std::size_t r = below(10);
    if (r < 6) return pick(plain_scalars());
    if (r < 8) return quoted_scalar();
    return tagged_scalar();
  }

  // Returns either nothing or "&name " with a trailing space, ready to stand before a node. The
  // number counts usable and pending anchors together, so moving one between the lists frees no
  // name: with two usable and one pending the next is a3. kind is the caller's label for the node
  // and is what alias() filters by.
  std::string maybe_anchor(const std::string& kind) {
    if (!chance(15)) return "";
    std::string name = "a" + std::to_string(anchors_.size() + pending_.size());
    pending_.push_back({name, kind});
    return "&" + name + " ";
  }

  // Anchors become usable when any node completes, so an alias may point
  // at an enclosing node: that makes mappings merging themselves (which
  // Python reads) and cycles (which both refuse).
  void close_anchors() {
    for (auto& p : pending_) anchors_.push_back(p);
    pending_.clear();
  }

  // Returns an empty string when no usable anchor fits, which callers must check before they write
  // it. An empty kind accepts all anchors.
  std::string alias(const std::string& kind = "") {
    std::vector<std::string> names;
    for (const auto& [name, k] : anchors_)
      if (kind.empty() || k == kind) names.push_back(name);
    return names.empty() ? std::string() : "*" + pick(names);
  }

  // Of ten draws four give a scalar, one an alias, two a sequence and three a mapping. Past depth
  // 3 it is a scalar in any case, which ends the recursion.
  std::string flow_node(int depth) {
    std::size_t r = below(10);
    if (depth > 3 || r < 4) {
      std::string s = scalar_text();
      close_anchors();
      return s;
    }
    // With no anchor to name yet, control falls through and a sequence is written, since 4 is also
    // below 7.
    if (r == 4) {
      std::string a = alias();
      if (!a.empty()) return a;
    }
    std::string out;
    if (r < 7) {
      out = "[";
      for (std::size_t n = below(4), i = 0; i < n; ++i) {
        if (i) out += ", ";
        out += maybe_anchor("scalar") + flow_node(depth + 1);
      }
      out += "]";
    } else {
      out = "{";
      std::size_t n = below(4);
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        // Writes a merge key. Without an anchor labelled as a mapping it merges a literal mapping;
        // otherwise it merges the alias, alone or in a list with a second mapping.
        if (chance(15)) {
          std::string a = alias("map");
          out += "<<: " + (a.empty() ? std::string("{m: 1}") : chance(70) ? a : "[" + a + ", {m: 2}]");
        } else {
          // A list as a key is refused by the reader, so a few of these are put in on purpose.
          out += (chance(5) ? std::string("[k]") : scalar_text()) + ": " + flow_node(depth + 1);
        }
      }
      out += "}";
    }
    close_anchors();
    return out;
  }

  // Returns what follows a ":" or "-" up to and including the final line break. It begins with a
  // space for content on the same line or with a line break for a nested block, so the caller adds
  // neither.
  std::string block_value(int indent) {
    std::size_t r = below(10);
    std::string pad(static_cast<std::size_t>(indent), ' ');
    if (indent > 6 || r < 4) {
      std::string s = " " + maybe_anchor("scalar") + scalar_text();
      close_anchors();
      // The spaces before # matter: without them it would belong to a plain scalar instead of
      // starting a comment.
      return s + (chance(10) ? "  # note" : "") + "\n";
    }
    if (r == 4) {
      std::string a = alias();
      if (!a.empty()) return " " + a + "\n";
      return "\n";  // an empty value: null
    }
    // Starting at depth 2 leaves room for two levels of flow collections inside a block.
    if (r == 5) return " " + flow_node(2) + "\n";
    if (r < 8) {
      // The anchor is drawn in its own statement, before the body. A node that completes inside
      // the body then makes it usable there, which is how a mapping can come to merge itself.
      std::string anchor = maybe_anchor("map");
      return (anchor.empty() ? "" : " " + anchor) + "\n" + block_mapping(indent + 2);
    }
    // A sequence may stand at the same indent as the key that holds it, or two columns deeper;
    // YAML reads both.
    std::string anchor = maybe_anchor("seq");
    return (anchor.empty() ? "" : " " + anchor) + "\n" +
           block_sequence(chance(50) ? indent : indent + 2);
  }

  // Writes at least one entry, and each begins with the full indent. block_sequence() relies on
  // both when it cuts the first indent off.
  std::string block_mapping(int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out;
    std::size_t n = 1 + below(4);
    for (std::size_t i = 0; i < n; ++i) {
      // The merge is written only when a mapping anchor is usable; otherwise this entry becomes an
      // ordinary key. Keys are drawn independently, so duplicates can occur.
      std::string merge = chance(12) ? alias("map") : "";
      if (!merge.empty()) {
        out += pad + "<<: " + (chance(70) ? merge : "[" + merge + ", {m: 3}]") + "\n";
        continue;
      }
      out += pad + (chance(85) ? pick(plain_scalars()) : quoted_scalar()) + ":" +
             block_value(indent);
    }
    close_anchors();
    return out;
  }

  std::string block_sequence(int indent) {
    std::string pad(static_cast<std::size_t>(indent), ' ');
    std::string out;
    std::size_t n = 1 + below(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (indent < 6 && chance(25)) {
        // "- key: value" with the mapping's further keys under the first.
        std::string nested = block_mapping(indent + 2);
        // The dash and its space take the place of the first line's indent. At indent 0 the nested
        // text "  k: 1\n  j: 2\n" loses two characters and becomes "- k: 1\n  j: 2\n", with both
        // keys in the same column.
        out += pad + "- " + nested.substr(static_cast<std::size_t>(indent) + 2);
      } else {
        // Passing indent + 2 keeps a nested sequence to the right of this dash even when
        // block_value() picks the same indent.
        out += pad + "-" + block_value(indent + 2);
      }
    }
    close_anchors();
    return out;
  }

  std::mt19937_64 rng_;
  std::vector<std::pair<std::string, std::string>> anchors_;  // name, kind
  // Anchors already written into the text but not yet open to aliases; close_anchors() moves them
  // over.
  std::vector<std::pair<std::string, std::string>> pending_;
};

}  // namespace tolvar::yaml::generated
