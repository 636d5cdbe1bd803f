#pragma once
// Secret-looking values (tokens, passwords, keys) never reach a log, a
// mail, a report or another user's view of a command line: they are masked
// here, in one place.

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
/// The words with the values of secret-looking options masked: the word
/// after "--callback-token", and the part after "=" in "--token=x".
TOLVAR_API std::vector<std::string> mask_argv(const std::vector<std::string>& argv);
/// A copy with the values under secret-looking keys masked, recursively.
TOLVAR_API Value mask_value(const Value& value);
/// "KEY=VALUE" environment entry with a secret value masked.
TOLVAR_API std::string mask_env_entry(std::string_view entry);

}  // namespace tolvar::secrets
