// The report server's own cost: a run of TASKS tasks of SECTIONS sections
// each, recorded as a job records them (the job's connection opens and
// stops each task; the task's own connection enters it and sends its
// sections, as the harness sends them), then the report files written.
// Prints the server's own CPU time and peak resident set, taken when it
// is reaped, its resident set once it holds every record (before the files
// are written), and the wall time. A benchmark, not a test.
//
//   report_server_bench [TASKS] [SECTIONS]
//
// The records go from this process, which forks nothing but the server,
// so the figures of its reaped children are the server's alone. tasks.sh
// builds it against the build tree it measures.

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/server.hpp"
#include "tolvar/value.hpp"

namespace {

using namespace tolvar;

double seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// The resident set of this process's one child, the server, in KiB.
long server_rss_kib() {
  std::ifstream children("/proc/self/task/" + std::to_string(::getpid()) +
                         "/children");
  long pid = 0;
  if (!(children >> pid)) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A task process streams its records where the build can, and syncs once
// at its end; an older build waits for each.
template <class Client>
void stream(Client& client) {
  if constexpr (requires { client.enable_streaming(); }) client.enable_streaming();
}
template <class Client>
void sync(Client& client) {
  if constexpr (requires { client.sync(); }) client.sync();
}

void run_task(const std::string& socketpath, reporter::ReportClient& job,
              const std::string& dir, int t, int sections) {
  const std::string id = "Task-" + std::to_string(t);
  const std::string logfile = dir + "/TaskLog." + id;
  job.start_task(Dict{{"id", id},
                      {"name", "bench.sh"},
                      {"testscript", dir + "/bench.sh"},
                      {"logfile", logfile}});
  reporter::ReportClient task(socketpath);
  task.connect();
  stream(task);
  task.enter_task(id);
  std::int64_t offset = 0;
  for (int s = 1; s <= sections; ++s) {
    const std::string sid = "point_" + std::to_string(s);
    Dict start;
    start.set("id", sid);
    start.set("type", "Testcase");
    start.set("name", sid);
    start.set("logfile", logfile);
    start.set("log_begin", offset);
    start.set("log_size", 20);
    task.start_section(start);
    Dict stop;
    stop.set("id", sid);
    stop.set("result", "passed");
    stop.set("runtime", 0.001);
    task.stop_section(stop);
    offset += 20;
  }
  sync(task);
  task.close();
  job.stop_task(Dict{{"id", id}, {"result", "passed"}, {"runtime", 0.5}});
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 100;
  const int sections = argc > 2 ? std::atoi(argv[2]) : 1000;
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/tolvar-report-bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;

  const auto t0 = std::chrono::steady_clock::now();
  long tree_kib = -1;
  {
    reporter::ReportServer server(dir);
    server.start_server();
    reporter::ReportClient job(server.socketpath());
    job.connect();
    job.start_testsuite(Dict{{"name", "bench"}, {"id", "bench-1"}});
    for (int t = 1; t <= tasks; ++t)
      run_task(server.socketpath(), job, dir, t, sections);
    job.stop_testsuite(Dict{{"name", "bench"}, {"num_tasks", tasks}});
    tree_kib = server_rss_kib();
    job.generate_report();
    job.generate_xml();
    job.close();
    server.stop_server();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
          .count();

  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  std::uintmax_t report_bytes = fs::file_size(fs::path(dir) / "report.json");
  std::printf(
      "report server: %d tasks x %d sections = %d sections\n"
      "server_cpu_s %.3f\nserver_user_s %.3f\nserver_sys_s %.3f\n"
      "server_peak_kib %ld\nserver_tree_kib %ld\nwall_s %.3f\n"
      "report_json_bytes %ju\n",
      tasks, sections, tasks * sections,
      seconds(usage.ru_utime) + seconds(usage.ru_stime),
      seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss,
      tree_kib, wall, report_bytes);
  fs::remove_all(dir);
  return 0;
}
