// "tolvar logs view" as users and the live-view plugin start it: the real
// program as a child process, fetched with a real HTTP client on loopback.
// The test process stays single-threaded (children start with posix_spawn).

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/chromium.hpp"
#include "support/loopback.hpp"
#include "support/program.hpp"
#include "tolvar/logview/command.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::logview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads what `fd` gives until `stop` says enough, EOF or the deadline.
std::string read_until(int fd, std::chrono::milliseconds bound,
                       const std::function<bool(const std::string&)>& stop) {
  std::string out;
  const auto deadline = Clock::now() + bound;
  // `stop` is asked before the first read too, so it must cope with an empty string.
  while (!stop(out)) {
    // The time left is worked out anew each round, so a writer that trickles bytes cannot stretch
    // the bound.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both end the loop; the caller gets what was read so far and
    // cannot tell the two from EOF.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // A whole chunk is kept, so the result may run past the point `stop` was looking for.
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool can_connect(int port) { return test_support::connect_loopback(port).is_open(); }

// The status of one request sent byte for byte as given, so paths reach
// the viewer without a client's normalising or encoding.
int raw_status(int port, const std::string& target) {
  os::Fd fd = test_support::connect_loopback(port);
  if (!fd.is_open()) return -1;
  std::string request =
      "GET " + target +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_until(fd.get(), 10s, [](const std::string& s) {
    return s.find("\r\n") != std::string::npos;
  });
  // "HTTP/1.1 " is 9 characters and the status the next 3, hence at least 12: "HTTP/1.1 404 Not
  // Found" gives 404. An answer that is cut short or missing gives -1, which no row expects.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(answer.substr(9, 3));
}

// One viewer process. Its owner stops and reaps it.
class Viewer {
 public:
  explicit Viewer(std::vector<std::string> args,
                  std::map<std::string, std::optional<std::string>> env = {}) {
    os::SpawnOptions o;
    o.argv = {test_support::kProgram.string(), "logs", "view"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_update = std::move(env);
    // Nothing drains the two pipes until a test asks for their text, so a viewer that writes more
    // than a pipe holds would block until then.
    o.std_out = os::Redirect::pipe();
    o.std_err = os::Redirect::pipe();
    process_ = os::spawn(o);
  }

  /// Whether it accepts on `port` within a bound (false once it ended).
  bool wait_serving(int port) {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      // Asked before connecting, so a viewer that ended early gives false at once instead of using
      // up the 15 seconds, even if something else accepts on the port.
      if (process_.poll()) return false;
      if (can_connect(port)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Call it once: each call waits for a newline in newly read text and does not look at what
  // `line_buffer_` already holds. Text read past the first line stays in that buffer and is
  // missing from `rest_of_stdout`. Without a newline in time, all text read so far is returned.
  std::string first_line() {
    line_buffer_ += read_until(
        process_.stdout_pipe().get(), 15s,
        [](const std::string& s) { return s.find('\n') != std::string::npos; });
    return line_buffer_.substr(0, line_buffer_.find('\n'));
  }
  /// SIGTERM (or `sig`), then the status within a bound.
  std::optional<os::ExitStatus> stop(int sig = SIGTERM) {
    process_.send_signal(sig);
    // An empty result equals no ExitStatus, so a test that compares with one also fails when the
    // viewer does not end in time.
    return process_.wait(15s);
  }
  std::optional<os::ExitStatus> wait() { return process_.wait(15s); }
  // The condition never says enough, so this reads to EOF or for the full 5 seconds. Stop the
  // viewer first to get a quick and complete answer; the same holds for `stderr_text`.
  std::string rest_of_stdout() {
    return read_until(process_.stdout_pipe().get(), 5s,
                      [](const std::string&) { return false; });
  }
  std::string stderr_text() {
    return read_until(process_.stderr_pipe().get(), 5s,
                      [](const std::string&) { return false; });
  }

 private:
  os::Process process_;
  std::string line_buffer_;
};

class LogsViewTest : public test_support::ProgramTest {
 protected:
  // Lays out one run directory holding both what the viewer serves and what it must hide, so that
  // tests can check the two against the same run. A name added here also shows up in the index
  // test if it is of a served kind.
  void SetUp() override {
    ProgramTest::SetUp();
    run_ = dir() / "run-1";
    fs::create_directories(run_ / "sub");
    for (const auto& [name, text] :
         std::vector<std::pair<std::string, std::string>>{
             {"JobLog.demo", "job started\n"},
             {"TaskLog.Task-1", "task one\n"},
             {"TaskLog.Task-2", "task two\n"},
             {"TaskLog.Task-10", "task ten\n"},
             {"TaskLog.a<b>&c d", "odd name\n"},
             {"TaskLog.demo.html", "<html><body>page</body></html>\n"},
             {"report.json", "{}\n"},
             {"results_summary.xml", "<summary/>\n"},
             {"rerun.results", "# rerun\n"},
             {"topology.pdf", "%PDF-1.4\n"},
             {"testbed.static.yaml",
              "devices: {R1: {credentials: {password: pw}}}\n"},
             {"testbed.jit_clean.yaml", "x: 1\n"},
             {"lab.clean.yaml", "x: 1\n"},
             {"TaskLog.lab.yaml", "x: 1\n"},
             {"notes.txt", "private\n"},
             {"sub/JobLog.nested", "nested\n"},
         })
      os::fs::write_text(run_ / name, text);
    os::fs::write_text(dir() / "secret.txt", "outside\n");
    // The target is relative to the link's own directory: from run-1, "../secret.txt" is the file
    // just written beside the run. The link has a served kind of name, so only its target can give
    // it away.
    fs::create_symlink("../secret.txt", run_ / "TaskLog.escape");
    fs::create_symlink("TaskLog.Task-1", run_ / "TaskLog.inside");
    // Inside the run, but to what the viewer never serves by its own name.
    fs::create_symlink("testbed.static.yaml", run_ / "TaskLog.credentials");
    fs::create_symlink("notes.txt", run_ / "TaskLog.notes");
    // The viewers of a test share this port, so one has to be stopped before the next can bind it,
    // unless both are started with --reuse-port.
    port_ = os::net::pick_free_port("127.0.0.1");
  }

  /// A viewer on `run_` at port_, serving.
  std::unique_ptr<Viewer> start(std::vector<std::string> extra = {}) {
    // With -q there is no line to wait for on stdout, so readiness is found by connecting.
    std::vector<std::string> args = {run_.string(), "--port",
                                     std::to_string(port_), "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto v = std::make_unique<Viewer>(args);
    if (!v->wait_serving(port_)) {
      // ASSERT macros need a function returning void, so the failure is only recorded and the
      // caller still gets the viewer.
      ADD_FAILURE() << "the viewer did not serve: " << v->stderr_text();
    }
    return v;
  }
  // The result is empty when no response came, so tests check it with ASSERT_TRUE before they
  // dereference it. The port is read from `port_` at each call.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client.Get(path.c_str());
  }
  // `folder` is either empty or ends in "/", because it is put straight in front of each name:
  // "run-1/" and "JobLog.demo" make "run-1/JobLog.demo".
  fs::path make_archive(const std::string& folder) {
    fs::path zip_path = dir() / "run.zip";
    int err = 0;
    // ZIP_TRUNCATE drops the members of an archive that an earlier call left at the same path.
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    if (!folder.empty()) zip_dir_add(z, folder.c_str(), ZIP_FL_ENC_UTF_8);
    for (const char* name : {"JobLog.demo", "TaskLog.Task-1",
                             "testbed.static.yaml", "notes.txt"}) {
      // The text names the member without its folder, so the expected body is the same for both
      // layouts.
      std::string text = "member " + std::string(name) + "\n";
      // libzip frees the copy when the archive is closed.
      char* copy = static_cast<char*>(std::malloc(text.size()));
      std::memcpy(copy, text.data(), text.size());
      zip_source_t* src = zip_source_buffer(z, copy, text.size(), 1);
      EXPECT_GE(zip_file_add(z, (folder + name).c_str(), src, ZIP_FL_ENC_UTF_8),
                0);
    }
    // The last argument is 0 here because a string literal must not be freed; it lives long enough
    // for zip_close to read it.
    zip_source_t* nested = zip_source_buffer(z, "nested\n", 7, 0);
    zip_file_add(z, (folder + "sub/JobLog.nested").c_str(), nested,
                 ZIP_FL_ENC_UTF_8);
    // libzip reads the sources and writes the file only at this point, so the path is of no use
    // before the close succeeds.
    EXPECT_EQ(zip_close(z), 0);
    return zip_path;
  }

  fs::path run_;
  int port_ = 0;
};

// Builds the exact list item the index holds. It escapes nothing, so a caller with special
// characters passes the percent-encoded href and the HTML-escaped text itself.
std::string link(const std::string& href, const std::string& text) {
  return "<li><a href=\"" + href + "\">" + text + "</a></li>";
}

TEST_F(LogsViewTest, IndexLinksLogsAndResultsAndNothingElse) {
  auto viewer = start();
  auto res = get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = res->body;
  EXPECT_NE(page.find("<title>Logs of run-1</title>"), std::string::npos);
  // Finding all of these also supports the order checks below, where a missing second name would
  // give npos, the largest value, and pass.
  for (const char* name :
       {"JobLog.demo", "TaskLog.Task-1", "TaskLog.Task-2", "TaskLog.Task-10",
        "TaskLog.inside", "TaskLog.demo.html", "report.json",
        "results_summary.xml", "rerun.results", "topology.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(page.find(link(name, name)), std::string::npos);
  }
  // The same name is written in two ways: in the link "<" becomes %3C and the space %20, in the
  // text "<" becomes &lt; and the space stays.
  EXPECT_NE(
      page.find(link("TaskLog.a%3Cb%3E%26c%20d", "TaskLog.a&lt;b&gt;&amp;c d")),
      std::string::npos);
  // These are fragments looked for anywhere in the page, not just in links. "<b>" would appear if
  // a file name were put in unescaped, and "secret" if the target of the escaping link were shown.
  for (const char* hidden : {"testbed.static.yaml", "jit_clean",
                             "lab.clean.yaml", "TaskLog.lab.yaml", "notes.txt",
                             "TaskLog.escape", "secret", "nested", "<b>",
                             "TaskLog.credentials", "TaskLog.notes"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(page.find(hidden), std::string::npos);
  }
  // Task logs in the order of their numbers, not of their text.
  auto at = [&](const char* n) { return page.find(link(n, n)); };
  // Compared as text, "Task-10" would come before "Task-2", because "1" sorts before "2".
  EXPECT_LT(at("TaskLog.Task-1"), at("TaskLog.Task-2"));
  EXPECT_LT(at("TaskLog.Task-2"), at("TaskLog.Task-10"));
  EXPECT_LT(at("JobLog.demo"), at("TaskLog.Task-1"));
  // This and the line above fix the order of the sections: job logs, task logs, results.
  EXPECT_LT(at("TaskLog.Task-10"), at("report.json"));
  EXPECT_EQ(viewer->stop(), (os::ExitStatus{0, 0}));
}

TEST_F(LogsViewTest, FilesAreServedWithTheirContentType) {
  auto viewer = start();
  struct Row {
    const char* path;
    const char* body;
    const char* type;
  };
  // The link inside the run gives its target's content, and the encoded path is decoded before the
  // file is looked up. JSON goes out as plain text; only the page and the drawing have types of
  // their own.
  const Row rows[] = {
      {"/JobLog.demo", "job started\n", "text/plain; charset=utf-8"},
      {"/TaskLog.Task-10", "task ten\n", "text/plain; charset=utf-8"},
      {"/TaskLog.inside", "task one\n", "text/plain; charset=utf-8"},
      {"/TaskLog.a%3Cb%3E%26c%20d", "odd name\n", "text/plain; charset=utf-8"},
      {"/report.json", "{}\n", "text/plain; charset=utf-8"},
      {"/TaskLog.demo.html", "<html><body>page</body></html>\n",
       "text/html; charset=utf-8"},
      {"/topology.pdf", "%PDF-1.4\n", "application/pdf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto res = get(row.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, row.body);
    EXPECT_EQ(res->get_header_value("Content-Type"), row.type);
    // Tells the browser to keep to the declared type, so a plain-text log that happens to contain
    // markup is not shown as a page.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(LogsViewTest, GrowingLogShowsItsContentAtEachRequest) {
  auto viewer = start({"--liveview"});
  // Fetched once before the file grows, so that a body or size remembered from the first request
  // would show up in the second.
  auto first = get("/TaskLog.Task-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "task one\n");
  // The temporary stream is destroyed at the end of this statement, which flushes the text before
  // the next request.
  std::ofstream(run_ / "TaskLog.Task-1", std::ios::app) << "more output\n";
  // Created while the viewer is running, so the index must come from a fresh look at the directory
  // and not from one made at start.
  os::fs::write_text(run_ / "TaskLog.Task-3", "new task\n");
  auto second = get("/TaskLog.Task-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "task one\nmore output\n");
  auto index = get("/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find(link("TaskLog.Task-3", "TaskLog.Task-3")),
            std::string::npos);
  // A run still going on: the index reloads itself.
  EXPECT_NE(index->body.find("<meta http-equiv=\"refresh\""),
            std::string::npos);
}

TEST_F(LogsViewTest, RefusesCredentialsUnknownFilesAndPathsOutside) {
  auto viewer = start();
  struct Row {
    const char* target;
    int status;
  };
  // Two kinds of refusal: 404 for a single file name that is missing or not served, 403 for a path
  // that leaves the run's top level or a link to something not served. A present "/notes.txt" and
  // the absent "/TaskLog.missing" thus answer alike. Encoding changes nothing:
  // "/%2e%2e/secret.txt" gets the same 403 as "/../secret.txt".
  const Row rows[] = {
      {"/JobLog.demo", 200},
      {"/testbed.static.yaml", 404},
      {"/testbed.jit_clean.yaml", 404},
      {"/lab.clean.yaml", 404},
      {"/TaskLog.lab.yaml", 404},
      {"/notes.txt", 404},
      {"/TaskLog.missing", 404},
      {"/TaskLog.escape", 403},
      {"/TaskLog.credentials", 403},
      {"/TaskLog.notes", 403},
      {"/TaskLog.inside", 200},
      {"/../secret.txt", 403},
      {"/%2e%2e/secret.txt", 403},
      {"/..%2fsecret.txt", 403},
      {"/sub/JobLog.nested", 403},
      {"/%2Fetc%2Fpasswd", 403},
      {"/..", 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(raw_status(port_, row.target), row.status);
  }
}

TEST_F(LogsViewTest, ArchiveIsServedFromItsMembers) {
  struct Row {
    const char* name;
    std::string folder;
  };
  // Both layouts must give the same names: with the folder, the member "run-1/JobLog.demo" is
  // still served as "/JobLog.demo".
  const Row rows[] = {{"members at the top", ""},
                      {"members in one folder", "run-1/"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path zip = make_archive(row.folder);
    // `start` cannot be used, since it always names `run_`, and a directory together with
    // --archive is a usage error.
    Viewer viewer({"--archive", zip.string(), "--port", std::to_string(port_),
                   "-q", "--no-browser", "--reuse-port"});
    ASSERT_TRUE(viewer.wait_serving(port_)) << viewer.stderr_text();
    auto index = get("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->body.find("<title>Logs of run.zip</title>"),
              std::string::npos);
    EXPECT_NE(index->body.find(link("JobLog.demo", "JobLog.demo")),
              std::string::npos);
    EXPECT_NE(index->body.find(link("TaskLog.Task-1", "TaskLog.Task-1")),
              std::string::npos);
    EXPECT_EQ(index->body.find("testbed"), std::string::npos);
    // The member under sub/ stays out of the index in both layouts, so only the one enclosing
    // folder is stripped.
    EXPECT_EQ(index->body.find("nested"), std::string::npos);
    auto log = get("/TaskLog.Task-1");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->body, "member TaskLog.Task-1\n");
    EXPECT_EQ(raw_status(port_, "/testbed.static.yaml"), 404);
    EXPECT_EQ(raw_status(port_, "/notes.txt"), 404);
    // A member in a subfolder gets the same 403 as a file in a subdirectory of a run, though it
    // does exist in the archive.
    EXPECT_EQ(raw_status(port_, "/sub/JobLog.nested"), 403);
    EXPECT_EQ(raw_status(port_, "/TaskLog.Task-9"), 404);
    EXPECT_EQ(viewer.stop(), (os::ExitStatus{0, 0}));
  }
}

TEST_F(LogsViewTest, EndsWithStatusZeroOnTerminateOrInterrupt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto viewer = start();
    // An answered request shows that the viewer is past its start-up and serving when the signal
    // arrives.
    ASSERT_TRUE(get("/"));
    EXPECT_EQ(viewer->stop(sig), (os::ExitStatus{0, 0}));
    // The port must be closed by now, and the next round binds it again straight away.
    EXPECT_FALSE(can_connect(port_));
  }
}

TEST_F(LogsViewTest, AnnouncesTheUrlUnlessQuiet) {
  const std::string p = std::to_string(port_);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  // --host appears in the line as given, while --hostname only changes the name shown. A displayed
  // URL replaces the whole address, wins over --hostname, and is printed as it stands, with no
  // port or closing slash added.
  const Row rows[] = {
      {"default host", {}, "Serving logs at http://localhost:" + p + "/"},
      {"host",
       {"--host", "127.0.0.1"},
       "Serving logs at http://127.0.0.1:" + p + "/"},
      {"hostname",
       {"--hostname", "logs.example"},
       "Serving logs at http://logs.example:" + p + "/"},
      {"displayed url",
       {"--hostname", "x", "--displayed-url", "https://ci.example/logs/7"},
       "Serving logs at https://ci.example/logs/7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {run_.string(), "--port", p};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // Not made with `start`, whose -q would suppress the line being tested.
    Viewer viewer(args);
    EXPECT_EQ(viewer.first_line(), row.line);
    EXPECT_EQ(viewer.stop(), (os::ExitStatus{0, 0}));
  }
  Viewer quiet({run_.string(), "--port", p, "-q"});
  ASSERT_TRUE(quiet.wait_serving(port_));
  // Stopped before its stdout is read, so that the read ends at EOF rather than after 5 seconds.
  EXPECT_EQ(quiet.stop(), (os::ExitStatus{0, 0}));
  EXPECT_EQ(quiet.rest_of_stdout(), "");
}

TEST_F(LogsViewTest, WithoutARunNamedTheNewestRunIsServedAndNamedFirst) {
  const fs::path runs = dir() / "home/.tolvar/runinfo";
  for (const char* name : {"older", "newer"}) {
    fs::create_directories(runs / name);
    os::fs::write_text(runs / name / "JobLog.demo", std::string(name) + "\n");
  }
  const auto now = fs::file_time_type::clock::now();
  // The times are set after the files are written, because creating a file changes its directory's
  // modification time. They are an hour apart, so the choice does not hang on clock resolution or
  // on the order of creation.
  fs::last_write_time(runs / "older", now - std::chrono::hours(2));
  fs::last_write_time(runs / "newer", now - std::chrono::hours(1));
  // A job-named link (beside a running job's directory) and a stray file
  // are newer, and no run.
  fs::create_symlink("older", runs / "demo");
  os::fs::write_text(runs / "stray.txt", "x\n");

  // HOME has to be the "home" directory under `dir()` where the runs were made above, since the
  // viewer looks for them in .tolvar/runinfo below it.
  Viewer viewer({"--port", std::to_string(port_)},
                {{"HOME", home().string()}});
  EXPECT_EQ(viewer.first_line(), "Latest run: " + (runs / "newer").string());
  ASSERT_TRUE(viewer.wait_serving(port_)) << viewer.stderr_text();
  auto res = get("/JobLog.demo");
  ASSERT_TRUE(res);
  // The body holds the run's name, so this shows that the run announced is also the one served.
  EXPECT_EQ(res->body, "newer\n");
}

TEST_F(LogsViewTest, EmptyPortPicksAFreeOne) {
  // An empty port is valid and means "choose one", unlike "http" or "65536", which are usage
  // errors.
  Viewer viewer({run_.string(), "--port", "", "--host", "127.0.0.1"});
  const std::string line = viewer.first_line();
  const std::string prefix = "Serving logs at http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix) && line.ends_with("/")) << line;
  // `get` connects to `port_`, so it must be replaced by the announced port. stoi stops at the
  // closing slash: "40123/" gives 40123.
  port_ = std::stoi(line.substr(prefix.size()));
  auto res = get("/JobLog.demo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "job started\n");
}

TEST_F(LogsViewTest, ReusePortLetsASecondViewerBindTheSamePort) {
  struct Row {
    const char* name;
    bool first_reuses;
    bool second_reuses;
    bool second_binds;
  };
  // Sharing needs the option on both sides: with only the first viewer asking for it, the second
  // still fails to bind.
  const Row rows[] = {
      {"both reuse", true, true, true},
      {"neither reuses", false, false, false},
      {"only the first reuses", true, false, false},
  };
  const std::string p = std::to_string(port_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> a = {run_.string(), "--port", p};
    std::vector<std::string> b = a;
    if (row.first_reuses) a.push_back("--reuse-port");
    if (row.second_reuses) b.push_back("--reuse-port");
    Viewer first(a);
    // Waiting for the line keeps the order fixed: the second viewer starts only once the first has
    // announced itself, so it is the second that meets a port in use.
    ASSERT_EQ(first.first_line(),
              "Serving logs at http://localhost:" + p + "/");
    Viewer second(b);
    if (row.second_binds) {
      EXPECT_EQ(second.first_line(),
                "Serving logs at http://localhost:" + p + "/");
      EXPECT_EQ(second.stop(), (os::ExitStatus{0, 0}));
    } else {
      // Waited for and not signalled, because the viewer that cannot bind must end by itself with
      // status 1.
      EXPECT_EQ(second.wait(), (os::ExitStatus{1, 0}));
      EXPECT_EQ(second.stderr_text(),
                "tolvar: error: OSError: cannot listen on localhost:" + p +
                    ": Address already in use\n");
    }
    EXPECT_EQ(first.stop(), (os::ExitStatus{0, 0}));
  }
}

// A callback receiver on loopback, served from this thread: accept one
// connection, read one request, answer 204.
class CallbackReceiver {
 public:
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + "/hook";
  }

  /// The request head and body, or "" when none came in time.
  std::string receive() {
    // Bounded, so a viewer that never calls back makes the test fail on an empty request instead
    // of hanging.
    pollfd p{listener_.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return {};
    // SOCK_CLOEXEC keeps the connection out of any child process started later.
    int c = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // The head ends at an empty line, and the body is as long as Content-Length says. With the
    // empty line found at 120 and a length of 50, the request is whole at 120 + 4 + 50 = 174
    // bytes. A head without that field counts as complete by itself; a match beyond the head
    // belongs to the body and is ignored.
    std::string request = read_until(c, 10s, [](const std::string& s) {
      auto head_end = s.find("\r\n\r\n");
      if (head_end == std::string::npos) return false;
      auto cl = s.find("Content-Length: ");
      if (cl == std::string::npos || cl > head_end) return true;
      // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
      std::size_t length = std::stoul(s.substr(cl + 16));
      return s.size() >= head_end + 4 + length;
    });
    const std::string answer =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
    return request;
  }

 private:
  // Opened with the object, so a viewer started before `receive` is called finds its connection
  // queued rather than refused.
  test_support::Listener listener_ = test_support::listen_loopback();
};

// Gives one header's value, or nullopt when the head lacks it; a match in the body does not count.
// The name is matched with its case as written.
std::optional<std::string> header_of(const std::string& request,
                                     const std::string& name) {
  auto head_end = request.find("\r\n\r\n");
  std::size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > head_end) return std::nullopt;
  // Skips the line break before the name and the ": " after it, 4 characters in all: for
  // "Authorization" that is 13 + 4 = 17.
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

TEST_F(LogsViewTest, CallbackIsPostedOnceWithTheTokenAsBearer) {
  const std::string p = std::to_string(port_);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env_token;
    std::optional<std::string> authorization;
    Value job_uid;
  };
  // The job id and token are independent of each other in the request: the token goes only into
  // the header, the id only into the body. Without a token there must be no Authorization header
  // at all, not an empty one.
  const Row rows[] = {
      {"token from the environment",
       {"--job-uid", "J7"},
       "env-token",
       "Bearer env-token",
       "J7"},
      {"option wins over the environment",
       {"--callback-token", "opt-token", "--job-uid", "J8"},
       "env-token",
       "Bearer opt-token",
       "J8"},
      {"no token and no job id", {}, std::nullopt, std::nullopt, Value()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CallbackReceiver receiver;
    std::vector<std::string> args = {
        run_.string(),  "--port",      p, "-q", "--callback-url",
        receiver.url(), "--no-browser"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Viewer viewer(args, {{kCallbackTokenVariable, row.env_token}});
    // Has to come before `wait_serving`: the viewer calls back first and serves afterwards, so it
    // needs its answer from this thread.
    std::string request = receiver.receive();
    ASSERT_TRUE(request.starts_with("POST /hook HTTP/1.1\r\n")) << request;
    EXPECT_EQ(header_of(request, "Authorization"), row.authorization);
    EXPECT_EQ(header_of(request, "Content-Type"), "application/json");
    Value body = from_json(request.substr(request.find("\r\n\r\n") + 4));
    // Compared as values, so key order and spacing in the JSON do not matter. Without a job id the
    // key is still there, holding an empty Value.
    EXPECT_EQ(body, Value(Dict{{"url", "http://localhost:" + p + "/"},
                               {"job_uid", row.job_uid}}));
    // The viewer serves after calling back.
    ASSERT_TRUE(viewer.wait_serving(port_));
    EXPECT_EQ(viewer.stop(), (os::ExitStatus{0, 0}));
  }
}

TEST_F(LogsViewTest, FailedCallbackIsReportedAndServingGoesOn) {
  // Nothing listens on this port, so the callback's connection is refused.
  const int closed = os::net::pick_free_port("127.0.0.1");
  const std::string hook =
      "http://127.0.0.1:" + std::to_string(closed) + "/hook";
  auto viewer = start({"--callback-url", hook});
  auto res = get("/JobLog.demo");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(viewer->stop(), (os::ExitStatus{0, 0}));
  // Read after the stop, so it ends at EOF. Only the start of the message is fixed, as the reason
  // after it comes from the failed connection.
  std::string err = viewer->stderr_text();
  EXPECT_TRUE(err.starts_with("tolvar logs view: the callback to " + hook +
                              " failed: "))
      << err;
}

TEST_F(LogsViewTest, BadCommandLinesAndRunsEndWithTheirStatus) {
  const std::string missing = (dir() / "absent").string();
  const std::string not_zip = (run_ / "JobLog.demo").string();
  const std::string usage_prefix = "tolvar logs view: error: ";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string last_line;
  };
  // Two kinds of failure: a command line that makes no sense ends with 2 and the viewer's own
  // prefix, a run or archive that cannot be opened ends with 1 and the program's general error
  // line. 65536 is the first number past the valid ports.
  const Row rows[] = {
      {"nothing named and no run made",
       {},
       2,
       usage_prefix + "no run directory under " + dir().string() +
           "/home/.tolvar/runinfo: give the run-information directory or "
           "--archive"},
      {"both",
       {run_.string(), "--archive", not_zip},
       2,
       usage_prefix +
           "give either the run-information directory or --archive, not both"},
      {"port text",
       {run_.string(), "--port", "http"},
       2,
       usage_prefix + "argument --port: invalid port: 'http'"},
      {"port too big",
       {run_.string(), "--port", "65536"},
       2,
       usage_prefix + "argument --port: invalid port: '65536'"},
      {"missing directory",
       {missing},
       1,
       "tolvar: error: FileNotFoundError: [Errno 2] open run directory failed: "
       "No such file "
       "or directory: '" +
           missing + "'"},
      {"a file as directory",
       {not_zip},
       1,
       "tolvar: error: NotADirectoryError: [Errno 20] open run directory "
       "failed: Not a "
       "directory: '" +
           not_zip + "'"},
      {"missing archive",
       {"--archive", missing},
       1,
       "tolvar: error: FileNotFoundError: [Errno 2] open archive failed: No "
       "such file or "
       "directory: '" +
           missing + "'"},
      {"not an archive",
       {"--archive", not_zip},
       1,
       "tolvar: error: ValueError: archive " + not_zip +
           " is not a readable ZIP archive: Not a zip archive"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> words = {"logs", "view"};
    words.insert(words.end(), row.args.begin(), row.args.end());
    // The timeout bounds a row whose command wrongly starts to serve and would otherwise never
    // end.
    os::RunResult r = tolvar(words, {.timeout = 30s});
    EXPECT_EQ(r.status, (os::ExitStatus{row.code, 0}));
    std::string err = r.err;
    if (err.ends_with("\n")) err.pop_back();
    // Usage errors may print more before the message, so only the last line is compared. One
    // closing newline is removed first, or that line would be empty. With no newline left, rfind
    // gives npos, and npos + 1 wraps to 0, which takes the whole text.
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), row.last_line) << r.err;
  }
}

TEST_F(LogsViewTest, IndexRendersInHeadlessChromiumWithTheJobLogLink) {
  auto chromium = test_support::chromium();
  if (!chromium)
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  auto viewer = start();
  os::RunResult r =
      test_support::dump_dom(*chromium, "http://127.0.0.1:" + std::to_string(port_) + "/");
  // Checked first and fatally, since the status and output of a browser that was cut off say
  // nothing about the page.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, (os::ExitStatus{0, 0})) << r.err;
  EXPECT_NE(r.out.find("<h1>Logs of run-1</h1>"), std::string::npos) << r.out;
  // Looks at the document as the browser parsed it, so a link lost to broken markup would be
  // missed here even if the bytes sent were right.
  EXPECT_NE(r.out.find(link("JobLog.demo", "JobLog.demo")), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tolvar::logview
