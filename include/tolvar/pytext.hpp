#pragma once
// Text forms made by Python, in one place each, for the files, mails and
// reports whose text is fixed.

#include <string>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::pytext {

/// repr(float): shortest text that reads back the same; "1.0", "1e+16",
/// "1e-05", "inf", "-inf", "nan".
TOLVAR_API std::string float_repr(double value);
/// repr(str): single quotes unless the text holds ' and no ", escapes as
/// Python's (\n, \t, \\, \xNN for control bytes).
TOLVAR_API std::string str_repr(std::string_view text);

}  // namespace tolvar::pytext
