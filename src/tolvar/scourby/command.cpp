/*
 * Turns the raw values of a clean file into a runnable command, then runs it. words_of(),
 * timeout_of() and check_placeholders() validate when a definition is read and throw ValueError,
 * with the caller's `what` leading the message. expand() fills in the words for one device, and
 * run_command() executes the result, logs its output and turns a bad ending into an exception. The
 * functions share no state, so expand() relies on the caller having checked the placeholders
 * first.
 */
#include "tolvar/scourby/command.hpp"

#include <algorithm>
#include <cmath>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/secrets.hpp"

namespace tolvar::scourby::detail {

std::vector<std::string> words_of(const Value& value, const std::string& what) {
  std::vector<std::string> words;
  if (value.is_list()) {
    for (const Value& word : value.as_list()) {
      // One unusable word empties the whole result, so a mixed list ends in the same error as an
      // empty list or a value that is no list.
      if (!word.is_text() && !word.is_number()) {
        words.clear();
        break;
      }
      words.push_back(word.str());
    }
  }
  if (words.empty())
    throw ValueError(what + " must be a non-empty list of words");
  return words;
}

std::chrono::milliseconds timeout_of(const Value& value,
                                     const std::string& what,
                                     std::chrono::milliseconds fallback) {
  if (value.is_null()) return fallback;
  // The test is written as !(x > 0) because NaN compares false with everything and is refused this
  // way too; infinity needs the check of its own.
  if (!value.is_number() || !(value.as_float() > 0) ||
      !std::isfinite(value.as_float())) {
    throw ValueError(what + " must be a positive number of seconds");
  }
  // Rounding up keeps a tiny bound from becoming zero: 0.0001 s is 0.1 ms and gives 1 ms, while
  // 1.5 s gives exactly 1500 ms.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(value.as_float() * 1000)));
}

void check_placeholders(const std::vector<std::string>& words,
                        const std::vector<std::string>& names,
                        std::string_view list_placeholder,
                        const std::string& what) {
  for (const std::string& word : words) {
    if (word == list_placeholder) continue;
    // The search resumes just after the opening brace, not after the closing one, so a nested
    // placeholder is still found: in "{a{device}" the first try yields "a{device", which is no
    // identifier, and the second yields "device".
    for (std::size_t open = word.find('{'); open != std::string::npos;
         open = word.find('{', open + 1)) {
      const std::size_t close = word.find('}', open + 1);
      if (close == std::string::npos) break;
      const std::string_view name(word.data() + open + 1, close - open - 1);
      // "{print $1}" and the like are no placeholder.
      if (!pytext::is_identifier(name)) continue;
      const std::string placeholder = "{" + std::string(name) + "}";
      if (placeholder == list_placeholder)
        throw ValueError(what + ": " + placeholder + " must be a word of its own");
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      std::vector<std::string> all = names;
      // The list placeholder loses its braces here ("{images}" gives "images") so that it sorts
      // among the bare names; the braces are put back on all of them afterwards.
      if (!list_placeholder.empty())
        all.emplace_back(list_placeholder.substr(1, list_placeholder.size() - 2));
      std::sort(all.begin(), all.end());
      for (std::string& n : all) n = "{" + n + "}";
      throw ValueError(what + ": unknown placeholder " + placeholder +
                       " (known: " + pytext::join(all, ", ") + ")");
    }
  }
}

std::vector<std::string> expand(const std::vector<std::string>& words,
                                const Substitutions& texts,
                                std::string_view list_placeholder,
                                const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    // The default list placeholder is empty and would equal an empty word; without the first test
    // that word would be dropped from the command.
    if (!list_placeholder.empty() && word == list_placeholder) {
      out.insert(out.end(), list.begin(), list.end());
      continue;
    }
    std::string expanded = word;
    for (const auto& [name, text] : texts) {
      const std::string placeholder = "{" + name + "}";
      // Left to right, never rescanning inserted text: a device named
      // "{os}" stays as it is.
      for (std::size_t at = 0;
           (at = expanded.find(placeholder, at)) != std::string::npos;
           at += text.size()) {
        expanded.replace(at, placeholder.size(), text);
      }
    }
    out.push_back(std::move(expanded));
  }
  return out;
}

void run_command(
    const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
    log::Logger& logger, const std::string& what, bool debug,
    const std::map<std::string, std::optional<std::string>>& env_update) {
  List shown;
  // Masking is for the log line alone; the process gets the unmasked argv.
  for (const std::string& word : secrets::mask_argv(argv))
    shown.emplace_back(word);
  logger.log(debug ? log::kInfo : log::kDebug,
             "Running " + what + ": " + Value(shown).repr());
  os::RunResult result = os::run(
      argv,
      {.env_update = env_update, .timeout = timeout, .merge_stderr = true});
  std::string output = result.out;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // Output is logged before the ending is judged, so a command that fails or times out still
  // leaves its output in the log.
  if (!output.empty()) logger.info("Output of " + what + ":\n" + output);
  // The timeout is tested before the status, so a command stopped at its bound is reported as
  // timed out, whatever status the stop left behind.
  if (result.timed_out) {
    // Whole seconds are printed without a fraction: 300000 ms reads "300", 1500 ms reads "1.5".
    const std::string seconds =
        timeout.count() % 1000 == 0
            ? std::to_string(timeout.count() / 1000)
            : pytext::float_repr(timeout.count() / 1000.0);
    throw TimeoutError(what + " timed out after " + seconds + " s");
  }
  if (result.status.signaled()) {
    throw RuntimeError(what + " was killed by signal " +
                       std::to_string(result.status.signal));
  }
  if (result.status.code != 0) {
    throw RuntimeError(what + " exited with status " +
                       std::to_string(result.status.code));
  }
}

}  // namespace tolvar::scourby::detail
