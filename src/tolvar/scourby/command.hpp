#pragma once
// Running the configured commands of cleaners and of the bring-up: words
// from a clean file, placeholders replaced, run to their end within a
// bound, their output kept in the log.

#include <chrono>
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

/// Replaces each "{name}" of `texts` inside every word; a word that is
/// exactly `list_placeholder` becomes the words of `list`.
std::vector<std::string> expand(const std::vector<std::string>& words,
                                const Substitutions& texts,
                                std::string_view list_placeholder = {},
                                const std::vector<std::string>& list = {});

/// Runs `argv` (no shell) to its end, stdout and stderr together into the
/// log; the words are logged with secret-looking option values masked. `what`
/// names the command in messages ("command of cleaner 1 (command) on device
/// R1"). Throws RuntimeError when it exits non-zero or is killed, TimeoutError
/// after `timeout` (it is stopped then), the fitting OSError when it cannot
/// start.
void run_command(const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout, log::Logger& logger,
                 const std::string& what, bool debug);

}  // namespace tolvar::scourby::detail
