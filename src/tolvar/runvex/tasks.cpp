#include "tolvar/runvex/tasks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "tolvar/errors.hpp"
#include "tolvar/harness/runner.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/reporter/base.hpp"

namespace tolvar::runvex {

namespace {

log::Logger& logger() { return log::getLogger("tolvar.runvex.tasks"); }

// A task process tells its result through its exit status; other codes
// (a crash, a traceback, a signal) make the task errored.
constexpr int kResultExitBase = 10;
constexpr int kInterruptedExit = 130;

int exit_code_of(const results::Result& r) {
  return kResultExitBase + static_cast<int>(r.kind());
}

std::optional<results::Result> result_of_exit(const os::ExitStatus& status) {
  if (status.signaled()) return std::nullopt;
  int k = status.code - kResultExitBase;
  if (k >= 0 && k < static_cast<int>(results::kResultKinds.size()))
    return results::Result(static_cast<results::ResultKind>(k));
  return std::nullopt;
}

void check_taskid(const std::string& taskid) {
  if (taskid.empty() || taskid == "." || taskid == ".." ||
      taskid.find('/') != std::string::npos || taskid.find('\0') != std::string::npos)
    throw ValueError("invalid task id " + Value(taskid).repr() +
                     ": a task id names its log file, so it may not be empty, '.', '..' "
                     "or contain '/'");
}

std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

}  // namespace

void TaskMessages::register_message(const std::string& message) {
  if (fd_ < 0) {
    messages_.push_back(message);
    return;
  }
  std::string line = message;
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Task::Task(std::string id, std::string script, Dict args)
    : taskid(std::move(id)), testscript(std::move(script)), kwargs(std::move(args)), uid(taskid) {}

Value Task::getattr(std::string_view name) const {
  if (name == "taskid") return taskid;
  if (name == "testscript") return testscript;
  if (name == "kwargs") return kwargs;
  if (name == "uid") return uid.str();
  if (name == "result") return result ? results::to_value(*result) : Value();
  return Object::getattr(name);
}

void Task::setattr(std::string_view name, Value value) {
  if (name == "kwargs" && value.is_dict()) kwargs = value.as_dict();
  else Object::setattr(name, std::move(value));
}

TaskManager::TaskManager(Runtime& runtime) : runtime_(runtime) {}

std::string TaskManager::error_str() const {
  std::string out;
  for (const auto& e : errors_) out += e + "\n";
  return out;
}

results::Result TaskManager::run(std::string testscript, std::optional<std::string> taskid,
                                 Dict kwargs) {
  interrupt::check();
  std::string id = taskid ? *taskid : "Task-" + std::to_string(count_ + 1);
  check_taskid(id);

  Job* job = runtime_.job();
  if (job && job->rerun_dict.is_dict() && !job->rerun_dict.as_dict().contains(std::string_view(id))) {
    logger().info("Task " + id + " is not in the rerun plan: not run");
    return results::Skipped.clone("not in the rerun plan");
  }

  auto task = std::make_shared<Task>(id, testscript, std::move(kwargs));
  tasks_.push_back(task);
  ++count_;

  Reporter* reporter = runtime_.reporter();
  reporter::ReportClient* client = reporter ? reporter->client() : nullptr;
  if (client) {
    Dict record;
    record.set("id", id);
    record.set("name", os::path::basename(testscript));
    record.set("testscript", testscript);
    client->start_task(record);
  }
  std::printf("%s: %s started\n", id.c_str(), os::path::basename(testscript).c_str());
  std::fflush(stdout);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno, "pipe2");
  auto started = std::chrono::steady_clock::now();

  os::Process child = os::fork_child([&]() -> int {
    ::close(pipefd[0]);
    int flags = ::fcntl(pipefd[1], F_GETFL);
    ::fcntl(pipefd[1], F_SETFL, flags & ~O_NONBLOCK);
    task->manager.fd_ = pipefd[1];
    interrupt::install();
    if (client) client->enter_task(id);
    if (stage_runner) stage_runner(*task, "pre_task");
    harness::ScriptRequest request;
    request.testscript = task->testscript;
    request.taskid = task->taskid;
    request.kwargs = task->kwargs;
    request.uids = task->kwargs.get("uids");
    const auto& logfile = log::managed_handlers::tasklog()->logfile();
    request.logfile = logfile ? logfile->string() : runtime_.directory() + "/TaskLog." + id;
    request.runinfo_dir = runtime_.directory();
    if (job && job->testbed_file.is_text()) request.testbed_file = job->testbed_file.as_text();
    results::Result result = results::Errored;
    try {
      result = harness::run_script(request, client);
    } catch (const KeyboardInterrupt&) {
      if (stage_runner) stage_runner(*task, "post_task");
      return kInterruptedExit;
    }
    task->result = result;
    if (stage_runner) stage_runner(*task, "post_task");
    return exit_code_of(result);
  });
  ::close(pipefd[1]);

  std::string pending;
  auto drain = [&]() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      logger().info(id + ": " + pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  };

  std::optional<os::ExitStatus> status;
  bool interrupted = false;
  while (!status) {
    status = child.wait(std::chrono::milliseconds(50));
    drain();
    if (!status && interrupt::pending() && !interrupted) {
      interrupted = true;
      child.send_signal(SIGINT);
      status = child.wait(std::chrono::seconds(5));
      if (!status) status = child.stop();
    }
  }
  drain();
  if (!pending.empty()) logger().info(id + ": " + pending);
  ::close(pipefd[0]);

  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  results::Result result = results::Errored;
  if (auto r = result_of_exit(*status)) {
    result = *r;
  } else if (status->signaled()) {
    result = results::Errored.clone("task process killed by signal " +
                                    std::to_string(status->signal));
  } else if (status->code == kInterruptedExit) {
    result = results::Aborted.clone("interrupted");
  } else {
    result = results::Errored.clone("task process exited with status " +
                                    std::to_string(status->code));
  }
  task->result = result;
  task->runtime_seconds = seconds;
  if (job) job->results.counts[std::string(results::to_text(result))] += 1;
  if (client) {
    Dict record;
    record.set("id", id);
    record.set("result", results::to_value(result));
    if (result.reason()) record.set("reason", *result.reason());
    record.set("runtime", seconds);
    client->stop_task(record);
  }
  std::printf("%s: %s %s (%s)\n", id.c_str(), os::path::basename(testscript).c_str(),
              std::string(results::to_text(result)).c_str(), format_seconds(seconds).c_str());
  std::fflush(stdout);
  if (interrupted) throw KeyboardInterrupt();
  return result;
}

}  // namespace tolvar::runvex
