// The rerun part of the results benchmark: "rerun.results" for a job of
// 100 tasks with up to 1,000 sections each (100,000 sections), written by
// the rerun plugin's post_job and read back by a later run's pre_job, at
// growing sizes to show the time is linear in the sections. Prints the
// times, the time per section and the peak memory. A benchmark, not a
// test.
//
//   cmake --build build --target rerun_bench && build/bench/rerun_bench [TASKS]
//   [SECTIONS] [ROUNDS]
//
// The result tree is the shape job.details() gives (ids, types, results,
// runtimes, log slices, extras, sub-sections), built in memory: the time of
// fetching it from the report server belongs to the reporter, not here.
// "+KiB" is how far the resident set grew during the writes or reads (the
// write's includes the copy of the tree that job.details() returns);
// "peak KiB" is the measuring process's peak, the writer's tree included.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvar/os/process.hpp"
#include "tolvar/os/tempdir.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/rerun.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/synchro.hpp"

namespace {

using namespace tolvar;
using Clock = std::chrono::steady_clock;

// Hands out a prepared tree as the finished job's details.
class TreeReporter : public runvex::Reporter {
 public:
  using Reporter::Reporter;
  std::string type_name() const override { return "TreeReporter"; }
  void start() override {}
  void stop() override {}
  std::unique_ptr<runvex::JobContext> child() override { return nullptr; }
  std::unique_ptr<runvex::PluginReporter> plugin(runvex::Plugin&,
                                                 Object&) override {
    return nullptr;
  }
  Value details() override { return tree; }
  reporter::ReportClient* client() override { return nullptr; }
  Value tree;
};

Value section(const std::string& task, const std::string& id, const char* type,
              const char* result, std::int64_t begin) {
  Dict logs{{"file", "TaskLog." + task}, {"begin", begin}, {"size", 10240}};
  Dict s;
  s.set("id", id);
  s.set("fullid", task + "." + id);
  s.set("name", id);
  s.set("type", type);
  s.set("result", result);
  s.set("runtime", 0.25);
  s.set("logs", std::move(logs));
  s.set("extra", Dict());
  s.set("metadata", Dict());
  s.set("sections", List());
  return s;
}

// Sections per task: common setup, testcases (one in a hundred failed),
// common cleanup.
Value job_tree(int tasks, int sections) {
  List task_list;
  for (int t = 1; t <= tasks; ++t) {
    std::string id = "Task-" + std::to_string(t);
    List list;
    std::int64_t begin = 0;
    for (int s = 0; s < sections; ++s, begin += 10240) {
      if (s == 0) {
        list.push_back(
            section(id, "common_setup", "CommonSetup", "passed", begin));
      } else if (s == sections - 1) {
        list.push_back(
            section(id, "common_cleanup", "CommonCleanup", "passed", begin));
      } else {
        list.push_back(section(id, "testcase_" + std::to_string(s), "Testcase",
                               s % 100 == 7 ? "failed" : "passed", begin));
      }
    }
    Dict task;
    task.set("id", id);
    task.set("name", "script_" + std::to_string(t) + ".py");
    task.set("testscript",
             "/srv/tests/scripts/script_" + std::to_string(t) + ".py");
    task.set("sections", std::move(list));
    task_list.push_back(std::move(task));
  }
  Dict tree;
  tree.set("name", "bench");
  tree.set("tasks", std::move(task_list));
  return tree;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

struct Measure {
  double best_ms = 0;
  long growth_kib = 0;  // resident set growth above the start of the step
  long peak_kib = 0;    // the measuring process's peak
};

// A run as far as the rerun plugin sees it: runtime, job, run directory,
// options and the result tree.
struct Run {
  explicit Run(const std::string& dir) {
    synchro->start();
    runtime.set_synchro(synchro);
    job.name = "bench";
    keepsake.keepsake_dir = dir;
    runtime.set_keepsake(&keepsake);
    runtime.set_directory(dir);
    runtime.set_job(&job);
    runtime.set_reporter(&trees);
    runtime.args().set(
        "rerun_condition",
        Value::list({"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}));
    runtime.args().set("rerun_file", dir + "/rerun.results");
    runtime.args().set("rerun_tasks", Value::list());
  }
  runvex::Runtime runtime;
  std::shared_ptr<runvex::Synchro> synchro =
      std::make_shared<runvex::Synchro>();
  runvex::Job job{runtime};
  runvex::Keepsake keepsake{runtime};
  TreeReporter trees{runtime};
};

// Times `step` (best of `rounds`) in the process it is called in, with the
// high-water mark reset first (Linux clear_refs 5), so the growth is the
// step's own.
Measure measure(int rounds, const std::function<void()>& step) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  Measure m;
  long start = status_kib("VmRSS");
  m.best_ms = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    step();
    m.best_ms = std::min(
        m.best_ms,
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  m.growth_kib = status_kib("VmHWM") - start;
  m.peak_kib = status_kib("VmHWM");
  return m;
}

// Runs `body` in a fresh process (so one size's memory never serves the
// next) and returns what it measured.
Measure in_child(const std::function<Measure()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  os::Process child = os::fork_child([&]() -> int {
    ::close(fds[0]);
    Measure m = body();
    if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m))
      return 1;
    return 0;
  });
  ::close(fds[1]);
  Measure m;
  ssize_t n = ::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  child.wait();
  if (n != static_cast<ssize_t>(sizeof m))
    throw std::runtime_error("a measuring process failed");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 100;
  const int max_sections = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  os::TempDir dir = os::TempDir::create("rerun-bench-");
  const std::string run_dir = dir.path().string();

  std::printf(
      "rerun.results for %d tasks: best of %d rounds, each size in fresh "
      "processes\n",
      tasks, rounds);
  std::printf("%9s %9s %8s %11s %9s %8s %10s %9s %10s\n", "sections",
              "write ms", "us/sect", "write +KiB", "read ms", "us/sect",
              "read +KiB", "file KiB", "peak KiB");
  std::vector<int> sizes;
  for (int s = max_sections; s >= 8 && sizes.size() < 4; s /= 2)
    sizes.insert(sizes.begin(), s);
  long peak = 0;
  for (int sections : sizes) {
    const double total = static_cast<double>(tasks) * sections;
    Measure write = in_child([&] {
      Run run(run_dir);
      run.trees.tree = job_tree(tasks, sections);
      runvex::plugins::RerunPlugin writer(run.runtime);
      return measure(rounds, [&] { writer.post_job(run.job); });
    });
    std::size_t planned = 0;
    Measure read = in_child([&] {
      Run run(run_dir);
      Measure m = measure(rounds, [&] {
        runvex::plugins::RerunPlugin reader(run.runtime);
        run.job.rerun_dict = Value();
        reader.pre_job(run.job);
      });
      planned = run.job.rerun_dict.as_dict().size();
      if (planned != static_cast<std::size_t>(tasks))
        throw std::runtime_error("wrong plan");
      return m;
    });
    peak = std::max({peak, write.peak_kib, read.peak_kib});
    std::printf(
        "%9.0f %9.1f %8.2f %11ld %9.1f %8.2f %10ld %9ld %10ld\n", total,
        write.best_ms, 1000.0 * write.best_ms / total, write.growth_kib,
        read.best_ms, 1000.0 * read.best_ms / total, read.growth_kib,
        static_cast<long>(
            std::filesystem::file_size(run_dir + "/rerun.results") / 1024),
        std::max(write.peak_kib, read.peak_kib));
  }
  std::printf("peak resident set of any measuring process: %ld KiB\n", peak);
  return 0;
}
