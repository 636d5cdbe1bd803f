#pragma once
// Text shapes for log files.

#include <cstddef>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::log::utils {

/// A section heading for logs: each line of `text` centred between '|'
/// borders, with a '+---...---+' rule above and below. The box is `width`
/// characters wide, or wider to hold the longest line with one space on
/// each side; characters are counted as UTF-8 code points. No final line
/// end.
///
///   +------...------+
///   |     text      |
///   +------...------+
TOLVAR_API std::string banner(std::string_view text, std::size_t width = 80);

}  // namespace tolvar::log::utils
