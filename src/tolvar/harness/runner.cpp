// Runs a test script as a child of the task process. One poll loop moves
// its output into the task log, one write per chunk, and its stdout through
// the TAP parser; no threads, since the task process was forked.
#include "tolvar/harness/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/harness/tap.hpp"
#include "tolvar/info.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/topology/loader.hpp"

namespace tolvar::harness {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kChunkSize = 64 * 1024;
// Bounds each wait, so the SIGINT flag and the script's exit are noticed
// while it is silent (a signal landing just before poll() is not an EINTR).
constexpr milliseconds kPollStep{200};
// What a script gets to clean up after SIGINT before it is stopped; with
// Process::stop's bounds this stays within the job's wait for the task.
constexpr milliseconds kInterruptGrace{1000};
// A background process the script left behind may hold its pipes open.
constexpr milliseconds kOutputAfterExit{1000};
// Drain rounds after the end: bounded, as a leftover may write forever.
constexpr int kDrainRounds = 16;
// Found on the script's PATH, so an active virtual environment's
// interpreter and packages are the script's.
constexpr const char* kPython = "python3";

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

int poll_ms(milliseconds step) {
  return static_cast<int>(std::max<milliseconds::rep>(step.count(), 0));
}

results::Result section_result(const Section& section) {
  results::Result result = section.verdict;
  if (section.reason.empty()) return result;
  return result.clone(section.reason);
}

std::string end_text(const os::ExitStatus& status) {
  if (status.exited())
    return "exited with status " + std::to_string(status.code);
  std::string text = "was killed by signal " + std::to_string(status.signal);
  if (const char* abbrev = ::sigabbrev_np(status.signal))
    text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// The task log, shared with the task's logging handler: opened for
// appending and never truncated.
class TaskLog {
 public:
  explicit TaskLog(std::string path) : path_(std::move(path)) {
    int fd =
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw_os_error(errno, "open", path_);
    fd_ = os::Fd(fd);
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) throw_os_error(errno, "lseek", path_);
    end_ = static_cast<std::uint64_t>(end);
  }

  /// Appends `bytes`; `landed(piece, offset)` sees each piece one write()
  /// placed and the log offset of its first byte.
  template <typename Landed>
  void append(std::string_view bytes, Landed&& landed) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_os_error(n < 0 ? errno : EIO, "write", path_);
      // O_APPEND leaves the position right after what this write placed,
      // even when another process appended in between (SEEK_END would not).
      off_t after = ::lseek(fd_.get(), 0, SEEK_CUR);
      if (after < 0) throw_os_error(errno, "lseek", path_);
      auto size = static_cast<std::size_t>(n);
      end_ = static_cast<std::uint64_t>(after);
      landed(bytes.substr(0, size), end_ - size);
      bytes.remove_prefix(size);
    }
  }

  void line(std::string text) {
    text += '\n';
    append(text, [](std::string_view, std::uint64_t) {});
  }

  /// The offset after the last byte written here.
  std::uint64_t end() const { return end_; }

 private:
  std::string path_;
  os::Fd fd_;
  std::uint64_t end_ = 0;
};

// Sends sections to the report server. A failure is kept and later
// sections are dropped: the script still runs to its end, and its log
// and result stand.
class SectionReporter {
 public:
  SectionReporter(reporter::ReportClient* client, std::string logfile)
      : client_(client), logfile_(std::move(logfile)) {}

  void report(const Section& section) {
    if (!client_ || error_) return;
    if (!unsettled_) unsettled_ = section.id;
    try {
      // A section and its children go in one write.
      client_->hold();
      send(section);
      if (!holding_) client_->release();
    } catch (const std::exception&) {
      failed(section.id);
    }
  }

  // What is reported from now on goes in one write with the sync of
  // settle(), or at release().
  void hold() { holding_ = true; }
  void release() {
    holding_ = false;
    if (!client_) return;
    try {
      client_->release();
    } catch (const std::exception&) {
      if (!error_) failed(unsettled_.value_or(""));
    }
  }

  // A client that streams tells of a refused record at the sync after
  // it: the first section sent since the last sync is the one named.
  void settle() {
    if (!client_ || error_ || !unsettled_) {
      release();
      return;
    }
    holding_ = false;
    const std::string first = *std::exchange(unsettled_, std::nullopt);
    try {
      client_->sync();
    } catch (const std::exception&) {
      failed(first);
    }
    release();
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  void send(const Section& section) {
    Dict start;
    start.set("id", section.id);
    start.set("type", std::string(to_text(section.type)));
    start.set("name", section.id);
    start.set("logfile", logfile_);
    start.set("log_begin", section.begin);
    start.set("log_size", section.size);
    client_->start_section(start);
    for (const Section& child : section.children) send(child);
    Dict stop;
    stop.set("id", section.id);
    stop.set("result", std::string(results::to_text(section.verdict)));
    if (!section.reason.empty()) stop.set("reason", section.reason);
    // Reported once its slice is final, so the server's own clock would
    // see no time pass; the parser's clock saw the script's.
    stop.set("runtime", std::round(section.runtime() * 1000.0) / 1000.0);
    client_->stop_section(stop);
  }

  void failed(const std::string& id) {
    error_ = "reporting section " + pytext::str_repr(id) +
             " failed: " + exception_line(std::current_exception());
  }

  reporter::ReportClient* client_;
  std::string logfile_;
  std::optional<std::string> unsettled_;
  std::optional<std::string> error_;
  bool holding_ = false;
};

// Why the script cannot run, if it cannot.
std::optional<std::string> unusable(const std::string& script, bool is_python) {
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return "test script " + script + " does not exist";
    return "test script " + script + " cannot be read: " + ::strerror(err);
  }
  if (S_ISDIR(st.st_mode)) return "test script " + script + " is a directory";
  if (!is_python && ::access(script.c_str(), X_OK) != 0)
    return "test script " + script + " is not executable";
  return std::nullopt;
}

// tolvar's Python package (tolvar.runvex.sundry) first on a Python test
// script's search path, before what the run was given.
std::string python_path() {
  std::string path = (info::prefix() / "lib" / "python").string();
  const char* given = std::getenv("PYTHONPATH");
  if (given && *given) path += std::string(":") + given;
  return path;
}

os::SpawnOptions spawn_options(const ScriptRequest& request, bool is_python) {
  os::SpawnOptions options;
  // Absolute, so a bare name is the file here, never a command on PATH,
  // and so that a script that changes directory can open what it is handed.
  const std::string script = os::path::abspath(request.testscript);
  if (is_python) {
    options.argv = {kPython, script};
  } else {
    options.argv = {script};
  }
  // A variable the task process inherited must not pose as this task's.
  options.env_update = {
      {"TOLVAR_KWARGS", to_json(Value(request.kwargs))},
      {"TOLVAR_UIDS", request.uids.is_list()
                          ? std::optional<std::string>(to_json(request.uids))
                          : std::nullopt},
      {"TOLVAR_TESTBED_FILE",
       request.testbed_file.empty()
           ? std::nullopt
           : std::optional<std::string>(topology::loader::location_for_children(
                 request.testbed_file, request.runinfo_dir))},
      {"TOLVAR_RUNINFO_DIR", topology::loader::absolute_location(request.runinfo_dir)},
      {"TOLVAR_TASKID", request.taskid},
      {"PYTHONPATH", python_path()},
  };
  options.std_in = os::Redirect::null();
  options.std_out = os::Redirect::pipe();
  options.std_err = os::Redirect::pipe();
  return options;
}

// One read of up to kChunkSize bytes into `buffer`; nothing when none
// came, and the pipe closed at its end or on an error.
std::optional<std::string_view> read_some(os::Fd& pipe, char* buffer) {
  ssize_t n = ::read(pipe.get(), buffer, kChunkSize);
  if (n > 0) return std::string_view(buffer, static_cast<std::size_t>(n));
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) pipe.reset();
  return std::nullopt;
}

class ScriptRun {
 public:
  ScriptRun(const ScriptRequest& request, reporter::ReportClient* client)
      : script_(request.testscript),
        taskid_(request.taskid),
        uids_(request.uids),
        log_(request.logfile),
        reporter_(client, request.logfile),
        buffer_(std::make_unique_for_overwrite<char[]>(kChunkSize)),
        stdout_buffer_(std::make_unique_for_overwrite<char[]>(kChunkSize)) {}

  results::Result run(const os::SpawnOptions& options);
  /// The script never ran: one section says why.
  results::Result not_started(const std::string& reason, double now);

 private:
  int pump_ready(int timeout_ms);
  void catch_up_stdout();
  void on_output(std::string_view bytes, bool is_stdout);
  void drain();
  os::ExitStatus await_end(bool& interrupted,
                           std::optional<Clock::time_point> deadline);
  results::Result outcome(const TapSummary& summary,
                          const std::optional<Section>& plain) const;
  void report_final();
  void warn_if_selection_ignored() const;

  std::string script_;
  std::string taskid_;
  Value uids_;
  TaskLog log_;
  SectionReporter reporter_;
  // Not zeroed: a task that reads little touches little of them.
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<char[]> stdout_buffer_;
  std::optional<TapParser> parser_;
  std::size_t reported_ = 0;
  os::Process child_;
};

results::Result ScriptRun::not_started(const std::string& reason, double now) {
  const std::uint64_t begin = log_.end();
  log_.line("--- " + reason + " ---");
  Section section =
      outcome_section("not_started", results::ResultKind::errored, reason);
  section.begin = begin;
  section.size = log_.end() - begin;
  section.start_time = section.end_time = now;
  reporter_.report(section);
  reporter_.settle();
  if (reporter_.error()) log_.line("--- " + *reporter_.error() + " ---");
  return section_result(section);
}

results::Result ScriptRun::run(const os::SpawnOptions& options) {
  log_.line("--- running " + script_ + " ---");
  const std::uint64_t output_begin = log_.end();
  const Clock::time_point started = Clock::now();
  parser_.emplace(output_begin, seconds(started));
  try {
    child_ = os::spawn(options);
  } catch (const std::exception& e) {
    // The OS error names the call and the path already given here.
    const auto* os_error = dynamic_cast<const OSError*>(&e);
    std::string reason = "test script " + script_ + " could not start: " +
                         (os_error && os_error->error_code()
                              ? std::string(::strerror(os_error->error_code()))
                              : text_of(std::current_exception()));
    return not_started(reason, seconds(Clock::now()));
  }

  bool interrupted = false;
  std::optional<Clock::time_point> stop_reading_at;
  Clock::time_point next_reap = started + kPollStep;
  while (child_.stdout_pipe().is_open() || child_.stderr_pipe().is_open()) {
    const Clock::time_point now = Clock::now();
    if (!interrupted && interrupt::pending()) {
      interrupted = true;
      child_.send_signal(SIGINT);
      Clock::time_point grace = now + kInterruptGrace;
      stop_reading_at =
          stop_reading_at ? std::min(*stop_reading_at, grace) : grace;
    }
    if (stop_reading_at && now >= *stop_reading_at) break;
    if (!stop_reading_at && now >= next_reap) {
      next_reap = now + kPollStep;
      if (child_.poll()) stop_reading_at = now + kOutputAfterExit;
    }
    milliseconds step = kPollStep;
    if (stop_reading_at) {
      step = std::min(step,
                      std::chrono::ceil<milliseconds>(*stop_reading_at - now));
    }
    pump_ready(poll_ms(step));
  }
  os::ExitStatus status =
      await_end(interrupted, interrupted ? stop_reading_at : std::nullopt);
  drain();
  child_.stdout_pipe().reset();
  child_.stderr_pipe().reset();
  const std::uint64_t output_end = log_.end();
  const double ended = seconds(Clock::now());

  std::optional<int> code, signal;
  if (status.exited()) {
    code = status.code;
  } else {
    signal = status.signal;
  }
  TapSummary summary = parser_->finish(code, signal, ended);
  // The last sections go in one write with the sync that settles them.
  reporter_.hold();
  report_final();
  // Stopped on purpose: whatever the script made of it, the task is
  // aborted, not broken.
  if (interrupted && summary.outcome) {
    summary.outcome->id = "interrupted";
    summary.outcome->verdict = results::ResultKind::aborted;
    summary.outcome->reason = "interrupted";
  }
  if (summary.outcome) reporter_.report(*summary.outcome);
  std::optional<Section> plain;
  if (!summary.saw_tap) {
    plain = plain_script_section({script_, code, signal, output_begin,
                                  output_end, seconds(started), ended});
    if (interrupted) {
      plain->verdict = results::ResultKind::aborted;
      plain->reason = "interrupted";
    }
    reporter_.report(*plain);
  }

  log_.line("--- " + script_ + " " + end_text(status) + " ---");
  if (interrupted) {
    reporter_.release();
    interrupt::clear();
    throw KeyboardInterrupt();
  }
  for (const std::string& problem : summary.problems)
    log_.line("--- " + script_ + ": " + problem + " ---");
  reporter_.settle();
  if (reporter_.error()) log_.line("--- " + *reporter_.error() + " ---");
  warn_if_selection_ignored();
  return outcome(summary, plain);
}

// Narrowing a rerun is up to the script; one that runs a point it was not
// given would otherwise look like a rerun that ran too much.
void ScriptRun::warn_if_selection_ignored() const {
  if (!uids_.is_list()) return;
  const List& selected = uids_.as_list();
  for (const Section& section : parser_->sections()) {
    if (std::find(selected.begin(), selected.end(), Value(section.id)) !=
        selected.end())
      continue;
    log::get_logger("tolvar.harness")
        .warning(taskid_ + ": test script " + script_ + " ran " +
                 pytext::str_repr(section.id) +
                 ", which the rerun did not select: the script ignores the "
                 "selection in TOLVAR_UIDS");
    return;
  }
}

// One poll round over the open pipes, one read from each ready one.
int ScriptRun::pump_ready(int timeout_ms) {
  pollfd entries[2];
  os::Fd* pipes[2];
  nfds_t count = 0;
  for (os::Fd* pipe : {&child_.stdout_pipe(), &child_.stderr_pipe()}) {
    if (!pipe->is_open()) continue;
    pipes[count] = pipe;
    entries[count++] = {pipe->get(), POLLIN, 0};
  }
  if (count == 0) return 0;
  int ready = ::poll(entries, count, timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    throw_os_error(errno, "poll");
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (!entries[i].revents) continue;
    os::Fd& pipe = *pipes[i];
    const bool is_stdout = &pipe == &child_.stdout_pipe();
    if (std::optional<std::string_view> bytes =
            read_some(pipe, buffer_.get())) {
      if (!is_stdout) catch_up_stdout();
      on_output(*bytes, is_stdout);
    }
  }
  return ready;
}

// A script writes a test point's line on stdout, then its diagnostics on
// stderr: what stdout held when the stderr chunk was read was written
// first, so it goes into the log first.
void ScriptRun::catch_up_stdout() {
  os::Fd& out = child_.stdout_pipe();
  for (int round = 0; round < kDrainRounds && out.is_open(); ++round) {
    pollfd entry{out.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0 || !entry.revents) return;
    if (std::optional<std::string_view> bytes =
            read_some(out, stdout_buffer_.get()))
      on_output(*bytes, true);
  }
}

void ScriptRun::on_output(std::string_view bytes, bool is_stdout) {
  const double now = seconds(Clock::now());
  log_.append(bytes, [&](std::string_view piece, std::uint64_t at) {
    if (is_stdout) {
      parser_->feed(piece, at, now);
    } else {
      parser_->feed_stderr(piece, at);
    }
  });
  report_final();
}

// Reports each top-level section as soon as its slice is final, so a task
// process that dies later still leaves them on the server.
void ScriptRun::report_final() {
  const std::vector<Section>& sections = parser_->sections();
  for (std::size_t n = parser_->final_count(); reported_ < n; ++reported_)
    reporter_.report(sections[reported_]);
}

void ScriptRun::drain() {
  for (int round = 0; round < kDrainRounds; ++round) {
    if (pump_ready(0) == 0) return;
  }
}

// Reaps the script, in bounded steps that watch the SIGINT flag.
os::ExitStatus ScriptRun::await_end(bool& interrupted,
                                    std::optional<Clock::time_point> deadline) {
  std::optional<os::ExitStatus> status = child_.status();
  while (!status) {
    if (!interrupted && interrupt::pending()) {
      interrupted = true;
      child_.send_signal(SIGINT);
      deadline = Clock::now() + kInterruptGrace;
    }
    if (interrupted) {
      auto left = std::chrono::ceil<milliseconds>(
          deadline.value_or(Clock::now()) - Clock::now());
      status = child_.wait(std::max(left, milliseconds(0)));
      if (!status) status = child_.stop();
      break;
    }
    status = child_.wait(kPollStep);
  }
  // Not even SIGKILL ended it in time: count it as killed.
  return status.value_or(os::ExitStatus{0, SIGKILL});
}

// The outcome goes first: on a tie of kinds its reason, the task-level
// cause, is the one kept.
results::Result ScriptRun::outcome(const TapSummary& summary,
                                   const std::optional<Section>& plain) const {
  std::optional<results::Result> result;
  if (summary.outcome) result = section_result(*summary.outcome);
  if (plain) result = section_result(*plain);
  for (const Section& section : parser_->sections()) {
    results::Result part = section_result(section);
    result = result ? *result + part : part;
  }
  if (!result) {
    // "1..0" is TAP's way to skip the whole script.
    if (summary.plan == std::uint64_t{0}) {
      result = summary.plan_skip_reason.empty()
                   ? results::Skipped
                   : results::Skipped.clone(summary.plan_skip_reason);
    } else {
      result = results::Passed;
    }
  }
  if (reporter_.error())
    result = results::Errored.clone(*reporter_.error()) + *result;
  return *result;
}

}  // namespace

results::Result run_script(const ScriptRequest& request,
                           reporter::ReportClient* client) {
  interrupt::check();
  // An executable script runs as itself: its shebang decides.
  const bool is_python =
      std::filesystem::path(request.testscript).extension() == ".py" &&
      ::access(request.testscript.c_str(), X_OK) != 0;
  ScriptRun run(request, client);
  if (std::optional<std::string> reason =
          unusable(request.testscript, is_python))
    return run.not_started(*reason, seconds(Clock::now()));
  return run.run(spawn_options(request, is_python));
}

}  // namespace tolvar::harness
