#pragma once
// Running the configured commands of cleaners and of the bring-up: words
// from a clean file, placeholders replaced, run to their end within a
// bound, their output kept in the log.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/value.hpp"

namespace tolvar::log {
class Logger;
}

namespace tolvar::scourby::detail {

/// A non-empty list of words (texts or numbers). Throws ValueError
/// "<what> must be a non-empty list of words".
std::vector<std::string> words_of(const Value& value, const std::string& what);

/// A positive number of seconds, or `fallback` for null. Throws ValueError
/// "<what> must be a positive number of seconds".
std::chrono::milliseconds timeout_of(const Value& value,
                                     const std::string& what,
                                     std::chrono::milliseconds fallback);

using Substitutions = std::vector<std::pair<std::string, std::string>>;

/// Checks that every "{name}" (a name of letters, digits and underscores)
/// in `words` is one of `names` inside a word, or `list_placeholder` as a
/// whole word. Throws ValueError "<what>: unknown placeholder {x} (known:
/// ...)" or "<what>: {images} must be a word of its own".
void check_placeholders(const std::vector<std::string>& words,
                        const std::vector<std::string>& names,
                        std::string_view list_placeholder,
                        const std::string& what);

/// Replaces each "{name}" of `texts` inside every word; a word that is
/// exactly `list_placeholder` becomes the words of `list`.
std::vector<std::string> expand(const std::vector<std::string>& words,
                                const Substitutions& texts,
                                std::string_view list_placeholder = {},
                                const std::vector<std::string>& list = {});

/// Runs `argv` (no shell) to its end, stdout and stderr together into the
/// log, its environment changed by `env_update` (a value sets, nullopt
/// unsets); the words are logged with secret-looking option values masked. `what`
/// names the command in messages ("command of cleaner 1 (command) on device
/// R1"). Throws RuntimeError when it exits non-zero or is killed, TimeoutError
/// after `timeout` (it is stopped then), the fitting OSError when it cannot
/// start.
void run_command(
    const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
    log::Logger& logger, const std::string& what, bool debug,
    const std::map<std::string, std::optional<std::string>>& env_update = {});

}  // namespace tolvar::scourby::detail
