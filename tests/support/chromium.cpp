/*
 * Looks up Chromium on the search path and runs it once per page, with the DOM coming back as the
 * output of a finished process.
 */
#include "support/chromium.hpp"

#include <unistd.h>

#include <chrono>
#include <vector>

#include "tolvar/os/fs.hpp"
#include "tolvar/os/tempdir.hpp"

namespace tolvar::test_support {

std::optional<std::string> chromium() { return os::fs::which("chromium"); }

os::RunResult dump_dom(const std::string& browser, const std::string& url) {
  // A fresh profile for each run keeps state from passing between pages. The local object has to
  // live until os::run has returned, since the browser uses the directory all that time.
  os::TempDir profile = os::TempDir::create("chromium-profile-");
  std::vector<std::string> argv = {browser,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string()};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");  // refused as root otherwise
  argv.push_back("--dump-dom");
  argv.push_back(url);
  return os::run(argv, {.timeout = std::chrono::minutes(2)});
}

}  // namespace tolvar::test_support
