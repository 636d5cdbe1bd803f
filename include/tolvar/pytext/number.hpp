#pragma once
// Python's int() and float() of a text, for every number the runner reads
// from a command line, a YAML file or a result file.

#include <cstdint>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/errors.hpp"

namespace tolvar::pytext {

/// A text that int() reads, whose value does not fit in 64 bits. Python's
/// int has no such limit, so it is a ValueError by kind.
class TOLVAR_API IntegerOutOfRange : public ValueError {
 public:
  using ValueError::ValueError;
};

/// Python's int(text, base), base 2 to 36: blanks around (kWhitespace), a
/// sign, the base's own prefix ("0b", "0o", "0x") where it has one, digits
/// with single "_" between them. Throws ValueError with Python's message
/// ("invalid literal for int() with base 10: 'x'"), and IntegerOutOfRange
/// ("integer out of 64-bit range: '...'") for a value past int64.
TOLVAR_API std::int64_t parse_int(std::string_view text, int base = 10);

/// Python's float(text): blanks around, a sign, decimal digits with single
/// "_" between them, a point, an exponent; "inf", "infinity" and "nan" in
/// any case. Rounds to the nearest double as Python does: past the largest
/// double to an infinity, below the smallest to zero. Throws ValueError
/// with Python's message ("could not convert string to float: 'x'").
TOLVAR_API double parse_float(std::string_view text);

}  // namespace tolvar::pytext
