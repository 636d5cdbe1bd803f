#include "tolvar/logview/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "tolvar/cli/parser.hpp"
#include "tolvar/logview/server.hpp"
#include "tolvar/module.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/runvex/keepsake/base.hpp"

namespace tolvar::logview {
namespace {

std::unique_ptr<cli::Command> make_command() {
  return std::make_unique<LogsView>();
}

std::string text_of(const Namespace& ns, std::string_view dest) {
  const Value& v = ns.get(dest);
  return v.is_null() ? std::string() : v.as_text();
}

// The descriptor a waiting parent handed over, taken once so no child of
// ours sees it.
int ready_fd_from_environment() {
  const char* text = std::getenv(kReadyFdVariable);
  if (!text) return -1;
  std::string value = text;
  ::unsetenv(kReadyFdVariable);
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const int fd = std::stoi(value);
  if (fd < 3 || ::fcntl(fd, F_GETFD) < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// The run directory last written to under the default run-information
// folder; the job-named links beside the runs are no runs.
std::string latest_run(const cli::ArgumentParser& parser) {
  namespace fs = std::filesystem;
  const fs::path root = runvex::default_runinfo_dir();
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_symlink(entry_ec) || !it->is_directory(entry_ec)) continue;
    const fs::file_time_type when = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    if (!newest || when > newest_time ||
        (when == newest_time && it->path() > *newest)) {
      newest = it->path();
      newest_time = when;
    }
  }
  if (!newest)
    parser.error("no run directory under " + root.string() +
                 ": give the run-information directory or --archive");
  return newest->string();
}

}  // namespace

LogsView::LogsView()
    : Command({.name = "view",
               .help = "serves the logs of a run to a web browser",
               .description =
                   "Serves the job log, the task logs and the result files "
                   "of a run over HTTP, from its run-information directory "
                   "or its archive, until terminated."}) {}

std::optional<int> LogsView::main(std::vector<std::string> argv) {
  cli::ArgumentParser& p = parser();
  p.add_argument({"directory"},
                 {.nargs = '?',
                  .metavar = "DIRECTORY",
                  .help = "the run-information directory to serve (default: "
                          "the newest under ~/.tolvar/runinfo)"});
  p.add_argument({"--archive"}, {.metavar = "PATH",
                                 .help = "serve a run's ZIP archive instead"});
  p.add_argument(
      {"--liveview"},
      {.action = cli::Action::store_true,
       .help = "the run is still going on: the index reloads itself"});
  p.add_argument({"--host"},
                 {.default_value = Value("localhost"),
                  .help = "address to listen on (default: localhost)"});
  p.add_argument({"--port"},
                 {.default_value = Value(""),
                  .help = "port to listen on (default: a free one)"});
  p.add_argument({"--reuse-port"},
                 {.action = cli::Action::store_true,
                  .help = "bind even while another viewer holds the port"});
  p.add_argument({"--hostname"}, {.help = "host name shown in the URL"});
  p.add_argument({"--displayed-url"},
                 {.help = "URL shown instead of the one served"});
  p.add_argument({"--callback-url"},
                 {.help = "URL told where the logs are served, once at start"});
  p.add_argument(
      {"--callback-token"},
      {.help = std::string("bearer token for the callback (default: $") +
               kCallbackTokenVariable + ")"});
  p.add_argument({"--job-uid"}, {.help = "job id sent with the callback"});
  p.add_argument(
      {"--no-browser"},
      {.action = cli::Action::store_true,
       .help = "do not open a web browser (none is ever opened here)"});
  p.add_argument({"-q", "--quiet"}, {.action = cli::Action::store_true,
                                     .help = "do not print the URL"});
  Namespace ns = p.parse_args(argv);

  ViewerOptions o;
  o.directory = text_of(ns, "directory");
  o.archive = text_of(ns, "archive");
  o.quiet = ns.get("quiet").as_bool();
  if (!o.directory.empty() && !o.archive.empty())
    p.error(
        "give either the run-information directory or --archive, not both");
  if (o.directory.empty() && o.archive.empty()) {
    o.directory = latest_run(p);
    if (!o.quiet) {
      std::printf("Latest run: %s\n", o.directory.c_str());
      std::fflush(stdout);
    }
  }
  o.liveview = ns.get("liveview").as_bool();
  o.host = text_of(ns, "host");
  if (std::string port = text_of(ns, "port"); !port.empty()) {
    int value = 0;
    bool ok = port.size() <= 5 &&
              port.find_first_not_of("0123456789") == std::string::npos;
    if (ok) value = std::stoi(port);
    if (!ok || value < 1 || value > 65535)
      p.error("argument --port: invalid port: " + pytext::str_repr(port));
    o.port = value;
  }
  o.reuse_port = ns.get("reuse_port").as_bool();
  o.hostname = text_of(ns, "hostname");
  o.displayed_url = text_of(ns, "displayed_url");
  o.callback_url = text_of(ns, "callback_url");
  o.callback_token = text_of(ns, "callback_token");
  if (o.callback_token.empty())
    if (const char* env = std::getenv(kCallbackTokenVariable))
      o.callback_token = env;
  o.job_uid = text_of(ns, "job_uid");
  o.ready_fd = ready_fd_from_environment();
  return serve(o);
}

}  // namespace tolvar::logview

// The program's "logs view" row loads this module and calls LogsView to
// make the command.
TOLVAR_MODULE("tolvar.logview.command") {
  m.function("LogsView", &tolvar::logview::make_command);
}
