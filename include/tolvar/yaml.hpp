#pragma once
// YAML as Python's YAML package reads it with its safe loader (YAML 1.1
// typing) and writes it with its default dump settings, on libyaml.

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::yaml {

/// Reads one document (an empty text reads as null). Scalars are typed as
/// the safe loader types them: True/yes/on are booleans, 9.10 a float,
/// 0x1F an integer, ~ null; anchors, aliases and merge keys (<<) work, and
/// a repeated key keeps its first place with the last value.
/// Where a Value cannot hold what Python would return: timestamps, plain
/// or tagged !!timestamp, stay their text (no date type); integers beyond
/// 64 bits (a long serial number) stay their text; !!binary is refused
/// with its own message, and !!set, !!omap, !!pairs like unknown tags;
/// aliases that make a cycle are refused. A document that expands through
/// aliases to more values than a file of its size could hold is refused.
/// Any refusal, syntax error or second document throws ValueError
/// "source:line:column: problem" (1-based).
TOLVAR_API Value load(std::string_view text, std::string_view source = "<string>");
/// Reads a file, as os::fs::read_input reads it (a regular file of at most
/// 64 MiB); errors name the path as the source. OS errors throw the
/// OSError kind that fits.
TOLVAR_API Value load_file(const std::filesystem::path& path);

/// Writes as yaml.dump(value) does with its defaults: block style, keys
/// sorted, 2-space indent, [] and {} for empties, plain scalars where they
/// read back the same, lines folded at 80 columns, non-ASCII escaped.
/// Keys are sorted when they compare in Python (all texts, or all numbers
/// and booleans); otherwise, as there, they keep their order.
/// Throws UnicodeDecodeError for text that is not UTF-8, TypeError for a
/// list or mapping as a key and for objects.
TOLVAR_API std::string dump(const Value& value);

}  // namespace tolvar::yaml
