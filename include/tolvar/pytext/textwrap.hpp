#pragma once
// Python's textwrap, so texts filled to a width break where Python's tools
// broke them.

#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"

namespace tolvar::pytext {

/// textwrap.wrap(text, width, initial_indent=..., subsequent_indent=...)
/// with its other defaults: tabs expanded to 8 columns, every ASCII blank
/// read as a space, breaks after hyphens and between em-dashes, words
/// longer than a line broken, blanks dropped at the ends of lines. Widths
/// count characters (a character past ASCII counts as a letter). Throws
/// ValueError, as Python does, for a width below 1.
TOLVAR_API std::vector<std::string> wrap(
    std::string_view text, long width, std::string_view initial_indent = {},
    std::string_view subsequent_indent = {});

/// textwrap.fill: the lines of wrap() joined by "\n".
TOLVAR_API std::string fill(std::string_view text, long width,
                            std::string_view initial_indent = {},
                            std::string_view subsequent_indent = {});

}  // namespace tolvar::pytext
