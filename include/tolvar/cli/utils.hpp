#pragma once
// Mappings given on the command line (for example the values of a -meta
// option), in whatever form is handiest to type.

#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {

/// Reads each text as the first of these forms that fits: a JSON object;
/// base64 of a JSON object; an http:// or https:// URL whose body is a JSON
/// or YAML mapping (TLS verified, 10 s to connect, 30 s in all, at most
/// 1 MiB); the path of an existing JSON or YAML file holding a mapping; one
/// key=value pair (split at the first '=', the value kept as text). The
/// mappings are merged in order: later keys win, nested mappings merge.
/// A text of no such form, or whose content is not a mapping, throws
/// ValueError naming it; a URL that cannot be fetched throws
/// ConnectionError, one answering other than 2xx ValueError.
TOLVAR_API Dict load_dict_from_cli(const std::vector<std::string>& texts);

}  // namespace tolvar::cli
