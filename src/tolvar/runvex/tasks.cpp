#include "tolvar/runvex/tasks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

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
// A task process's last line on its message pipe: its result code, sent
// before it exits so the job need not wait for the process to be torn down.
constexpr char kResultMark = '\x01';

int exit_code_of(const results::Result& r) {
  return kResultExitBase + static_cast<int>(r.kind());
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

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(errno ? errno : EPIPE, "write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads lines from a descriptor; complete lines are handed out, the rest
// kept for the next read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  /// Reads what is there (non-blocking use: after poll). False at EOF.
  bool fill() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < sizeof buf) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }
  std::optional<std::string> next() {
    auto nl = pending_.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }
  std::string rest() { return std::exchange(pending_, {}); }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace

void TaskMessages::register_message(const std::string& message) {
  if (fd_ < 0) {
    messages_.push_back(message);
    return;
  }
  std::string line = message;
  for (char& c : line)
    if (c == '\n' || c == kResultMark) c = ' ';
  line += '\n';
  try {
    write_all(fd_, line);
  } catch (const std::exception&) {
    messages_.push_back(message);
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

// ---- The task fork server -------------------------------------------------
//
// Tasks are forked from a small process that the run starts after the
// pre_job stage and before the job file's interpreter: forking the job
// process itself would copy the interpreter's page tables for every task
// and take copy-on-write faults on every object the job file touches
// (DESIGN: a task within 3x a bare fork+exec). The server holds the state
// pre_job set up, which is what a task inherits.
//
// Protocol on a socket pair, one JSON line each way per event:
//   job -> server: {"taskid", "testscript", "kwargs"}
//   server -> job: {"pid": N}, {"message": text}..., {"exit": code, "signal": n}

struct TaskManager::ForkServer {
  os::Process process;
  os::Fd socket;
};

TaskManager::TaskManager(Runtime& runtime) : runtime_(runtime) {}
TaskManager::~TaskManager() { stop_fork_server(); }

std::string TaskManager::error_str() const {
  std::string out;
  for (const auto& e : errors_) out += e + "\n";
  return out;
}

int TaskManager::task_body(Task& task, int message_fd) {
  task.manager.fd_ = message_fd;
  interrupt::install();
  Reporter* reporter = runtime_.reporter();
  reporter::ReportClient* client = reporter ? reporter->client() : nullptr;
  if (client) client->enter_task(task.taskid);
  if (stage_runner) stage_runner(task, "pre_task");
  harness::ScriptRequest request;
  request.testscript = task.testscript;
  request.taskid = task.taskid;
  request.kwargs = task.kwargs;
  // A predicate over section names (the rerun plugin's Matcher) reaches
  // the script as the names it accepts, its "args": scripts read JSON.
  Value uids = task.kwargs.get("uids");
  if (uids.is_object()) {
    uids = uids.getattr("args");
    request.kwargs.set("uids", uids);
  }
  request.uids = std::move(uids);
  const auto& logfile = log::managed_handlers::tasklog()->logfile();
  request.logfile =
      logfile ? logfile->string() : runtime_.directory() + "/TaskLog." + task.taskid;
  request.runinfo_dir = runtime_.directory();
  Job* job = runtime_.job();
  if (job && job->testbed_file.is_text()) request.testbed_file = job->testbed_file.as_text();
  int code = kInterruptedExit;
  try {
    results::Result result = harness::run_script(request, client);
    task.result = result;
    code = exit_code_of(result);
  } catch (const KeyboardInterrupt&) {
  }
  if (stage_runner) stage_runner(task, "post_task");
  if (message_fd >= 0) {
    try {
      write_all(message_fd, std::string(1, kResultMark) + std::to_string(code) + "\n");
    } catch (const std::exception&) {
    }
  }
  return code;
}

void TaskManager::start_fork_server() {
  if (server_) return;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw_os_error(errno, "socketpair");
  os::Fd job_end(sv[0]), server_end(sv[1]);
  os::Process process = os::fork_child([&]() -> int {
    job_end.reset();
    return serve_tasks(server_end.get());
  });
  server_end.reset();
  server_ = std::make_unique<ForkServer>(ForkServer{std::move(process), std::move(job_end)});
}

void TaskManager::stop_fork_server() noexcept {
  if (!server_) return;
  server_->socket.reset();  // EOF: the server ends after its current task
  server_->process.stop({});
  server_.reset();
}

int TaskManager::serve_tasks(int fd) {
  // Ctrl-C reaches the whole process group; the job process decides what
  // an interrupt means, so the server itself only notes it.
  interrupt::install();
  auto send = [fd](const Dict& d) { write_all(fd, to_json_compact(Value(d)) + "\n"); };

  // The next task's process is forked ahead, while the job file is busy,
  // and waits for its request; finished ones are reaped as they end. So
  // neither forking nor tearing a task process down is on a task's path.
  struct Spare {
    os::Process process;
    os::Fd request;   // the spare reads its task here
    os::Fd messages;  // and writes its messages and result here
  };
  auto make_spare = [&]() {
    int req[2], msg[2];
    if (::pipe2(req, O_CLOEXEC) != 0 || ::pipe2(msg, O_CLOEXEC) != 0)
      throw_os_error(errno, "pipe2");
    os::Fd req_read(req[0]), req_write(req[1]), msg_read(msg[0]), msg_write(msg[1]);
    os::Process process = os::fork_child([&]() -> int {
      req_write.reset();
      msg_read.reset();
      ::close(fd);
      LineReader reader(req_read.get());
      std::optional<std::string> line;
      while (!(line = reader.next())) {
        if (!reader.fill()) return 0;  // the run ended without a task for it
      }
      Value r = from_json(*line, "task request");
      const Dict& d = r.as_dict();
      Task task(d.at("taskid").as_text(), d.at("testscript").as_text(),
                d.at("kwargs").is_dict() ? d.at("kwargs").as_dict() : Dict());
      return task_body(task, msg_write.get());
    });
    ::fcntl(msg_read.get(), F_SETFL, ::fcntl(msg_read.get(), F_GETFL) | O_NONBLOCK);
    return Spare{std::move(process), std::move(req_write), std::move(msg_read)};
  };

  std::vector<os::Process> ending;
  auto reap = [&]() {
    std::erase_if(ending, [](os::Process& p) { return p.poll().has_value(); });
  };
  LineReader requests(fd);
  std::optional<Spare> spare;
  for (;;) {
    if (!spare) spare = make_spare();
    std::optional<std::string> line = requests.next();
    if (!line) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ending.empty() ? -1 : 50) < 0 && errno != EINTR) return 1;
      reap();
      if (p.revents && !requests.fill() && !requests.next()) {
        spare->request.reset();  // the spare ends without running anything
        for (os::Process& e : ending) e.wait();
        return 0;
      }
      continue;
    }
    Spare task = std::move(*spare);
    spare.reset();
    write_all(task.request.get(), *line + "\n");
    task.request.reset();
    send(Dict{{"pid", static_cast<std::int64_t>(task.process.pid())}});
    spare = make_spare();  // ready, and warm, by the time the next task comes

    LineReader messages(task.messages.get());
    std::optional<int> code;
    bool open = true;
    while (open && !code) {
      pollfd p{task.messages.get(), POLLIN, 0};
      ::poll(&p, 1, 200);
      open = messages.fill();
      while (auto m = messages.next()) {
        if (!m->empty() && (*m)[0] == kResultMark) {
          code = std::atoi(m->c_str() + 1);
          break;
        }
        send(Dict{{"message", *m}});
      }
      reap();
    }
    if (code) {
      send(Dict{{"exit", *code}, {"signal", 0}});
      ending.push_back(std::move(task.process));
    } else {
      // It ended (or closed its pipe) without a result: a crash or a signal.
      std::string rest = messages.rest();
      if (!rest.empty()) send(Dict{{"message", rest}});
      std::optional<os::ExitStatus> status = task.process.wait();
      send(Dict{{"exit", status ? status->code : 1}, {"signal", status ? status->signal : 0}});
    }
    interrupt::clear();
  }
}

// Runs the task through the fork server, or forks it from this process
// when there is none (runs set up without the run sequence).
os::ExitStatus TaskManager::launch(Task& task, bool& interrupted) {
  auto log_message = [&](const std::string& m) { logger().info(task.taskid + ": " + m); };
  if (server_) {
    Dict req{{"taskid", task.taskid}, {"testscript", task.testscript}, {"kwargs", task.kwargs}};
    write_all(server_->socket.get(), to_json_compact(req) + "\n");
    LineReader replies(server_->socket.get());
    pid_t pid = -1;
    for (;;) {
      while (auto line = replies.next()) {
        Value v = from_json(*line, "task server reply");
        const Dict& d = v.as_dict();
        if (const Value* p = d.find("pid")) pid = static_cast<pid_t>(p->as_int());
        if (const Value* m = d.find("message")) log_message(m->str());
        if (const Value* e = d.find("exit"))
          return os::ExitStatus{static_cast<int>(e->as_int()),
                                static_cast<int>(d.at("signal").as_int())};
      }
      pollfd p{server_->socket.get(), POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) throw_os_error(errno, "poll");
      if (interrupt::pending() && !interrupted) {
        interrupted = true;
        if (pid > 0) ::kill(pid, SIGINT);
      }
      if (n > 0 && !replies.fill() && !replies.next())
        throw RuntimeError("the task server ended while task " + task.taskid + " ran");
    }
  }

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) != 0) throw_os_error(errno, "pipe2");
  os::Fd message_read(pipefd[0]), message_write(pipefd[1]);
  os::Process child = os::fork_child([&]() -> int {
    message_read.reset();
    int flags = ::fcntl(message_write.get(), F_GETFL);
    ::fcntl(message_write.get(), F_SETFL, flags & ~O_NONBLOCK);
    return task_body(task, message_write.get());
  });
  message_write.reset();
  LineReader messages(message_read.get());
  std::optional<os::ExitStatus> status;
  while (!status) {
    status = child.wait(std::chrono::milliseconds(50));
    messages.fill();
    while (auto m = messages.next())
      if (m->empty() || (*m)[0] != kResultMark) log_message(*m);
    if (!status && interrupt::pending() && !interrupted) {
      interrupted = true;
      child.send_signal(SIGINT);
      status = child.wait(std::chrono::seconds(5));
      if (!status) status = child.stop();
    }
  }
  messages.fill();
  while (auto m = messages.next())
    if (m->empty() || (*m)[0] != kResultMark) log_message(*m);
  std::string rest = messages.rest();
  if (!rest.empty()) log_message(rest);
  return *status;
}

results::Result TaskManager::run(std::string testscript, std::optional<std::string> taskid,
                                 Dict kwargs) {
  interrupt::check();
  std::string id = taskid ? *taskid : "Task-" + std::to_string(count_ + 1);
  check_taskid(id);

  Job* job = runtime_.job();
  if (job && job->rerun_dict.is_dict() &&
      !job->rerun_dict.as_dict().contains(std::string_view(id))) {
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
    record.set("logfile", runtime_.directory() + "/TaskLog." + id);
    client->start_task(record);
  }
  logger().info(id + ": " + os::path::basename(testscript) + " started");

  auto started = std::chrono::steady_clock::now();
  bool interrupted = false;
  os::ExitStatus status = launch(*task, interrupted);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  results::Result result = results::Errored;
  int k = status.code - kResultExitBase;
  if (status.signaled()) {
    result = results::Errored.clone("task process killed by signal " +
                                    std::to_string(status.signal));
  } else if (k >= 0 && k < static_cast<int>(results::kResultKinds.size())) {
    result = results::Result(static_cast<results::ResultKind>(k));
  } else if (status.code == kInterruptedExit) {
    result = results::Aborted.clone("interrupted");
  } else {
    result = results::Errored.clone("task process exited with status " +
                                    std::to_string(status.code));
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
  logger().info(id + ": " + os::path::basename(testscript) + " " +
                std::string(results::to_text(result)) + " (" + format_seconds(seconds) + ")");
  if (interrupted) throw KeyboardInterrupt();
  return result;
}

}  // namespace tolvar::runvex
