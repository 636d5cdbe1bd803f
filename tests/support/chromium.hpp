#pragma once
// Pages rendered by a real browser: headless Chromium, when installed
// (scripts/setup installs it), dumping the DOM it built.

#include <optional>
#include <string>

#include "tolvar/os/process.hpp"

namespace tolvar::test_support {

/// The installed Chromium's path, or nullopt.
std::optional<std::string> chromium();

/// Runs `browser` headless on `url` (file:// or http://) in a profile of
/// its own, with nothing of the network it does not need, and returns the
/// run: the DOM on stdout. Bounded to two minutes.
os::RunResult dump_dom(const std::string& browser, const std::string& url);

}  // namespace tolvar::test_support
