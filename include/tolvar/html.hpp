#pragma once
// Text made safe for HTML pages and links.

#include <string>
#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar::html {

/// As Python's html.escape(text, quote=True): & < > " ' become entities.
TOLVAR_API std::string escape(std::string_view text);
/// RFC 3986: unreserved characters stay, every other byte is %XX, so a
/// value can never add a query parameter or end a link.
TOLVAR_API std::string percent_encode(std::string_view text);

}  // namespace tolvar::html
