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
/// 0x1F an integer, ~ null. A syntax error or a tag the safe loader
/// refuses throws ValueError naming `source`, the line and the column.
TOLVAR_API Value load(std::string_view text, std::string_view source = "<string>");
/// Reads a file; OS errors name the path.
TOLVAR_API Value load_file(const std::filesystem::path& path);

/// Writes as yaml.dump(value) does with its defaults: block style, keys
/// sorted, 2-space indent, [] and {} for empties, plain scalars where they
/// read back the same, lines folded at 80 columns.
TOLVAR_API std::string dump(const Value& value);

}  // namespace tolvar::yaml
