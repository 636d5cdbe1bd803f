#pragma once
// Secret-looking values (tokens, passwords, keys) never reach a log, a
// mail, a report or another user's view of a command line: they are masked
// here, in one place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::secrets {

inline constexpr std::string_view kMask = "********";

/// Whether a name (option, variable, key) looks like it holds a secret:
/// it contains "password", "passwd", "secret", "token", "apikey",
/// "api_key", "credential" or "private_key" (case-insensitive).
TOLVAR_API bool is_secret_name(std::string_view name);
/// `url` with the password of its user information (a user name alone,
/// often a token, as a whole) and the values of secret-looking query
/// parameters masked.
TOLVAR_API std::string mask_url(std::string_view url);
/// A text with every URL in it masked as mask_url does; a whole text
/// "name=value" ("--name=value") with a secret-looking name has its value
/// masked, and one that is a JSON object its secrets, as mask_value does.
TOLVAR_API std::string mask_text(std::string_view text);
/// The words with the values of secret-looking options masked: the word
/// after "--callback-token", and the part after "=" in "--token=x"; every
/// word as mask_text masks it ("password=x", URLs, a JSON "--meta" value).
TOLVAR_API std::vector<std::string> mask_argv(const std::vector<std::string>& argv);
/// A copy with the values under secret-looking keys masked, recursively,
/// and every text as mask_text masks it.
TOLVAR_API Value mask_value(const Value& value);
/// "KEY=VALUE" environment entry with a secret value masked.
TOLVAR_API std::string mask_env_entry(std::string_view entry);

}  // namespace tolvar::secrets
