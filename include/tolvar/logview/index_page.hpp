#pragma once
// The viewer's index page: the job log, the task logs and the result
// files of a run, each a link.

#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/logview/listing.hpp"

namespace tolvar::logview {

/// A whole HTML document. Names are escaped as text and percent-encoded
/// in links; `refresh` makes the page reload itself every few seconds
/// (for a run still going on).
TOLVAR_API std::string render_index(std::string_view title,
                                    const Listing& listing, bool refresh);

/// HTML text escaping of & < > " '.
TOLVAR_API std::string html_escape(std::string_view text);
/// Percent-encoding of every byte but A-Z a-z 0-9 - . _ ~ (a relative link
/// to one file name).
TOLVAR_API std::string url_encode(std::string_view name);

}  // namespace tolvar::logview
