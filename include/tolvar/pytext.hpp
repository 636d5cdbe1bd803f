#pragma once
// Text forms made by Python, in one place each, for the files, mails and
// reports whose text is fixed.

#include <chrono>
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
/// str(datetime) of the local time: "2024-01-02 15:04:05.250000", without
/// the fraction when it is zero.
TOLVAR_API std::string datetime_str(std::chrono::system_clock::time_point when);
/// str(timedelta): "0:00:01.500000", "1 day, 2:03:04", "-1 day, 23:59:59";
/// the fraction only when it is not zero.
TOLVAR_API std::string timedelta_str(std::chrono::microseconds span);

}  // namespace tolvar::pytext
