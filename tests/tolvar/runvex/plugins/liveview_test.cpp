/*
 * Checks the plugin that shows a run's logs in a separate viewer program: first how its options
 * are parsed, then what it does over a whole job. For the latter, a table of rows drives a forked
 * child that acts as the job process and runs pre_job, post_job and the exit handlers. The parent
 * judges each row from files: the facts the child wrote down, its redirected output, and the
 * records of a stub viewer found through PATH. The fixture has to prepare PATH and the record path
 * before the fork, because the child and the viewer inherit them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/os/atexit.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/plugins/logs.hpp"
#include "tolvar/runvex/plugins/logs_support.hpp"
#include "tolvar/runvex/plugins/support.hpp"

namespace tolvar::runvex::plugins {
namespace {

namespace fs = std::filesystem;
using testing::logs::file_lines;
using testing::logs::read_viewer_record;
using testing::logs::ViewerRecord;
using testing::logs::wait_for_file;

using Words = std::vector<std::string>;

// Resumes the search behind the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, since find
// would then match at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from,
                        const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Fixture that puts the stub viewer first on PATH and gives the runtime a keepsake with a known
// directory, so that the viewer's argument list can be written down in advance. PATH belongs to
// the whole test process, hence the restore in TearDown.
class LiveviewTest : public testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    stub_bin_ = testing::logs::install_stub_viewer(dir());
    // Serves as the entire PATH in the row where the viewer cannot be found; the stub itself stays
    // installed.
    empty_bin_ = dir() / "empty-bin";
    fs::create_directories(empty_bin_);
    const char* path = std::getenv("PATH");
    // Copied before the setenv below, because getenv returns a pointer into the environment that
    // setenv changes.
    saved_path_ = path ? path : "";
    ::setenv("PATH", (stub_bin_.string() + ":" + saved_path_).c_str(), 1);
    ::setenv("LOGS_TEST_VIEWER_RECORD", record_base().c_str(), 1);
    keepsake_ = std::make_unique<Keepsake>(runtime_);
    // The rows write this directory as <DIR>, and fill puts the real value in its place.
    keepsake_->keepsake_dir = (dir() / "runinfo").string();
    // Passes a raw pointer: keepsake_ remains the owner and has to outlive the runtime's use of
    // it.
    runtime_.set_keepsake(keepsake_.get());
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("LOGS_TEST_VIEWER_RECORD");
  }

  std::string record_base() const { return (dir() / "viewer").string(); }

  // The options as the job command parses them: this group and the runner
  // core's job uid.
  void parse(const Words& words, bool legacy = false) {
    // A fresh parser for each call, since the options are declared anew and the rows of one test
    // differ in which spelling they need.
    parser_ = std::make_unique<cli::ArgumentParser>(
        cli::ParserOptions{.prog = "tolvar run job"});
    LiveviewPlugin::configure_parser(*parser_, legacy);
    // The explicit dest stores both spellings, -job_uid and --job-uid, under the same key.
    parser_->add_argument({legacy ? "-job_uid" : "--job-uid"},
                          {.dest = "job_uid"});
    parser_->parse_args(words, runtime_.args());
  }

  fs::path stub_bin_, empty_bin_;
  std::string saved_path_;
  std::unique_ptr<Keepsake> keepsake_;
  std::unique_ptr<cli::ArgumentParser> parser_;
};

// Holds both spellings to the same two expected dictionaries, so a default or a destination that
// differs between them fails in one of the rows.
TEST_F(LiveviewTest, OptionsInBothFormsWithTheirDefaults) {
  struct Row {
    const char* name;
    bool legacy;
    Words words;
    Dict expected;
  };
  auto values = [](Value liveview, Value host, Value port, Value hostname,
                   Value url, Value keepalive, Value callback, Value token) {
    Dict d;
    d.set("liveview", liveview);
    d.set("liveview_host", host);
    d.set("liveview_port", port);
    d.set("liveview_hostname", hostname);
    d.set("liveview_displayed_url", url);
    d.set("liveview_keepalive", keepalive);
    d.set("liveview_callback_url", callback);
    d.set("liveview_callback_token", token);
    return d;
  };
  // The callback options are expected as a default-constructed Value when not given, whereas port,
  // hostname and displayed URL are expected as empty strings.
  const Dict defaults =
      values(false, "localhost", "", "", "", false, Value(), Value());
  // The port is expected as the text "8123", not as a number.
  const Dict given = values(true, "0.0.0.0", "8123", "box", "http://box:8123",
                            true, "https://ci/cb", "tok");
  const Row rows[] = {
      {"current defaults", false, {}, defaults},
      {"legacy defaults", true, {}, defaults},
      {"current given",
       false,
       {"--liveview", "--liveview-host", "0.0.0.0", "--liveview-port", "8123",
        "--liveview-hostname", "box", "--liveview-displayed-url",
        "http://box:8123", "--liveview-keepalive", "--liveview-callback-url",
        "https://ci/cb", "--liveview-callback-token", "tok"},
       given},
      {"legacy given",
       true,
       {"-liveview", "-liveview_host", "0.0.0.0", "-liveview_port", "8123",
        "-liveview_hostname", "box", "-liveview_displayed_url",
        "http://box:8123", "-liveview_keepalive", "-liveview_callback_url",
        "https://ci/cb", "-liveview_callback_token", "tok"},
       given},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, or values given in an earlier row could stay behind and hide a wrong
    // default.
    runtime_.args() = Namespace();
    parse(row.words, row.legacy);
    // Walks the expected keys only, so further entries such as job_uid, which parse declares as
    // well, do not count against a row.
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      const std::string dest = row.expected.key_at(i).str();
      EXPECT_EQ(runtime_.args().get(dest), row.expected.value_at(i)) << dest;
    }
  }
  // Each form alone: the other one is not an option.
  try {
    parse({"--liveview"}, true);
    ADD_FAILURE() << "no error";
  } catch (const cli::UsageError& e) {
    EXPECT_EQ(e.error(), "unrecognized arguments: --liveview");
  }
}

// A whole job process in a forked child: pre_job, post_job, then the exit
// handlers as the program runs them, with the stand-in viewer on the search
// path. <DIR> is the run-information directory, <PORT> the port the run
// ended with in its options.
TEST_F(LiveviewTest, ViewerBesideTheRunAndAtItsExit) {
  // One run of the child and what the parent expects of it. A row names only what differs from the
  // defaults, which describe the plain case: no viewer started, no replacement at exit, status 3.
  struct Row {
    const char* name = "";
    Words words{};
    bool viewer_on_path = true;
    std::string archive{};
    std::optional<Words> live{};  // the child's argument list, when one starts
    // Without a value, the viewer's record must hold no token line at all; an empty string would
    // expect a line with nothing after "token=".
    std::optional<std::string> token{};
    std::optional<Words> replacement{};  // the argument list at exit
    std::string out{};                   // standard output of the exit handlers
    int status = 3;                      // the run's own, unless replaced
    std::string error{};     // the last line of pre_job's stored error
    std::string err_line{};  // a line expected on standard error
  };
  const std::string tip(LiveviewPlugin::kTip);
  const std::string other = "other exit handler\n";
  // Ends with --host so that a row's tail starts with the host: live({"localhost", "-q"}) expects
  // "tolvar logs view <DIR> --liveview --host localhost -q".
  const Words base = {"tolvar", "logs",       "view",
                      "<DIR>",  "--liveview", "--host"};
  auto live = [&](Words tail) {
    Words w = base;
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  // Here argument 0 is the single string "tolvar logs view", unlike the viewer beside the run,
  // whose argument 0 is "tolvar". The port is listed even when it is empty.
  auto archive_argv = [](const char* host, const char* port) {
    return Words{
        "tolvar logs view", "logs", "view",   "--archive", "/runs/a.zip",
        "--host",           host,   "--port", port,        "--no-browser",
        "--reuse-port"};
  };
  // Without keepalive the tip is expected before the other handler's line. With keepalive and an
  // archive the other handler comes first, then the message with the run's status 3, and the
  // process ends with the viewer's status 42.
  const Row rows[] = {
      {.name = "liveview only",
       .words = {"--liveview"},
       .live = live({"localhost", "-q"}),
       .out = tip + other},
      {.name = "keepalive picks the port for both viewers",
       .words = {"--liveview", "--liveview-keepalive"},
       .archive = "/runs/a.zip",
       .live = live({"localhost", "--port", "<PORT>", "--reuse-port", "-q"}),
       .replacement = archive_argv("localhost", "<PORT>"),
       .out = other + "Run ended with exit status 3; serving its logs from "
                      "/runs/a.zip on localhost:<PORT>\n",
       .status = 42},
      {.name = "a given port is not picked",
       .words = {"--liveview", "--liveview-port", "8123",
                 "--liveview-keepalive"},
       .archive = "/runs/a.zip",
       .live = live({"localhost", "--port", "8123", "-q"}),
       .replacement = archive_argv("localhost", "8123"),
       .out = other + "Run ended with exit status 3; serving its logs from "
                      "/runs/a.zip on localhost:8123\n",
       .status = 42},
      {.name = "every option; the token only in the environment",
       .words = {"--liveview", "--liveview-host", "127.0.0.1",
                 "--liveview-hostname", "box.example",
                 "--liveview-displayed-url", "http://box.example:9",
                 "--liveview-callback-url", "https://ci.example/cb",
                 "--liveview-callback-token", "s3cret", "--job-uid", "J42"},
       .live = live({"127.0.0.1", "--hostname", "box.example",
                     "--displayed-url", "http://box.example:9",
                     "--callback-url", "https://ci.example/cb", "--no-browser",
                     "--job-uid", "J42", "-q"}),
       .token = "s3cret",
       .out = tip + other},
      {.name = "a token without a callback url",
       .words = {"--liveview", "--liveview-callback-token", "s3cret"},
       .live = live({"localhost", "-q"}),
       .token = "s3cret",
       .out = tip + other},
      {.name = "no liveview still prints the tip",
       .words = {},
       .out = tip + other},
      {.name = "keepalive without liveview passes the empty port",
       .words = {"--liveview-keepalive"},
       .archive = "/runs/a.zip",
       .replacement = archive_argv("localhost", ""),
       .out = other + "Run ended with exit status 3; serving its logs from "
                      "/runs/a.zip on localhost\n",
       .status = 42},
      {.name = "a viewer that cannot be found still leaves the tip",
       .words = {"--liveview"},
       .viewer_on_path = false,
       .out = tip + other,
       .error =
           "FileNotFoundError: the log viewer program tolvar is not on the "
           "search path (PATH=<EMPTY>)"},
      {.name = "keepalive without an archive ends with the run's status",
       .words = {"--liveview-keepalive"},
       .out = other,
       .err_line =
           "ValueError: --liveview-keepalive: the run has no archive to "
           "serve after it ended (archiving was off or failed)"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Records of the previous row have to go first: wait_for_file would accept an old .live at
    // once, and an old .final would pass for a replacement at exit.
    for (const char* suffix : {".live", ".final", ".stopped"}) {
      fs::remove(record_base() + suffix);
    }
    // The child's memory is its own after the fork, so its findings reach the parent through these
    // three files.
    const fs::path state = dir() / "state";
    const fs::path out = dir() / "stdout";
    const fs::path err = dir() / "stderr";
    runtime_.args() = Namespace();
    parse(row.words);

    // Needs a process of its own because the exit handlers may replace it with the viewer. Early
    // returns tell the failures apart: 2 when the output could not be redirected, 4 when the
    // viewer left no record in time.
    os::Process job_process = os::fork_child([&]() -> int {
      int out_fd =
          ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int err_fd =
          ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Redirects the descriptors themselves, so a program that takes over this process still
      // writes to the same files. O_CLOEXEC closes only the original descriptors then; the copies
      // made by dup2 do not carry the flag.
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 ||
          ::dup2(err_fd, 2) < 0)
        return 2;
      // Changed after the fork and in the child alone, so the next rows still find the stub.
      if (!row.viewer_on_path) ::setenv("PATH", empty_bin_.c_str(), 1);
      testing::LogCapture quiet("tolvar.runvex.plugins.bases");
      BasePlugin& plugin =
          build("tolvar.runvex.plugins.logs", "LiveviewPlugin");
      auto& liveview = dynamic_cast<LiveviewPlugin&>(plugin);
      plugin.run(job_, "pre_job", reporter_);
      std::string facts;
      // A null pointer means that no viewer was started, either because --liveview was not given
      // or because the program was not found.
      if (const os::Process* viewer = liveview.liveview_process()) {
        // Taken now, since the plugin is expected to have dropped its handle once post_job
        // returns.
        pid_t pid = viewer->pid();
        facts += "started\n";
        if (!wait_for_file(record_base() + ".live")) return 4;
        // Registered between pre_job and post_job; its line in the output shows on which side of
        // it the plugin's own exit work falls.
        os::atexit::register_handler(
            [] { std::printf("other exit handler\n"); });
        plugin.run(job_, "post_job", reporter_);
        // Signal 0 only asks whether the pid exists. A child that ended without being waited for
        // would still be there as a zombie, so ESRCH proves that it was reaped too.
        bool reaped = ::kill(pid, 0) == -1 && errno == ESRCH;
        facts += reaped ? "reaped\n" : "not reaped\n";
      } else {
        facts += "not started\n";
        os::atexit::register_handler(
            [] { std::printf("other exit handler\n"); });
        plugin.run(job_, "post_job", reporter_);
      }
      // The parent finds these facts by position: started, reaped (only with a viewer), handle,
      // port, error, post_job errors. A new fact changes the indexes there.
      facts += liveview.liveview_process() ? "handle kept\n" : "handle null\n";
      facts += "port=" + runtime_.args().get("liveview_port").str() + "\n";
      Value pre_error = plugin.errors().get("pre_job", Value(""));
      std::string text = pre_error.str();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // Keeps the last line, which names the exception. For a text without a newline rfind returns
      // npos, npos + 1 wraps to 0 and the whole text is taken; no error gives just "error=".
      facts += "error=" + text.substr(text.rfind('\n') + 1) + "\n";
      facts +=
          "post_job errors=" +
          std::string(plugin.has_errors(PluginStage::post_job) ? "yes" : "no") +
          "\n";
      // Written before the handlers run, because run_handlers does not return in the rows where
      // the viewer replaces the process.
      os::fs::write_text(state, facts);
      // Set only after post_job, so the plugin has to ask the runtime for the archive at exit and
      // cannot rely on a value from an earlier stage.
      runtime_.set_archive(row.archive);
      os::atexit::set_exit_status(3);
      os::atexit::run_handlers();
      return 3;
    });
    auto status = job_process.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (os::ExitStatus{row.status, 0}))
        << os::fs::read_text(err);

    std::vector<std::string> facts = file_lines(state);
    // The index arithmetic below relies on this count: the reaped line is there only when a viewer
    // started, which makes six lines instead of five.
    ASSERT_EQ(facts.size(), row.live ? 6u : 5u) << os::fs::read_text(err);
    // Skips the five characters of "port=": "port=8123" gives "8123", and a port that was neither
    // given nor picked gives an empty string.
    const std::string port = facts[facts.size() - 3].substr(5);
    // A picked port cannot be known in advance, so the expectation borrows the one the child
    // reported; arguments, message and options then have to agree on it.
    auto fill = [&](std::string text) {
      text = replace_all(text, "<DIR>", keepsake_->keepsake_dir);
      text = replace_all(text, "<EMPTY>", empty_bin_.string());
      return replace_all(text, "<PORT>", port);
    };
    auto fill_all = [&](Words words) {
      for (std::string& w : words) w = fill(w);
      return words;
    };
    // Matches just the row that gives --liveview and --liveview-keepalive without a port. If none
    // was picked, stoi throws on the empty string and the test fails as well.
    if (row.words.size() == 2 && row.words[1] == "--liveview-keepalive") {
      EXPECT_GT(std::stoi(port), 0) << "a port was picked";
    }
    EXPECT_EQ(facts[0], row.live ? "started" : "not started");
    if (row.live) {
      // Stopped by the run itself (its parent then is still the job
      // process), and reaped before post_job returned.
      EXPECT_EQ(facts[1], "reaped");
      ViewerRecord record = read_viewer_record(record_base() + ".live");
      EXPECT_EQ(record.argv, fill_all(*row.live));
      EXPECT_EQ(record.token, row.token);
      ASSERT_TRUE(fs::exists(record_base() + ".stopped"));
      ViewerRecord stopped = read_viewer_record(record_base() + ".stopped");
      EXPECT_EQ(stopped.ppid, record.ppid);
      EXPECT_EQ(record.ppid, job_process.pid());
    }
    EXPECT_EQ(facts[facts.size() - 4], "handle null");
    EXPECT_EQ(facts[facts.size() - 2], "error=" + fill(row.error));
    EXPECT_EQ(facts[facts.size() - 1], "post_job errors=no");
    if (row.replacement) {
      ASSERT_TRUE(fs::exists(record_base() + ".final"))
          << os::fs::read_text(err);
      EXPECT_EQ(read_viewer_record(record_base() + ".final").argv,
                fill_all(*row.replacement));
    } else {
      EXPECT_FALSE(fs::exists(record_base() + ".final"));
    }
    // Compares the whole output, so a tip printed twice, an extra line or another order of the
    // handlers fails.
    EXPECT_EQ(os::fs::read_text(out), fill(row.out));
    // Standard error may hold other lines too, so the expected one is searched for as a complete
    // line.
    if (!row.err_line.empty()) {
      std::vector<std::string> err_lines = file_lines(err);
      EXPECT_NE(std::find(err_lines.begin(), err_lines.end(), row.err_line),
                err_lines.end())
          << os::fs::read_text(err);
    }
  }
}

}  // namespace
}  // namespace tolvar::runvex::plugins
