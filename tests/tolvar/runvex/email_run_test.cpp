// Whole runs of the tolvar program with the mail bot, delivering to a real
// SMTP server on loopback named in a product configuration file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/chromium.hpp"
#include "support/program.hpp"
#include "support/smtp_sink.hpp"
#include "tolvar/log/utils.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;
using test_support::at_path;
using test_support::kSource;
using test_support::SmtpSink;

// Used both ways: a delivered mail must leave this text out of the output, and an unreachable
// server must bring it in.
const char* const kFailureLine =
    "Missing SMTP server configuration, or failed to reach/authenticate/send "
    "mail. Result notification email failed to send.";

// The runs keep to the runner core's own plugins, so they test the mail
// bot and not the plugins of other areas.
const char* const kRunConfiguration =
    "plugins:\n"
    "  LogWarnings: null\n"
    "  KeepsakeSymlinkPlugin: null\n"
    "  LiveviewPlugin: null\n"
    "  JobLogPlugin: null\n"
    "  TaskLogPlugin: null\n"
    "  TestbedPlugin: null\n"
    "  ScourbyPlugin: null\n"
    "  TaskResultsPlugin: null\n"
    "  RerunPlugin: null\n"
    "  LedgexPlugin: null\n"
    "  ViewsheafPlugin: null\n"
    "  ReplayPlugin: null\n";

// Fixture for runs of the real program. A test starts its sink first, because the port is known
// only then, writes that port into tolvar.yaml, runs the job and reads what the sink received.
// run.yaml sets up the runner and tolvar.yaml the product, and the two reach the program by
// different ways: an option and an environment variable.
class MailRun : public test_support::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    os::fs::write_text(dir() / "run.yaml", kRunConfiguration);
    // A task that passes: it prints a plan of one test and one "ok" line in the TAP form. Mode
    // 0755 is needed because the jobs run the file directly.
    os::fs::write_text(dir() / "ok.sh",
                       "#!/bin/sh\necho 1..1\necho 'ok 1 - fine'\n", 0755);
  }

  // The product configuration: where the SMTP server is.
  void smtp_at(int port) const {
    // Rewrites the whole file, so a later call replaces the earlier port instead of adding a
    // second one.
    os::fs::write_text(dir() / "tolvar.yaml",
                       "email:\n  smtp:\n    host: 127.0.0.1\n    port: " +
                           std::to_string(port) + "\n    timeout: 20\n");
  }

  // Runs one job with the fixture's directories, with the extra words at the end of the command
  // line. The returned output holds standard output and standard error together.
  os::RunResult run_job(const fs::path& jobfile,
                        std::vector<std::string> extra = {}) const {
    std::vector<std::string> words = {"run",
                                      "job",
                                      jobfile.string(),
                                      "--configuration",
                                      (dir() / "run.yaml").string(),
                                      "--keepsake-dir",
                                      run_dir().string(),
                                      "--archive-dir",
                                      (dir() / "archive").string()};
    words.insert(words.end(), extra.begin(), extra.end());
    os::RunOptions options;
    options.env_update["TOLVAR_CONFIGURATION"] =
        (dir() / "tolvar.yaml").string();
    // The tests look for log lines and results in one text, and some compare their positions,
    // which needs both streams in a single output.
    options.merge_stderr = true;
    return tolvar(words, options);
  }

  // A job file that edits its report through Python: sections added,
  // removed and reordered, a subject and an attachment.
  fs::path edited_job() const {
    // Has to lie beside the job file, because the job builds the attachment's path from its own
    // __file__.
    os::fs::write_text(dir() / "notes.txt", "see the attached notes\n");
    // The table starts with "Runvex Report" alone. Adding Scratch, Notes and Topology, deleting
    // Scratch and moving the report to the end leaves Notes, Topology, Runvex Report. The Python
    // strings are plain ones, so their braces reach the report unfilled and are dealt with when
    // the mail is built.
    os::fs::write_text(
        dir() / "edited.py",
        "import os\n"
        "from tolvar.runvex import run\n"
        "HERE = os.path.dirname(os.path.abspath(__file__))\n"
        "def main(runtime):\n"
        "    report = runtime.mail_report\n"
        "    sections = report.contents\n"
        "    sections['Scratch'] = 'gone'\n"
        "    sections['Notes'] = '<p>Notes for {runtime.job.name}</p>'\n"
        "    sections['Topology'] = 'R1 -- R2'\n"
        "    del sections['Scratch']\n"
        "    sections.move_to_end('Runvex Report')\n"
        "    report.attachment = os.path.join(HERE, 'notes.txt')\n"
        "    report.subject = 'Edited: {runtime.job.name} "
        "({runtime.job.results[passed]} passed)'\n"
        "    run(os.path.join(HERE, 'ok.sh'), taskid='ok')\n");
    return dir() / "edited.py";
  }

  // The login name serves as the expected sender and, when no recipient is given, as the expected
  // recipient.
  static std::string user() { return os::login_name(); }
};

std::vector<Value> leaves_of(const Value& message) {
  return test_support::leaves(at_path(message, {"tree"}));
}

// Returns the first HTML leaf. Without one it records a failure and returns an empty text, so the
// caller goes on and may report further mismatches.
std::string html_of(const Value& message) {
  for (const Value& leaf : leaves_of(message))
    if (at_path(leaf, {"content_type"}) == Value("text/html"))
      return at_path(leaf, {"text"}).as_text();
  ADD_FAILURE() << "no HTML part";
  return {};
}

TEST_F(MailRun, DemoRunDeliversThePlainReportMail) {
  SmtpSink sink(dir() / "sink");
  smtp_at(sink.port());
  // With no default domain in tolvar.yaml, "carol" stays a bare name in the envelope;
  // NamedRecipientIsOneAddress shows the other case.
  os::RunResult result = run_job(kSource / "examples/demo/job.py",
                                 {"--mail-to", "bob@example.com, carol"});
  EXPECT_EQ(result.status.code, 1) << result.out;  // one demo task fails

  std::vector<Value> messages = sink.messages();
  // Fatal, because the checks after it read messages[0].
  ASSERT_EQ(messages.size(), 1u) << result.out;
  const Value& mail = messages[0];
  EXPECT_EQ(at_path(mail, {"rcpt_tos"}),
            Value::list({"bob@example.com", "carol"}));
  EXPECT_EQ(at_path(mail, {"mail_from"}), Value(user()));
  EXPECT_EQ(at_path(mail, {"headers", "Subject"}),
            Value("Tolvar Report - job: job by: " + user() +
                  ", total: 3 (P:2, PX:0, F:1 ...)"));
  // Without --mail-html the message is a single text part, so the root of the tree is the text
  // itself and no leaves need to be collected.
  EXPECT_EQ(at_path(mail, {"tree", "content_type"}), Value("text/plain"));
  std::string body = at_path(mail, {"tree", "text"}).as_text();
  // rfind with position 0 can match only at the start, so comparing with 0 means "begins with".
  EXPECT_EQ(body.rfind(log::utils::banner("Runvex Report") + "\n", 0), 0u);
  // Two of three tasks passed, hence 66.67 %. The blank after "Total Tasks    : 3" belongs to the
  // template, which puts an error text after the count; that text is empty here.
  for (const char* line :
       {"\nTotal Tasks    : 3 \n", "\n    Passed     : 2\n",
        "\n    Failed     : 1\n", "\n    TOTAL      : 3\n",
        "\nSuccess Rate   : 66.67 %", "\n    Name         : job\n",
        "\nUser             : "}) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  }
  EXPECT_NE(body.find("--mail-to bob@example.com, carol"), std::string::npos)
      << body;
  // The times as Python prints a datetime and a timedelta; the fraction is
  // left out only when it is zero, which both times will hardly be.
  std::smatch times;
  // Group 1 is the start time with its fraction in group 2, group 3 the stop time with its
  // fraction in group 4, and group 5 the fraction of the elapsed time. The pattern also demands a
  // run of less than a minute.
  ASSERT_TRUE(std::regex_search(
      body, times,
      std::regex(
          "\n    Start time   : (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d("
          "\\.\\d{6})?)\n    Stop time    : (\\d{4}-\\d\\d-\\d\\d "
          "\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?)\n    Elapsed time : "
          "0:00:\\d\\d(\\.\\d{6})?\n")))
      << body;
  EXPECT_TRUE(times[2].matched || times[4].matched) << times[0];
  // The message is logged, then sent.
  EXPECT_NE(result.out.find("Subject: Tolvar Report - job: job by: "),
            std::string::npos);
  EXPECT_NE(result.out.find("Sending report email..."), std::string::npos);
  EXPECT_EQ(result.out.find(kFailureLine), std::string::npos) << result.out;
}

TEST_F(MailRun, NamedRecipientIsOneAddress) {
  SmtpSink sink(dir() / "sink");
  // Written by hand and not with smtp_at, because this test also needs default_domain.
  os::fs::write_text(dir() / "tolvar.yaml",
                     "email:\n  default_domain: example.com\n  smtp:\n"
                     "    host: 127.0.0.1\n    port: " +
                         std::to_string(sink.port()) + "\n    timeout: 20\n");
  os::fs::write_text(dir() / "passes.py",
                     "import os\n"
                     "from tolvar.runvex import run\n"
                     "def main(runtime):\n"
                     "    run(os.path.join(os.path.dirname(__file__), "
                     "'ok.sh'))\n");
  os::RunResult result =
      run_job(dir() / "passes.py", {"--mail-to", "Alice <alice@x.org>, bob"});
  EXPECT_EQ(result.status.code, 0) << result.out;
  std::vector<Value> messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u) << result.out;
  // The envelope takes the bare address of the named recipient, while the To header below keeps
  // the name. The comma separates two recipients, and "bob" is completed with the default domain.
  EXPECT_EQ(at_path(messages[0], {"rcpt_tos"}),
            Value::list({"alice@x.org", "bob@example.com"}));
  EXPECT_EQ(at_path(messages[0], {"headers", "To"}),
            Value("Alice <alice@x.org>, bob@example.com"));
  EXPECT_NE(result.out.find("\nTo: Alice <alice@x.org>, bob@example.com\n"),
            std::string::npos)
      << result.out;
}

TEST_F(MailRun, EditedReportGoesOutAsHtmlWithItsAttachment) {
  SmtpSink sink(dir() / "sink");
  smtp_at(sink.port());
  os::RunResult result = run_job(edited_job(), {"--mail-html"});
  EXPECT_EQ(result.status.code, 0) << result.out;

  std::vector<Value> messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u) << result.out;
  const Value& mail = messages[0];
  // No --mail-to was given, so the mail goes to the user who ran the job.
  EXPECT_EQ(at_path(mail, {"rcpt_tos"}), Value::list({user()}));
  // The job takes its name from edited.py, and the one passing task fills the results field.
  EXPECT_EQ(at_path(mail, {"headers", "Subject"}),
            Value("Edited: edited (1 passed)"));
  EXPECT_EQ(at_path(mail, {"tree", "content_type"}), Value("multipart/mixed"));
  std::vector<Value> leaves = leaves_of(mail);
  // The first two leaves are the plain and the HTML form of one body, the third is the file; the
  // order is part of what is tested.
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(at_path(leaves[0], {"content_type"}), Value("text/plain"));
  EXPECT_EQ(at_path(leaves[1], {"content_type"}), Value("text/html"));
  EXPECT_EQ(at_path(leaves[2], {"filename"}), Value("notes.txt"));
  EXPECT_EQ(at_path(leaves[2], {"disposition"}), Value("attachment"));

  // Plain text: the sections in the table's order, each filled.
  std::string body = at_path(leaves[0], {"text"}).as_text();
  // In the plain text the field in the Notes section is filled with the job's name. The HTML check
  // further down expects the same section with its braces untouched.
  std::string notes = log::utils::banner("Notes") + "\n<p>Notes for edited</p>";
  std::string topology = log::utils::banner("Topology") + "\nR1 -- R2";
  // Sections are joined by one empty line. This pins Notes and Topology in front of the standard
  // report, as the job file arranged them.
  EXPECT_EQ(body.rfind(notes + "\n\n" + topology + "\n\n" +
                           log::utils::banner("Runvex Report") + "\n",
                       0),
            0u)
      << body;
  EXPECT_EQ(body.find("Scratch"), std::string::npos);

  // HTML: each custom section in front of those before it, as written.
  std::string html = at_path(leaves[1], {"text"}).as_text();
  pugi::xml_document document;
  // pugixml accepts only well-formed markup here, and the XPath queries below depend on this
  // parse.
  EXPECT_TRUE(document.load_string(html.c_str())) << html;
  std::size_t marker = html.find("<!--^-->");
  ASSERT_NE(marker, std::string::npos) << html;
  // The marker is 8 characters long, so the text after it begins right behind the comment. Notes
  // was added before Topology, so Topology comes first, and its title also gives it the additional
  // "topology" class.
  EXPECT_EQ(html.substr(marker + 8)
                .rfind("<h2 class=\"custom-title\">Topology</h2>\n"
                       "<div class=\"custom-section topology\">R1 -- R2</div>\n"
                       "<h2 class=\"custom-title\">Notes</h2>\n"
                       "<div class=\"custom-section\"><p>Notes for "
                       "{runtime.job.name}</p></div>\n",
                       0),
            0u)
      << html;
  // The results table and the run facts.
  pugi::xpath_node passed = document.select_node(
      "//table[@class='summary']/tr[td/span='Passed']/td[@class='count']");
  ASSERT_TRUE(passed) << html;
  EXPECT_STREQ(passed.node().child_value(), "1");
  // XPath counts from 1, so this is the second row of the tasks table; its first cell holds the
  // task id given in the job file.
  pugi::xpath_node task = document.select_node("//table[@class='tasks']/tr[2]");
  ASSERT_TRUE(task) << html;
  EXPECT_STREQ(task.node().first_child().child_value(), "ok");
  EXPECT_TRUE(document.select_node(
      ("//a[@href='file://" + (dir() / "run").string() + "']").c_str()));
}

TEST_F(MailRun, HtmlReportRendersInHeadlessChromium) {
  auto chromium = test_support::chromium();
  // An absent browser skips the test before any server is started, so machines without it still
  // pass.
  if (!chromium)
    GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  SmtpSink sink(dir() / "sink");
  smtp_at(sink.port());
  os::RunResult result = run_job(edited_job(), {"--mail-html"});
  ASSERT_EQ(result.status.code, 0) << result.out;
  std::vector<Value> messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u);
  fs::path page = dir() / "mail.html";
  // The HTML part is taken from the mail as received, so the browser sees what survived encoding
  // and delivery.
  os::fs::write_text(page, html_of(messages[0]));

  os::RunResult r = test_support::dump_dom(*chromium, "file://" + page.string());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, (os::ExitStatus{0, 0})) << r.err;
  // The browser prints the document after its own parsing; finding the sections unbroken shows
  // that the markup was not rearranged. The braces in Notes stay literal, as in the test above.
  for (const char* text :
       {"<h1>Tolvar Report: edited</h1>", "<h2>Overall Stats</h2>",
        "<p>Notes for {runtime.job.name}</p>", ">R1 -- R2</div>"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(MailRun, JobFileThatRaisesGetsTheCrashMail) {
  SmtpSink sink(dir() / "sink");
  smtp_at(sink.port());
  os::fs::write_text(dir() / "crash.py",
                     "def main(runtime):\n    raise ValueError('boom')\n");
  // HTML is asked for, yet the crash mail below is expected to be plain text alone.
  os::RunResult result = run_job(dir() / "crash.py", {"--mail-html"});
  EXPECT_EQ(result.status.code, 1) << result.out;

  std::vector<Value> messages = sink.messages();
  ASSERT_EQ(messages.size(), 1u) << result.out;
  const Value& mail = messages[0];
  EXPECT_EQ(at_path(mail, {"headers", "Subject"}),
            Value("Tolvar Report - job: crash by: " + user() +
                  ", !!! an exception occurred !!!"));
  EXPECT_EQ(at_path(mail, {"tree", "content_type"}), Value("text/plain"));
  std::string body = at_path(mail, {"tree", "text"}).as_text();
  EXPECT_EQ(body.rfind("!!! an unhandled exception has interrupted execution "
                       "!!!\n",
                       0),
            0u);
  EXPECT_NE(body.find("\nTraceback (most recent call last):\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("crash.py\", line 2, in main"), std::string::npos)
      << body;
  EXPECT_NE(body.find("ValueError: boom\n"), std::string::npos) << body;
}

TEST_F(MailRun, NoMailBuildsAndLogsButSendsNothing) {
  SmtpSink sink(dir() / "sink");
  smtp_at(sink.port());
  os::RunResult result =
      run_job(kSource / "examples/demo/job.py", {"--no-mail"});
  // The status is that of the failing demo task; leaving out the mail does not change it.
  EXPECT_EQ(result.status.code, 1) << result.out;
  EXPECT_NE(result.out.find("Subject: Tolvar Report - job: job by: "),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("Sending report email..."), std::string::npos);
  // The sink is running and configured, so an empty list means that nothing was sent and not that
  // delivery failed.
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(MailRun, MailThatCannotBeBuiltIsAnErrorAndFailsTheRun) {
  SmtpSink sink(dir() / "sink");
  smtp_at(sink.port());
  os::fs::write_text(
      dir() / "passes.py",
      "import os\n"
      "from tolvar.runvex import run\n"
      "def main(runtime):\n"
      "    run(os.path.join(os.path.dirname(__file__), 'ok.sh'))\n");
  os::fs::write_text(dir() / "raises.py",
                     "def main(runtime):\n    raise ValueError('boom')\n");
  struct Row {
    const char* job;
    std::vector<std::string> options;
    const char* error;
  };
  // The first two rows share a bad recipient, once after a normal run and once after a job that
  // raises, so both kinds of mail are covered. The third row has a good recipient but a subject
  // whose field cannot be read from the runtime.
  const Row rows[] = {
      {"passes.py", {"--mail-to", "bo(b"},
       "ValueError: EmailMsg to_email: 'bo(b' is not an e-mail address"},
      {"raises.py", {"--mail-to", "bo(b"},
       "ValueError: EmailMsg to_email: 'bo(b' is not an e-mail address"},
      {"passes.py", {"--mail-subject", "{runtime.__class__}"},
       "AttributeError: 'RunvexRuntime' object has no attribute '__class__'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.job) + " " + row.options[1]);
    os::RunResult result = run_job(dir() / row.job, row.options);
    EXPECT_EQ(result.status.code, 1) << result.out;
    std::size_t failed = result.out.find("ERROR: The mail bot failed:\n");
    ASSERT_NE(failed, std::string::npos) << result.out;
    // The search starts at the mail bot's error line. In the raises.py row the job's own traceback
    // may stand earlier in the output and must not satisfy this check.
    EXPECT_NE(result.out.find("Traceback (most recent call last):", failed),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(row.error, failed), std::string::npos)
        << result.out;
  }
  // One check after the loop covers the three rows, since they share the sink.
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(MailRun, UnreachableServerIsLoggedAndTheRunEndsAsItWould) {
  smtp_at(os::net::pick_free_port("127.0.0.1"));  // nothing listens there
  // DEBUG is needed because the "SMTP Failure Cause:" line is logged at that level.
  os::RunResult result =
      run_job(kSource / "examples/demo/job.py", {"--loglevel", "DEBUG"});
  EXPECT_EQ(result.status.code, 1) << result.out;  // the failing demo task
  std::size_t sending = result.out.find("Sending report email...");
  std::size_t failure = result.out.find(kFailureLine);
  std::size_t cause = result.out.find("SMTP Failure Cause:");
  ASSERT_NE(sending, std::string::npos) << result.out;
  ASSERT_NE(failure, std::string::npos) << result.out;
  ASSERT_NE(cause, std::string::npos) << result.out;
  // The order tells the story of the attempt: announced, failed, then explained. It can be
  // compared because run_job merges the two streams.
  EXPECT_LT(sending, failure);
  EXPECT_LT(failure, cause);
  EXPECT_NE(result.out.find("ConnectionError", cause), std::string::npos)
      << result.out;
  // The run goes on to its summary.
  EXPECT_NE(result.out.find("Results: 2 passed, 1 failed", cause),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace tolvar::runvex
