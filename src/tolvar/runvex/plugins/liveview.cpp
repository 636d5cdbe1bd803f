// LiveviewPlugin: the log viewer "tolvar logs view" beside the run, and in
// place of the job process at exit.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/logview/server.hpp"
#include "tolvar/os/atexit.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/logs.hpp"

namespace tolvar::runvex::plugins {

namespace {

constexpr std::string_view kProgram = "tolvar";
// A viewer is up within milliseconds; one that is not after this is
// reported, and the run goes on.
constexpr std::chrono::milliseconds kViewerStartBound{5000};

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.runvex.plugins.logs");
  return instance;
}

struct ViewerCommand {
  std::vector<std::string> argv;
  std::optional<std::string> token;
};

// Each option is read at the step that uses it, so a run without an option
// fails where that option is first needed.
ViewerCommand viewer_command(Runtime& runtime) {
  Keepsake* keepsake = runtime.keepsake();
  if (!keepsake) {
    throw AttributeError(
        "LiveviewPlugin.pre_job: the run has no run-information component "
        "(runtime.keepsake), so there is no directory to serve");
  }
  Namespace& args = runtime.args();
  ViewerCommand cmd;
  cmd.argv = {std::string(kProgram),          "logs",       "view",
              keepsake->keepsake_dir,         "--liveview", "--host",
              args.get("liveview_host").str()};

  Value port = args.get("liveview_port");
  if (port.truthy()) {
    cmd.argv.insert(cmd.argv.end(), {"--port", port.str()});
  } else if (args.get("liveview_keepalive").truthy()) {
    // The viewer that takes over at exit must listen where the live one
    // did, so the port is fixed now and kept in the options.
    int picked = os::net::pick_free_port(args.get("liveview_host").str());
    args.set("liveview_port", std::to_string(picked));
    cmd.argv.insert(cmd.argv.end(), {"--port", args.get("liveview_port").str(),
                                     "--reuse-port"});
  }
  if (Value v = args.get("liveview_hostname"); v.truthy()) {
    cmd.argv.insert(cmd.argv.end(), {"--hostname", v.str()});
  }
  if (Value v = args.get("liveview_displayed_url"); v.truthy()) {
    cmd.argv.insert(cmd.argv.end(), {"--displayed-url", v.str()});
  }
  if (Value v = args.get("liveview_callback_url"); v.truthy()) {
    cmd.argv.insert(cmd.argv.end(),
                    {"--callback-url", v.str(), "--no-browser"});
  }
  if (Value v = args.get("liveview_callback_token"); v.truthy()) {
    cmd.token = v.str();
  }
  if (Value v = args.get("job_uid"); v.truthy()) {
    cmd.argv.insert(cmd.argv.end(), {"--job-uid", v.str()});
  }
  cmd.argv.emplace_back("-q");
  return cmd;
}

std::string viewer_program() {
  std::optional<std::string> found = os::fs::which(kProgram);
  if (!found) {
    const char* path = std::getenv("PATH");
    throw FileNotFoundError(
        "the log viewer program " + std::string(kProgram) +
        " is not on the search path (PATH=" + (path ? path : "") + ")");
  }
  return *found;
}

// What the viewer wrote to its ready pipe before it closed it (the URL and
// a line end), or what came before the bound ran out or an interrupt.
std::string read_ready_line(os::Fd& ready) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kViewerStartBound;
  while (line.find('\n') == std::string::npos && !interrupt::pending()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{ready.get(), POLLIN, 0};
    const int ready_count =
        ::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (ready_count < 0 && errno != EINTR) throw_os_error(errno, "poll");
    if (ready_count <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(ready.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

void flush_logs() {
  for (const char* name : {"", "tolvar.runvex"}) {
    for (const auto& handler : log::get_logger(name).handlers())
      handler->flush();
  }
}

}  // namespace

LiveviewPlugin::~LiveviewPlugin() = default;

void LiveviewPlugin::configure_parser(cli::ArgumentParser& parser,
                                      bool legacy_cli) {
  auto& group = parser.add_argument_group("Liveview");
  auto opt = [legacy_cli](const char* legacy, const char* current) {
    return std::vector<std::string>{legacy_cli ? legacy : current};
  };
  group.add_argument(
      opt("-liveview", "--liveview"),
      {.action = cli::Action::store_true,
       .default_value = Value(false),
       .help = "Starts a liveview server in a separate process"});
  group.add_argument(
      opt("-liveview_host", "--liveview-host"),
      {.dest = "liveview_host",
       .default_value = Value("localhost"),
       .metavar = "HOST",
       .help = "Specify host for liveview server. Default is localhost"});
  group.add_argument(opt("-liveview_port", "--liveview-port"),
                     {.dest = "liveview_port",
                      .default_value = Value(""),
                      .metavar = "PORT",
                      .help = "Specify port for liveview server."});
  group.add_argument(opt("-liveview_hostname", "--liveview-hostname"),
                     {.dest = "liveview_hostname",
                      .default_value = Value(""),
                      .metavar = "HOSTNAME",
                      .help = "Displayed hostname for liveview."});
  group.add_argument(opt("-liveview_displayed_url", "--liveview-displayed-url"),
                     {.dest = "liveview_displayed_url",
                      .default_value = Value(""),
                      .help = "Displayed url for liveview, for example, "
                              "http://<liveview_hostname>:<port>"});
  group.add_argument(
      opt("-liveview_keepalive", "--liveview-keepalive"),
      {.dest = "liveview_keepalive",
       .action = cli::Action::store_true,
       .default_value = Value(false),
       .help = "Keep log viewer server alive after the run finishes."});
  group.add_argument(
      opt("-liveview_callback_url", "--liveview-callback-url"),
      {.dest = "liveview_callback_url",
       .help = "Specify velomat callback url for buildhall run."});
  group.add_argument(
      opt("-liveview_callback_token", "--liveview-callback-token"),
      {.dest = "liveview_callback_token",
       .help = "Specify velomat token for buildhall run."});
}

void LiveviewPlugin::pre_job() {
  if (!runtime().args().get("liveview").truthy()) {
    liveview_process_.reset();
    return;
  }
  ViewerCommand cmd = viewer_command(runtime());
  os::SpawnOptions options;
  options.argv = cmd.argv;
  options.program = viewer_program();
  if (cmd.token) options.env_update[std::string(kTokenVariable)] = *cmd.token;
  // An orphaned viewer would hold its port after a crashed run.
  options.die_with_parent = true;
  // The viewer may pick its own port: it says where it serves once it does.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
  os::Fd ready(ends[0]);
  os::Fd ready_end(ends[1]);
  options.pass_fds = {ready_end.get()};
  options.env_update[logview::kReadyFdVariable] =
      std::to_string(ready_end.get());
  liveview_process_ = std::make_unique<os::Process>(os::spawn(options));
  ready_end.reset();
  logger().debug("Log viewer started (pid " +
                 std::to_string(liveview_process_->pid()) + ")");
  std::string line = read_ready_line(ready);
  if (const auto end = line.find('\n'); end != std::string::npos) {
    logger().info("Live log viewer: " + line.substr(0, end));
  } else if (liveview_process_->poll()) {
    logger().warning(
        "The log viewer ended before it served the run; its error is above");
  } else {
    logger().warning("The log viewer did not say within " +
                     std::to_string(kViewerStartBound.count() / 1000) +
                     " s where it serves the run");
  }
}

void LiveviewPlugin::post_job() {
  if (liveview_process_) {
    if (!liveview_process_->stop()) {
      logger().warning("The log viewer (pid " +
                       std::to_string(liveview_process_->pid()) +
                       ") did not end, even after SIGKILL");
    }
    liveview_process_.reset();
  }
  if (runtime().args().get("liveview_keepalive").truthy()) {
    // The plugin is gone by the time exit handlers run; the runtime is not.
    const Runtime* rt = &runtime();
    // Last: nothing registered after it would run once the process image
    // is replaced.
    os::atexit::register_last([rt] { hijack_main(*rt); });
  } else {
    os::atexit::register_handler(&LiveviewPlugin::print_tip);
  }
}

void LiveviewPlugin::print_tip() {
  std::fwrite(kTip.data(), 1, kTip.size(), stdout);
  std::fflush(stdout);
}

void LiveviewPlugin::hijack_main(const Runtime& runtime) {
  const std::string& archive = runtime.archive();
  if (archive.empty()) {
    throw ValueError(
        "--liveview-keepalive: the run has no archive to serve after it "
        "ended (archiving was off or failed)");
  }
  std::string program = viewer_program();
  std::string host = runtime.args().get("liveview_host").str();
  std::string port = runtime.args().get("liveview_port").str();

  // From here on the process's exit status is the viewer's.
  const int* status = os::atexit::exit_status();
  std::string line =
      status ? "Run ended with exit status " + std::to_string(*status)
             : std::string("Run ended");
  line += "; serving its logs from " + archive + " on " + host;
  if (!port.empty()) line += ":" + port;
  std::printf("%s\n", line.c_str());
  std::fflush(nullptr);
  flush_logs();
  os::exec_replace(program, {"tolvar logs view", "logs", "view", "--archive",
                             archive, "--host", host, "--port", port,
                             "--no-browser", "--reuse-port"});
}

Value LiveviewPlugin::getattr(std::string_view name) const {
  if (name == "liveview_process") {
    return liveview_process_
               ? Value(static_cast<std::int64_t>(liveview_process_->pid()))
               : Value();
  }
  return BasePlugin::getattr(name);
}

}  // namespace tolvar::runvex::plugins
