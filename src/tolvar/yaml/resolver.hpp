#pragma once
// YAML 1.1 typing of plain scalars, as Python's YAML resolver does it, and
// the safe loader's conversions of scalar texts. Shared by the reader (what
// does this plain scalar mean?) and the writer (may this text go out
// unquoted?).

#include <cstdint>
#include <string_view>

#include "tolvar/errors.hpp"

namespace tolvar::yaml::detail {

/// The implicit tags of the resolver. `value` (a lone "=") and `yaml`
/// ("!", "&", "*") exist in the resolver table, so texts resolving to them
/// are quoted by the writer and refused by the reader, as Python does.
enum class ImplicitTag { str, null, boolean, integer, floating, timestamp, merge, value, yaml };

/// The tag that a plain scalar with this text resolves to.
ImplicitTag resolve_plain(std::string_view text);

/// The conversions of the safe loader's constructors. They throw ValueError
/// (construct_int pytext::IntegerOutOfRange for a value past int64) with
/// the problem only; the reader adds the place.
bool construct_bool(std::string_view text);
std::int64_t construct_int(std::string_view text);
double construct_float(std::string_view text);

}  // namespace tolvar::yaml::detail
