// The cost of the result files of a big job: "ledgex.xml" (with
// "report.html") and the HTML log page over TASKS tasks of SECTIONS
// top-level sections each, every section with one step whose log slice is
// SLICE bytes (defaults: 100 x 1,000 x 10,000 = 100,000 slices, ~1 GB of
// task logs). The logs and the result tree are generated directly, without
// running tasks; each file is then made by the real plugin in a process of
// its own, so each peak memory is that step's alone. A benchmark, not a test.
//
//   result_files_bench [--tasks N] [--sections N] [--slice BYTES] [--dir DIR]
//
// Prints, per step, the wall time, the resident memory of the step's
// process before the hook (the tree loaded), its peak during the hook and
// the difference, and the largest slice.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugins/bases.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/synchro.hpp"

namespace fs = std::filesystem;
using namespace tolvar;

namespace {

struct Options {
  long tasks = 100;
  long sections = 1000;
  long slice = 10000;
  fs::path dir;
};

// The job's tree as job.details() gives it: a new value, handed over, not
// copied, so the copy's memory is not counted as the hook's.
class TreeReporter : public runvex::Reporter {
 public:
  TreeReporter(runvex::Runtime& runtime, Value tree)
      : Reporter(runtime), tree_(std::move(tree)) {}
  std::string type_name() const override { return "TreeReporter"; }
  void start() override {}
  void stop() override {}
  std::unique_ptr<runvex::JobContext> child() override { return nullptr; }
  std::unique_ptr<runvex::PluginReporter> plugin(runvex::Plugin&,
                                                 Object&) override {
    return nullptr;
  }
  Value details() override { return std::move(tree_); }
  reporter::ReportClient* client() override { return nullptr; }

 private:
  Value tree_;
};

class StageReporter : public runvex::PluginReporter {
 public:
  using PluginReporter::PluginReporter;
  void start() override {}
  void stop() override {}
  bool started() const override { return false; }
  std::unique_ptr<runvex::PluginContext> report(
      std::string, runvex::ReportOptions) override {
    return nullptr;
  }
  std::unique_ptr<runvex::SectionReporter> child(ObjectRef) override {
    return nullptr;
  }
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::string status = os::fs::read_text("/proc/self/status");
  std::size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::stol(status.substr(at + field.size() + 2));
}

// Resets the peak (VmHWM) to the current resident size, so the peak read
// after a step is that step's own.
void reset_peak() { os::fs::write_text("/proc/self/clear_refs", "5"); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

const char* kResults[] = {"passed", "passed",  "passed",
                          "failed", "skipped", "errored"};

void generate(const Options& o) {
  fs::create_directories(o.dir / "run");
  // One line of log text; a slice is whole lines of it.
  std::string line = "2026-01-01T00:00:00: %INFO: ";
  while (line.size() < 99) line += "abcdefghij"[line.size() % 10];
  line = line.substr(0, 99) + "\n";
  std::string text;
  while (static_cast<long>(text.size()) + 100 <= o.slice) text += line;
  text.resize(static_cast<std::size_t>(o.slice), 'x');

  List tasks;
  long long bytes = 0;
  for (long t = 1; t <= o.tasks; ++t) {
    std::string id = "Task-" + std::to_string(t);
    std::string file = "TaskLog." + id;
    os::fs::AtomicFile log(o.dir / "run" / file);
    List sections;
    std::int64_t offset = 0;
    for (long s = 1; s <= o.sections; ++s) {
      log.write(text);
      std::string sid = "tc_" + std::to_string(s);
      Dict step{
          {"id", "step"},
          {"fullid", id + "." + sid + ".step"},
          {"name", "step"},
          {"type", "Testcase"},
          {"result", "passed"},
          {"runtime", 0.001},
          {"logs", Dict{{"file", file},
                        {"begin", offset},
                        {"size", static_cast<std::int64_t>(text.size())}}},
          {"extra", Dict()},
          {"metadata", Dict()},
          {"sections", List()}};
      offset += static_cast<std::int64_t>(text.size());
      sections.push_back(Dict{{"id", sid},
                              {"fullid", id + "." + sid},
                              {"name", sid},
                              {"type", "Testcase"},
                              {"result", kResults[s % std::size(kResults)]},
                              {"runtime", 1.25},
                              {"extra", Dict{{"swversion", "1.0"}}},
                              {"metadata", Dict()},
                              {"sections", List{Value(step)}}});
    }
    log.commit();
    bytes += offset;
    tasks.push_back(Dict{{"id", id},
                         {"name", id},
                         {"testscript", "/suite/t.py"},
                         {"result", "failed"},
                         {"runtime", 10.0},
                         {"logfile", file},
                         {"sections", std::move(sections)}});
  }
  Dict summary{{"passed", o.tasks / 2},
               {"passx", 0},
               {"failed", o.tasks - o.tasks / 2},
               {"errored", 0},
               {"aborted", 0},
               {"blocked", 0},
               {"skipped", 0},
               {"success_rate", 50.0}};
  Value tree = Dict{{"name", "bench"},
                    {"stoptime", "2026-01-01T00:00:00.000000+00:00"},
                    {"summary", summary},
                    {"tasks", std::move(tasks)}};
  os::fs::write_text(o.dir / "tree.json", to_json(tree));
  std::printf(
      "generated %ld tasks x %ld sections = %ld slices of %ld bytes, %.2f GB "
      "of logs\n",
      o.tasks, o.sections, o.tasks * o.sections, o.slice, bytes / 1e9);
}

// One step in this process: the plugin's post_job over the stored tree.
int run_step(const Options& o, const std::string& step) {
  Value tree = from_json(os::fs::read_text(o.dir / "tree.json"), "tree.json");
  runvex::Runtime runtime;
  auto synchro = std::make_shared<runvex::Synchro>();
  synchro->start();
  runtime.set_synchro(synchro);
  runvex::Job job(runtime);
  job.name = "bench";
  runvex::Keepsake keepsake(runtime);
  keepsake.keepsake_dir = (o.dir / "run").string();
  TreeReporter top(runtime, std::move(tree));
  StageReporter stage(top);
  runtime.set_directory(keepsake.keepsake_dir);
  runtime.set_keepsake(&keepsake);
  runtime.set_job(&job);
  runtime.set_reporter(&top);
  runtime.args().set("ledgex", true);
  runtime.args().set("html_logs", true);
  const char* cls = step == "ledgex" ? "LedgexPlugin" : "ViewsheafPlugin";
  const char* mod = step == "ledgex" ? "tolvar.runvex.plugins.ledgex"
                                     : "tolvar.runvex.plugins.viewsheaf";
  std::unique_ptr<runvex::Component> plugin =
      module::find_class(mod, cls).construct(runtime);
  auto& base = dynamic_cast<runvex::plugins::BasePlugin&>(*plugin);
  reset_peak();
  long before = status_kib("VmRSS");
  auto start = std::chrono::steady_clock::now();
  base.run(job, "post_job", stage);
  double took = seconds_since(start);
  long after = status_kib("VmHWM");
  Value error = base.errors().get("post_job", Value());
  if (!error.is_null()) {
    std::fprintf(stderr, "%s failed:\n%s\n", step.c_str(), error.str().c_str());
    return 1;
  }
  const char* file = step == "ledgex" ? "ledgex.xml" : "TaskLog.bench.html";
  std::printf(
      "%-7s %8.2f s  resident: %7.1f MiB before the hook, peak %7.1f MiB "
      "during it"
      " (+%.1f MiB)  %s: %.1f MB  largest slice: %ld bytes\n",
      step.c_str(), took, before / 1024.0, after / 1024.0,
      (after - before) / 1024.0, file,
      static_cast<double>(fs::file_size(o.dir / "run" / file)) / 1e6, o.slice);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string step = "all";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tasks")
      o.tasks = std::stol(next());
    else if (a == "--sections")
      o.sections = std::stol(next());
    else if (a == "--slice")
      o.slice = std::stol(next());
    else if (a == "--dir")
      o.dir = next();
    else if (a == "--step")
      step = next();
    else {
      std::fprintf(
          stderr,
          "usage: %s [--tasks N] [--sections N] [--slice BYTES] [--dir DIR]\n",
          argv[0]);
      return 2;
    }
  }
  try {
    if (step != "all") return run_step(o, step);
    bool own_dir = o.dir.empty();
    if (own_dir)
      o.dir = fs::temp_directory_path() /
              ("tolvar-bench-results." + std::to_string(::getpid()));
    auto start = std::chrono::steady_clock::now();
    generate(o);
    std::printf("(generating took %.2f s)\n", seconds_since(start));
    std::fflush(stdout);
    int status = 0;
    for (const char* s : {"ledgex", "page"}) {
      std::vector<std::string> words = {
          fs::read_symlink("/proc/self/exe").string(),
          "--tasks",
          std::to_string(o.tasks),
          "--sections",
          std::to_string(o.sections),
          "--slice",
          std::to_string(o.slice),
          "--dir",
          o.dir.string(),
          "--step",
          s};
      os::RunResult r = os::run(words, {.merge_stderr = true});
      std::fputs(r.out.c_str(), stdout);
      if (r.status.code != 0) status = 1;
    }
    if (own_dir) fs::remove_all(o.dir);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "result_files_bench: %s\n", e.what());
    return 1;
  }
}
