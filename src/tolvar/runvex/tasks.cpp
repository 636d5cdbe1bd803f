/*
 * Runs test scripts in processes of their own and turns the end of each into a result. In the job
 * process, start() launches a created task through the fork server, and finish_locked() makes it
 * done, reached from wait(), terminate() or a failed launch; a task outside the rerun plan is done
 * at once. The manager's mutex guards its lists and counters and each task's state and result, and
 * is not held while a process is waited for or stopped. In the task process, task_body() runs the
 * stages and the script and writes one marked JSON line, whose fields task_result() reads in the
 * job process.
 */
#include "tolvar/runvex/tasks.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tolvar/errors.hpp"
#include "tolvar/harness/runner.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/task_wire.hpp"

namespace tolvar::runvex {

namespace {

using std::chrono::milliseconds;

log::Logger& logger() {
  static log::Logger& made = log::get_logger("tolvar.runvex.tasks");
  return made;
}

// The longest file named after a task, "testbed_<id>.clean.extended.yaml"
// (task-scope clean), must fit the 255 bytes a file name may have.
constexpr std::size_t kMaxTaskIdBytes = 255 - std::string_view("testbed_.clean.extended.yaml").size();

// A '/' would lead the log path into another directory, and a NUL byte would cut the path short in
// a system call. create() calls this before it stores anything, so a refused id leaves no task
// behind.
void check_taskid(const std::string& taskid) {
  if (taskid.empty() || taskid == "." || taskid == ".." ||
      taskid.find('/') != std::string::npos || taskid.find('\0') != std::string::npos)
    throw ValueError("invalid task id " + Value(taskid).repr() +
                     ": a task id names its log file, so it may not be empty, '.', '..' "
                     "or contain '/'");
  // The fixed parts take 28 bytes, which leaves 227: an id of 227 bytes passes, one of 228 is
  // refused. Bytes are counted, not characters, so an id with multi-byte characters reaches the
  // limit sooner.
  if (taskid.size() > kMaxTaskIdBytes)
    throw ValueError("task id " + Value(taskid).repr() + " is too long: " +
                     std::to_string(taskid.size()) + " bytes, more than the " +
                     std::to_string(kMaxTaskIdBytes) +
                     " that leave room in a file name for the files named after it "
                     "(TaskLog.<id>, testbed_<id>.clean.extended.yaml)");
}

// Gives two decimals, so 3.14159 becomes "3.14 s"; snprintf() cuts a longer text to the buffer
// instead of running past it.
std::string format_seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f s", s);
  return buf;
}

// 15 gives "signal 15 (SIGTERM)" on Linux. sigabbrev_np() returns null for a number without a
// name, and the number then stands alone.
std::string signal_text(int sig) {
  std::string text = "signal " + std::to_string(sig);
  if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

// The one place where the end of a task process becomes the task's result.
results::Result task_result(const TaskEnd& end, const std::optional<std::string>& stopped_because) {
  // A report outranks the exit status: once the process has told its result, how it exited
  // afterwards no longer counts.
  if (end.report) {
    const Dict& report = end.report->as_dict();
    results::Result result = results::from_text(report.at("result").as_text());
    Value reason = report.get("reason");
    // The stop reason replaces the reported one for an aborted result alone. A script that passed
    // just before it was stopped stays passed, with its own reason.
    if (stopped_because && result.kind() == results::ResultKind::aborted)
      return result.clone(*stopped_because);
    return reason.is_text() ? result.clone(reason.as_text()) : result;
  }
  // Without a report the stop reason comes before the status, so a task that died of the signal it
  // was stopped with reads as aborted for that reason, not as errored by a signal.
  if (stopped_because) return results::Aborted.clone(*stopped_because);
  if (!end.status) return results::Errored.clone("task process ended without a result");
  if (end.status->signaled())
    return results::Errored.clone("task process killed by " +
                                  signal_text(end.status->signal));
  return results::Errored.clone("task process exited with status " +
                                std::to_string(end.status->code) + " without a result");
}

// What the result tree names the section of a task whose sections may not
// say how it ended (see the tree's rule): it was stopped, or its process
// could not tell; nullopt when the task process reported.
std::optional<std::string> cause_of(
    const TaskEnd& end, const std::optional<std::string>& stopped_because) {
  // Being stopped comes first here, even when the process also reported or died of a signal.
  if (stopped_because) return "stopped";
  if (end.report) return std::nullopt;
  if (end.status && end.status->signaled()) return "killed";
  return "task_process";
}

// What a hook of the run answers, or nothing (null, empty) without one.
template <class R>
R ask(const std::function<R()>& hook) {
  return hook ? hook() : R{};
}

}  // namespace

// Joins text and creates nothing: "/runs/1" and "Task-2" give "/runs/1/TaskLog.Task-2". start()
// and task_body() both build the path here, so the report and the script name the same file.
std::string task_log_path(std::string_view directory, std::string_view taskid) {
  std::string path(directory);
  path += "/TaskLog.";
  path += taskid;
  return path;
}

// task_body() sets fd_ to the descriptor its result goes out on, and messages then leave as lines
// at once. While fd_ is negative they collect in messages_.
void TaskMessages::register_message(const std::string& message) {
  if (fd_ < 0) {
    messages_.push_back(message);
    return;
  }
  std::string line = message;
  // Messages share the descriptor with the result line. A newline inside one would split it in
  // two, and a mark could make it pass for a result or a status, so each becomes a space: "a",
  // newline, "b" goes out as "a b".
  for (char& c : line)
    if (c == '\n' || c == ForkServer::kResultMark || c == ForkServer::kStatusMark) c = ' ';
  line += '\n';
  try {
    os::write_all(fd_, line);
  } catch (const std::exception&) {
    // A failed write does not reach the caller. The message is kept as it was given, not in its
    // cleaned form.
    messages_.push_back(message);
  }
}

// uid is copied from the member taskid, because the parameter id has been moved from by then. This
// needs taskid to be declared before uid in the class.
Task::Task(std::string id, std::string script, Dict args)
    : taskid(std::move(id)), testscript(std::move(script)), kwargs(std::move(args)), uid(taskid) {}

namespace {

// An integer is taken as its text, so 7 becomes "7"; null leaves it to create() to number the
// task.
std::optional<std::string> taskid_argument(const Value& taskid) {
  if (taskid.is_null()) return std::nullopt;
  if (!taskid.is_text() && !taskid.is_int())
    throw TypeError("a task id is a text, not " + taskid.type_name());
  return taskid.str();
}

std::string testscript_argument(const Value& testscript) {
  if (!testscript.is_text() || testscript.as_text().empty())
    throw TypeError("a task needs the test script's path as its first argument");
  return testscript.as_text();
}

// Null gives no timeout at all, which differs from 0. Negative numbers count as 0, and parts of a
// millisecond are cut off: 1.5 gives 1500 ms, 0.0004 gives 0 ms.
std::optional<milliseconds> timeout_argument(const Value& timeout) {
  if (timeout.is_null()) return std::nullopt;
  if (!timeout.is_int() && !timeout.is_float())
    throw TypeError("a timeout is a number of seconds or None, not " + timeout.type_name());
  double seconds = timeout.is_int() ? static_cast<double>(timeout.as_int()) : timeout.as_float();
  return milliseconds(static_cast<long long>(std::max(seconds, 0.0) * 1000));
}

}  // namespace

// The methods a job file calls on a task it made.
Value Task::getattr(std::string_view name) const {
  // These methods need a manager. A task without one, such as the local one in task_body(), passes
  // these names on to Object::getattr().
  if (owner_ && (name == "start" || name == "wait" || name == "is_alive" || name == "terminate")) {
    // self_ is a weak reference, so a task does not keep itself alive. The function made here
    // holds a strong one and may outlive the job file's own variable; the manager is held by plain
    // pointer and must outlive the function.
    std::shared_ptr<Task> self = self_.lock();
    TaskManager* owner = owner_;
    std::string method(name);
    return Value(std::make_shared<Function>(method, [owner, self, method](const List& args,
                                                                          const Dict& kwargs) {
      if (method == "wait") {
        auto a = bind_arguments("wait", args, kwargs, {{"timeout", Value()}});
        std::optional<results::Result> result = owner->wait(self, timeout_argument(a[0]));
        // Null tells the job file that the timeout ran out and the task still runs.
        return result ? results::to_value(*result) : Value();
      }
      bind_arguments(method, args, kwargs, {});
      if (method == "start") owner->start(self);
      if (method == "is_alive") return Value(owner->is_alive(*self));
      if (method == "terminate") owner->terminate(self);
      return Value();
    }));
  }
  if (name == "taskid") return taskid;
  if (name == "testscript") return testscript;
  if (name == "kwargs") return kwargs;
  if (name == "uid") return uid.str();
  if (name == "result") {
    // With a manager the result is read under its lock, since another thread may be finishing the
    // task right now.
    std::optional<results::Result> now = owner_ ? owner_->result_of(*this) : result;
    return now ? results::to_value(*now) : Value();
  }
  if (name == "pid") return pid() > 0 ? Value(std::int64_t{pid()}) : Value();
  return Object::getattr(name);
}

// The result is asked for first, so a finished task shows it whatever pid() still says.
std::string Task::repr() const {
  std::optional<results::Result> now = owner_ ? owner_->result_of(*this) : result;
  std::string state = now ? std::string(results::to_text(*now))
                      : pid() > 0 ? "running"
                                  : "not started";
  return "<Task " + Value(taskid).repr() + " " + state + ">";
}

// A kwargs value that is not a mapping goes to Object::setattr() like any other name. start() puts
// kwargs into the launch request, so a change made later does not reach the task process.
void Task::setattr(std::string_view name, Value value) {
  if (name == "kwargs" && value.is_dict()) kwargs = value.as_dict();
  else Object::setattr(name, std::move(value));
}

TaskManager::TaskManager() = default;
TaskManager::~TaskManager() { stop_fork_server(); }

Value TaskManager::getattr(std::string_view name) const {
  // The functions made below call create() and run(), which change the manager, so the const has
  // to go here.
  auto* self = const_cast<TaskManager*>(this);
  // Made once, so runtime.tasks.Task is tolvar.runvex.Task.
  if (name == "Task" || name == "run") {
    std::lock_guard lock(mutex_);
    ObjectRef& made = name == "Task" ? task_function_ : run_function_;
    if (!made) made = self->python_function(name);
    return Value(made);
  }
  if (name == "count") return count();
  if (name == "error_str") return error_str();
  if (name == "tasks") {
    List out;
    for (const auto& task : tasks()) out.push_back(Value(ObjectRef(task)));
    return out;
  }
  return Object::getattr(name);
}

// Keyword arguments other than testscript and taskid collect in rest and become the task's kwargs.
// "Task" just makes the task, while "run" also starts it and waits for it. The functions keep a
// plain pointer to the manager, which must outlive them.
ObjectRef TaskManager::python_function(std::string_view name) {
  auto* self = this;
  if (name == "Task") {
    return ObjectRef(std::make_shared<Function>("Task", [self](const List& args, const Dict& kwargs) {
      Dict rest;
      auto a = bind_arguments("Task", args, kwargs, {{"testscript"}, {"taskid", Value()}}, &rest);
      return Value(ObjectRef(
          self->create(testscript_argument(a[0]), taskid_argument(a[1]), std::move(rest))));
    }));
  }
  return ObjectRef(std::make_shared<Function>("run", [self](const List& args, const Dict& kwargs) {
    Dict rest;
    auto a = bind_arguments("run", args, kwargs, {{"testscript"}, {"taskid", Value()}}, &rest);
    return results::to_value(
        self->run(testscript_argument(a[0]), taskid_argument(a[1]), std::move(rest)));
  }));
}

// Logs under the mutex, as start() and finish_locked() do, so lines from waits in several threads
// go out one at a time. Those two hold the mutex already and use logger() directly.
void TaskManager::log_info(const std::string& text) const {
  std::lock_guard lock(mutex_);
  logger().info(text);
}

std::int64_t TaskManager::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

// Returns a copy, so the caller can go through it without the lock. start() adds an entry for each
// task whose process could not be launched.
std::vector<std::string> TaskManager::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::string TaskManager::error_str() const {
  std::string out;
  for (const auto& e : errors()) out += e + "\n";
  return out;
}

std::vector<std::shared_ptr<Task>> TaskManager::tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

// This is a snapshot: another thread may finish a task in it before the caller gets there. wait()
// then returns the stored result, and terminate() returns without doing anything.
std::vector<std::shared_ptr<Task>> TaskManager::unfinished() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Task>> out;
  for (const auto& t : tasks_)
    if (t->state_ == Task::State::running) out.push_back(t);
  return out;
}

// Answers false from close() until the next start_fork_server().
bool TaskManager::accepting() const {
  std::lock_guard lock(mutex_);
  return !closed_;
}

// Returns the ids in the rerun plan for which start() let no task run. With a plan for "a" and "b"
// and a single started task "a", that is "b". A task whose launch failed counts as run; without a
// mapping for a plan the list is empty.
std::vector<std::string> TaskManager::unmatched_rerun_ids() const {
  Value plan = ask(hooks_.rerun_plan);
  std::vector<std::string> out;
  if (!plan.is_dict()) return out;
  std::lock_guard lock(mutex_);
  const Dict& d = plan.as_dict();
  for (std::size_t i = 0; i < d.size(); ++i) {
    std::string id = d.key_at(i).str();
    bool ran = false;
    for (const auto& t : tasks_) ran = ran || t->taskid == id;
    if (!ran) out.push_back(id);
  }
  return out;
}

// The new task is in neither tasks_ nor count_ until start() lets it run, and its id is compared
// with those of other tasks there, not here. made_ counts named tasks too: an unnamed task created
// after one named "a" becomes "Task-2".
std::shared_ptr<Task> TaskManager::create(std::string testscript,
                                          std::optional<std::string> taskid, Dict kwargs) {
  if (testscript.empty()) throw TypeError("a task needs the test script's path");
  std::lock_guard lock(mutex_);
  std::string id = taskid ? *taskid : "Task-" + std::to_string(made_ + 1);
  // Throws before made_ goes up, so a refused id uses up no number.
  check_taskid(id);
  ++made_;
  auto task = std::make_shared<Task>(std::move(id), std::move(testscript), std::move(kwargs));
  task->owner_ = this;
  task->self_ = task;
  return task;
}

// Throws on misuse: a pending interrupt, a closed manager, a second start or an id used before. A
// failed launch does not throw but becomes an errored result, which wait() returns like any other.
void TaskManager::start(const std::shared_ptr<Task>& task) {
  if (interrupt::pending()) throw KeyboardInterrupt({}, interrupt::signal());
  reporter::ReportClient* client = ask(hooks_.report_client);
  Value plan = ask(hooks_.rerun_plan);
  {
    std::lock_guard lock(mutex_);
    if (closed_)
      throw RuntimeError("task " + task->taskid +
                         ": no task can start now, the job file's part of the run is over");
    if (task->state_ != Task::State::created)
      throw ValueError("task " + task->taskid + " was started already");
    if (started_ids_.contains(task->taskid))
      throw ValueError("task id " + Value(task->taskid).repr() +
                       " is taken by a task started before; give each task its own id");
    // The id is taken even when the plan leaves the task out, so a second task of that name is
    // refused either way and no two tasks share a log file.
    started_ids_.insert(task->taskid);
    // A task left out enters neither tasks_ nor count_, is not tallied and gets no record with the
    // reporter. wait() returns its skipped result at once.
    if (plan.is_dict() && !plan.as_dict().contains(std::string_view(task->taskid))) {
      task->state_ = Task::State::done;
      task->result = results::Skipped.clone("not in the rerun plan");
      logger().info("Task " + task->taskid + " is not in the rerun plan: not run");
      return;
    }
    // State and number are set before the launch, so a failed one ends through finish_locked()
    // with the same console name as its start line.
    task->state_ = Task::State::running;
    tasks_.push_back(task);
    task->number_ = ++count_;
    if (client) {
      Dict record;
      record.set("id", task->taskid);
      record.set("name", os::path::basename(task->testscript));
      record.set("testscript", task->testscript);
      record.set("logfile", task_log_path(ask(hooks_.directory), task->taskid));
      // Its task process enters it as soon as it runs, over a connection
      // of its own: the server reads this record first.
      client->start_task(record, false);
    }
    // The total is not known before the job file ends: a running count.
    logger().info(console_name(*task) + " started");
    // Taken before the server is started and asked, so the runtime includes the launch itself.
    task->started_ = std::chrono::steady_clock::now();
    // Under the lock, so a wait in another thread finds the process there.
    try {
      // Does nothing while the server runs. One that is gone is started anew, and if that throws
      // it counts as this task's failed launch.
      start_server();
      Dict request{{"taskid", task->taskid},
                   {"testscript", task->testscript},
                   {"kwargs", task->kwargs}};
      task->process_ = server_.launch(Value(std::move(request)));
    } catch (const std::exception&) {
      std::string reason = "could not start: " + exception_line(std::current_exception());
      errors_.push_back("task " + task->taskid + ": " + reason);
      // A made-up report takes the same path as a real one, so tally, reporter and console all
      // learn of the failure. The mutex is held here, hence finish_locked() and not finish().
      finish_locked(*task, TaskEnd{Value(Dict{{"result", "errored"}, {"reason", reason}}),
                                   std::nullopt});
    }
  }
}

// Returns nothing when the timeout ran out and the task goes on. The mutex is held just to look at
// the state: during the wait other threads can start, query or stop tasks, and on_message takes
// the mutex itself through log_info().
std::optional<results::Result> TaskManager::wait(const std::shared_ptr<Task>& task,
                                                 std::optional<milliseconds> timeout) {
  {
    std::lock_guard lock(mutex_);
    if (task->state_ == Task::State::created)
      throw RuntimeError("task " + task->taskid + " was not started");
    if (task->state_ == Task::State::done) return task->result;
  }
  auto on_message = [&](const std::string& m) { log_info(task->taskid + ": " + m); };
  std::optional<TaskEnd> end = task->process_.wait(timeout, on_message);
  // No end means a timeout or an interrupt. On an interrupt the task is stopped and its end
  // recorded before the exception goes out, so it has a result by the time the job file sees
  // KeyboardInterrupt.
  if (!end && interrupt::pending()) {
    std::string reason = "interrupted by " + signal_text(interrupt::signal());
    {
      std::lock_guard lock(mutex_);
      // The first reason stays: a terminate() in another thread that came earlier keeps its own.
      if (!task->stopped_because_) task->stopped_because_ = reason;
    }
    finish(*task, task->process_.stop(milliseconds(3000), milliseconds(3000), on_message));
    throw KeyboardInterrupt({}, interrupt::signal());
  }
  if (!end) return std::nullopt;
  return finish(*task, *end);
}

// A process that has ended counts as not alive even before a wait() has collected it, while the
// state still says running.
bool TaskManager::is_alive(const Task& task) const {
  std::lock_guard lock(mutex_);
  return task.state_ == Task::State::running && !task.process_.ended();
}

std::optional<results::Result> TaskManager::result_of(const Task& task) const {
  std::lock_guard lock(mutex_);
  return task.result;
}

// A task not started or already done is left alone. The reason is stored before the process is
// stopped, so a wait() in another thread that collects the end first finds it and does not report
// a plain kill.
void TaskManager::terminate(const std::shared_ptr<Task>& task, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (task->state_ != Task::State::running) return;
    if (!task->stopped_because_) task->stopped_because_ = reason;
  }
  auto on_message = [&](const std::string& m) { log_info(task->taskid + ": " + m); };
  finish(*task, task->process_.stop(milliseconds(3000), milliseconds(3000), on_message));
}

// Stores the reasons for all tasks before the first signal goes out. Otherwise a wait() in another
// thread could collect a task ended by that SIGTERM and call it errored.
void TaskManager::terminate_all(const std::string& reason) {
  std::vector<std::shared_ptr<Task>> running = unfinished();
  // All get SIGTERM at once, so the bounds run side by side.
  for (const auto& task : running) {
    std::lock_guard lock(mutex_);
    if (!task->stopped_because_) task->stopped_because_ = reason;
  }
  for (const auto& task : running) task->process_.signal(SIGTERM);
  for (const auto& task : running) terminate(task, reason);
}

// Results are dropped here because each stays in its task. A KeyboardInterrupt out of one wait
// ends the loop and leaves the tasks after it running.
void TaskManager::wait_all() {
  for (const auto& task : unfinished()) wait(task);
}

// A failed launch or a task outside the rerun plan is done when start() returns, so wait() hands
// back its result without looking at a process.
results::Result TaskManager::run(std::string testscript, std::optional<std::string> taskid,
                                 Dict kwargs) {
  std::shared_ptr<Task> task = create(std::move(testscript), std::move(taskid), std::move(kwargs));
  start(task);
  return *wait(task);
}

results::Result TaskManager::finish(Task& task, const TaskEnd& end) {
  std::lock_guard lock(mutex_);
  return finish_locked(task, end);
}

// Needs the mutex held; finish() is the way in for callers without it.
results::Result TaskManager::finish_locked(Task& task, const TaskEnd& end) {
  // wait() and terminate() in different threads may collect the same end. The first records it and
  // the other gets the stored result, so a task is tallied, reported and logged once.
  if (task.state_ == Task::State::done) return *task.result;
  results::Result result = task_result(end, task.stopped_because_);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - task.started_).count();
  // Set before the hooks are called, so a hook that throws still leaves the task done, with its
  // result in place.
  task.state_ = Task::State::done;
  task.result = result;
  task.runtime_seconds = seconds;
  if (hooks_.tally) hooks_.tally(result);
  if (reporter::ReportClient* client = ask(hooks_.report_client)) {
    Dict record;
    record.set("id", task.taskid);
    record.set("result", results::to_value(result));
    if (result.reason()) record.set("reason", *result.reason());
    record.set("runtime", seconds);
    if (auto cause = cause_of(end, task.stopped_because_))
      record.set("cause", *cause);
    try {
      // The task's own records are stored (its process synced before its
      // result came), so this one need not wait: the reporter's sync at
      // the end of the run answers for it.
      client->stop_task(record, false);
    } catch (const std::exception&) {
      // A failure to report is logged and changes nothing else, as the result is stored and
      // tallied by now.
      logger().error(task.taskid + ": could not report its end: " +
                     exception_line(std::current_exception()));
    }
  }
  std::string line = console_name(task) + " " + std::string(results::to_text(result)) +
                     " (" + format_seconds(seconds) + ")";
  if (result.reason() && !result.reason()->empty())
    line += ": " + *result.reason();
  logger().info(line);
  return result;
}

// Start and end lines carry the same number, which pairs them when tasks overlap: the second task
// started, "Task-2" with script "/jobs/login.py", reads "[2] Task-2: login.py".
std::string TaskManager::console_name(const Task& task) {
  return "[" + std::to_string(task.number_) + "] " + task.taskid + ": " +
         os::path::basename(task.testscript);
}

// The flag must be set before the server ends. start() holds the mutex from its check of closed_
// to the end of its launch, so after this block no launch is under way and none can bring the
// server back.
void TaskManager::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // The server's own exit is reaped later, by stop_fork_server().
  server_.end();
}

// Undoes close() and has the server up before the first task asks for it.
void TaskManager::start_fork_server() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  start_server();
}

// The first callback receives the request that start() built and runs the task; the second runs in
// a spare, ahead of any request.
void TaskManager::start_server() {
  if (server_.running()) return;
  // A spare connects to the report server while it waits, not once its
  // task has come.
  server_.start([this](const Value& request, int fd) { return task_body(request, fd); },
                [this] {
                  if (auto* client = ask(hooks_.report_client))
                    client->open_connection();
                });
}

void TaskManager::stop_fork_server() noexcept { server_.stop(); }

// In the task process.
int TaskManager::task_body(const Value& request, int message_fd) {
  const Dict& d = request.as_dict();
  // This task lives in this process alone and has no manager behind it. The job process learns of
  // it through messages, reporter records and the result line.
  Task task(d.at("taskid").as_text(), d.at("testscript").as_text(),
            d.at("kwargs").is_dict() ? d.at("kwargs").as_dict() : Dict());
  // From here on, messages registered on the task go to the job process, where wait() or
  // terminate() logs them.
  task.manager.fd_ = message_fd;
  reporter::ReportClient* client = ask(hooks_.report_client);
  // The task's records need no answer each: they go out as they come, in
  // order, and one sync below answers for all of them.
  if (client) client->enable_streaming();
  if (client) client->enter_task(task.taskid);
  std::string directory = ask(hooks_.directory);
  results::Result result = results::Errored;
  // An interrupt in the pre-task stage counts like one in the script: aborted. Any other exception
  // leaves this function before the result line is written.
  try {
    if (hooks_.stage_runner) hooks_.stage_runner(task, module::Stage::pre_task);
    harness::ScriptRequest script;
    script.testscript = task.testscript;
    script.taskid = task.taskid;
    script.kwargs = task.kwargs;
    // A predicate over section names (the rerun plugin's Matcher) reaches
    // the script as the names it accepts, its "args": scripts read JSON.
    Value uids = task.kwargs.get("uids");
    if (uids.is_object()) {
      uids = uids.getattr("args");
      script.kwargs.set("uids", uids);
    }
    script.uids = std::move(uids);
    const auto& logfile = log::managed_handlers::tasklog()->logfile();
    // A log file already open wins over the default path, which is the one start() gave to the
    // reporter.
    script.logfile = logfile ? logfile->string() : task_log_path(directory, task.taskid);
    script.runinfo_dir = directory;
    script.testbed_file = ask(hooks_.testbed_file);
    result = harness::run_script(script, client);
  } catch (const KeyboardInterrupt&) {
    // The interrupt is dealt with now. Left pending, it could cut short the post-task stage and
    // the final sync as well.
    interrupt::clear();
    result = results::Aborted.clone("interrupted");
  }
  // Set before the post-task stage so that its hooks can read the result. What they do to
  // task.result changes nothing in the report, which is built from the local copy.
  task.result = result;
  try {
    if (hooks_.stage_runner)
      hooks_.stage_runner(task, module::Stage::post_task);
  } catch (const KeyboardInterrupt&) {
    interrupt::clear();  // stopped while tidying: the result still goes out
  }
  // Every record of this process is stored before its result goes out:
  // the job process stops the task on that result.
  if (client) {
    try {
      client->sync();
    } catch (const std::exception&) {
      // A failed sync turns the outcome into an errored one, combined with the script's own result
      // rather than replacing it.
      result = results::Errored.clone("reporting the task failed: " +
                                      exception_line(std::current_exception())) +
               result;
    }
  }
  // These are the keys task_result() reads; a null reason means the result has none.
  Dict report{{"result", std::string(results::to_text(result))},
              {"reason", result.reason() ? Value(*result.reason()) : Value()}};
  // Output still in stdio buffers must be written before the result, since the job process may
  // treat the task as over once it has that line.
  std::fflush(nullptr);
  // JSON escapes newlines inside texts, so a reason of several lines still travels as one line.
  os::write_all(message_fd,
                       std::string(1, ForkServer::kResultMark) + to_json_compact(Value(report)) + "\n");
  // The result is out; what the script left running goes now.
  os::end_own_process_group(task_wire::kLeftoverGrace);
  return 0;
}

}  // namespace tolvar::runvex
