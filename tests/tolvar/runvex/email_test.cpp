// The mail module in the test process: its texts, the reports, the HTML
// body from the real package-data templates, and the mail bot's choices,
// against a hand-built runtime and a real SMTP server on loopback.

#include "tolvar/runvex/email.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/log_capture.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/configuration.hpp"
#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/utils.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/pytext/format.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;
using datastructures::OrderableDict;
using test_support::at_path;
using test_support::error_of;
using test_support::expect_error;
using test_support::LogCapture;
using test_support::SmtpSink;
using test_support::TempDirTest;

// Settings that SetUp clears, so that the configuration of the machine running the tests cannot
// change a subject, a domain or a server.
const char* const kMailKeys[] = {
    "email.subject",       "email.default_domain", "email.smtp.host",
    "email.smtp.port",     "email.smtp.starttls",  "email.smtp.ssl",
    "email.smtp.username", "email.smtp.password",  "email.smtp.timeout",
};

// One labelled line as the report texts lay them out: indent, label and
// blanks fill `column` characters, then ": " and the value.
std::string labelled(int indent, std::string label, std::size_t column,
                     std::string value) {
  // labelled(4, "Passed", 15, "6") makes ten characters of indent and label, adds five blanks to
  // reach 15 and ends with ": 6".
  std::string head = std::string(static_cast<std::size_t>(indent), ' ') + label;
  // resize would cut a longer label without a word, and a label that just fits would leave no
  // blank before the colon.
  EXPECT_LT(head.size(), column) << label;
  head.resize(column, ' ');
  return head + ": " + value;
}

// The lines that the crash body and the standard section have in common, with their fields still
// unfilled. Each ends with a line feed, so a caller adds one more to get an empty line.
std::string environment_lines() {
  std::string out;
  for (const auto& [label, value] :
       std::vector<std::pair<std::string, std::string>>{
           {"Tolvar Instance", "{runtime.env.prefix}"},
           {"Python Version",
            "{runtime.env.python.name}-{runtime.env.python.version} "
            "({runtime.env.python.architecture})"},
           {"CLI Arguments", "{runtime.env.argv.all}"},
           {"User", "{runtime.env.user}"},
           {"Host Server", "{runtime.env.host.name}"},
           {"Host OS Version",
            "{runtime.env.host.distro} ({runtime.env.host.architecture})"},
       }) {
    out += labelled(0, label, 17, value) + "\n";
  }
  return out;
}

TEST(MailTexts, AreWordedLetterForLetter) {
  // The three subjects differ only after this prefix. It reads the job's name, so a subject cannot
  // be filled when the run has no job.
  const std::string prefix =
      "Tolvar Report - job: {runtime.job.name} by: {runtime.env.user}, ";
  EXPECT_EQ(email::kDefaultSubject, prefix +
                                        "total: {runtime.job.results[total]} "
                                        "(P:{runtime.job.results[passed]}, "
                                        "PX:{runtime.job.results[passx]}, "
                                        "F:{runtime.job.results[failed]} ...)");
  EXPECT_EQ(email::kErrorSubject, prefix + "!!! an exception occurred !!!");
  EXPECT_EQ(email::kPluginErrorSubject,
            prefix + "!!! exceptions occurred in Runvex plugins !!!");
  EXPECT_EQ(email::kEmailSubjectCfg, "email.subject");
  EXPECT_EQ(email::kTestResultRow, "{name:<{max_len}s}{result:>10s}");

  // The body ends with the traceback field and one line feed. A traceback text that has its own
  // final line feed therefore leaves two at the end, as the crash report test expects.
  std::string body =
      "!!! an unhandled exception has interrupted execution !!!\n\n"
      "This may be caused by:\n"
      "    - keyboard interrupts (ctrl+c)\n"
      "    - job file issues\n"
      "    - unexpected exceptions from your plugins\n\n"
      "As a consequence:\n"
      "    - execution crashed and the environment may not be cleaned up\n"
      "    - MOLDA/VORN uploading will likely not occur\n\n"
      "Please investigate the traceback below before raising issue to "
      "tolvar-support.\n\n" +
      std::string(80, '-') + "\n\n" + environment_lines() + "\n{traceback}\n";
  EXPECT_EQ(email::kErrorBody, body);

  std::string section = environment_lines() + "\nJob Information\n";
  // The field is given in full after "runtime.", because the archive hangs on the runtime itself
  // while the other four belong to the job.
  for (const auto& [label, field] :
       std::vector<std::pair<std::string, std::string>>{
           {"Name", "job.name"},
           {"Start time", "job.starttime"},
           {"Stop time", "job.stoptime"},
           {"Elapsed time", "job.elapsedtime"},
           {"Archive", "archive"}}) {
    section += labelled(4, label, 17, "{runtime." + field + "}") + "\n";
  }
  section += "\n" +
             labelled(0, "Total Tasks", 15,
                      "{runtime.tasks.count} {runtime.tasks.error_str}") +
             "\n\nOverall Stats\n";
  // The label is the results key with its first letter raised, so "passx" becomes "Passx". The
  // order of this list is the order of the lines in the mail.
  for (const char* key : {"passed", "passx", "failed", "aborted", "blocked",
                          "skipped", "errored"}) {
    std::string label = key;
    label[0] = static_cast<char>(std::toupper(label[0]));
    section += labelled(4, label, 15,
                        "{runtime.job.results[" + std::string(key) + "]}") +
               "\n";
  }
  section += "\n" + labelled(4, "TOTAL", 15, "{runtime.job.results[total]}") +
             "\n\n" +
             labelled(0, "Success Rate", 15,
                      "{runtime.job.results[success_rate]:.02f} %");
  EXPECT_EQ(email::kReportSection, section);
  // The default table has this one section. The HTML tests treat it apart from sections that a job
  // file adds.
  EXPECT_EQ(email::default_content().keys(),
            std::vector<std::string>{"Runvex Report"});
  EXPECT_EQ(email::default_content().at("Runvex Report"), Value(section));
}

TEST(MailTexts, ModulePublishesThemAndTheMailBot) {
  const module::Module& m = module::load("tolvar.runvex.email");
  EXPECT_EQ(m.attribute("__runvex_infra__"), Value(true));
  const std::pair<const char*, std::string_view> texts[] = {
      {"EMAIL_SUBJECT_CFG", email::kEmailSubjectCfg},
      {"TEST_RESULT_ROW", email::kTestResultRow},
      {"DEFAULT_SUBJECT", email::kDefaultSubject},
      {"ERROR_SUBJECT", email::kErrorSubject},
      {"PLUGIN_ERROR_SUBJECT", email::kPluginErrorSubject},
      {"ERROR_BODY", email::kErrorBody},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(m.attribute(name), Value(text));
  }
  // Compares addresses: the module hands out the very table that default_content() returns, not a
  // copy with the same text.
  EXPECT_EQ(m.attribute("DEFAULT_CONTENT").as_object().get(),
            &email::default_content());
  EXPECT_NE(m.find_class("MailBot"), nullptr);
  EXPECT_TRUE(m.get_class("MailBot").has_configure_parser());
}

TEST(MailTexts, ResultRowFillsAsPythonDoes) {
  struct Row {
    const char* name;
    int max_len;
    std::string expected;
  };
  // The name is padded to max_len and the result is set right in 10 columns. With 20, the 12
  // letters of "common_setup" get 8 blanks and "passed" 4 more, which makes 12. With 5, the name
  // is longer than the width and is kept whole, so just the 4 blanks remain.
  const Row rows[] = {
      {"common_setup", 20, "common_setup" + std::string(12, ' ') + "passed"},
      {"common_setup", 5, "common_setup    passed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.max_len);
    std::string filled =
        pytext::format(email::kTestResultRow, Dict{{"name", row.name},
                                                   {"max_len", row.max_len},
                                                   {"result", "passed"}});
    EXPECT_EQ(filled, row.expected);
  }
}

// A runtime as the run sequence leaves it at the end of a run.
class MailTest : public TempDirTest {
 protected:
  // Besides running before each test, this is called again by the test of the bot's settings to
  // get fresh options between rows. It must therefore put back whatever such a row changes.
  void SetUp() override {
    TempDirTest::SetUp();
    // The configuration is shared by the process, so the values are set to null here and TearDown
    // reloads it.
    for (const char* key : kMailKeys) configuration().set(key, nullptr);
    Env env;
    // The word after --callback-token must never show in a report; the expected texts have eight
    // asterisks in its place.
    env.argv = {"tolvar",           "run",   "job", "nightly.py",
                "--callback-token", "s3cret"};
    env.user = "alice";
    env.prefix = "/opt/tolvar";
    env.host_name = "lab1";
    env.host_distro = "Debian GNU/Linux 12 (bookworm)";
    env.host_architecture = "x86_64";
    env.python_name = "CPython";
    env.python_version = "3.11.2";
    env.python_architecture = "x86_64";
    runtime_.env() = env;
    job_.name = "nightly";
    // Six passed, one passx and one failed make a total of 8. Passx counts as a success, so the
    // rate is 7 of 8, or 87.50 %. The kinds not listed here show as 0.
    job_.results.counts = {{results::ResultKind::passed, 6},
                           {results::ResultKind::passx, 1},
                           {results::ResultKind::failed, 1}};
    // 12,500 milliseconds, which the report prints as Python prints a timedelta: "0:00:12.500000".
    job_.elapsedtime = std::chrono::milliseconds(12'500);
    runtime_.set_job(&job_);
    runtime_.set_archive("/runs/nightly.zip");
    runtime_.set_directory("/runs/nightly");
    // The bot falls back to these options and fails if one it reads does not exist, so they must
    // be present even when they give nothing.
    for (const char* dest : {"subject", "to_addrs"})
      runtime_.args().set(dest, Value());
    for (const char* dest : {"nomail", "mailhtml"})
      runtime_.args().set(dest, false);
  }
  // Drops the values set by SetUp and by the tests, so later tests in this process see the
  // configuration as loaded.
  void TearDown() override { configuration().reload(); }

  // The standard section with its values written out, so that a fault in filling the fields cannot
  // hide in the expected text. The times are "None" because the fixture's job has none, and the
  // blank after the 0 tasks stands before an empty error text. The last line has no line feed.
  std::string report_section() const {
    auto line = [](int indent, const char* label, std::size_t column,
                   const std::string& value) {
      return labelled(indent, label, column, value) + "\n";
    };
    return line(0, "Tolvar Instance", 17, "/opt/tolvar") +
           line(0, "Python Version", 17, "CPython-3.11.2 (x86_64)") +
           line(0, "CLI Arguments", 17,
                "tolvar run job nightly.py --callback-token ********") +
           line(0, "User", 17, "alice") + line(0, "Host Server", 17, "lab1") +
           line(0, "Host OS Version", 17,
                "Debian GNU/Linux 12 (bookworm) (x86_64)") +
           "\nJob Information\n" + line(4, "Name", 17, "nightly") +
           line(4, "Start time", 17, "None") +
           line(4, "Stop time", 17, "None") +
           line(4, "Elapsed time", 17, "0:00:12.500000") +
           line(4, "Archive", 17, "/runs/nightly.zip") + "\n" +
           line(0, "Total Tasks", 15, "0 ") + "\nOverall Stats\n" +
           line(4, "Passed", 15, "6") + line(4, "Passx", 15, "1") +
           line(4, "Failed", 15, "1") + line(4, "Aborted", 15, "0") +
           line(4, "Blocked", 15, "0") + line(4, "Skipped", 15, "0") +
           line(4, "Errored", 15, "0") + "\n" + line(4, "TOTAL", 15, "8") +
           "\n" + labelled(0, "Success Rate", 15, "87.50 %");
  }

  // Must stay in front of job_, which is built from a reference to it; members are initialised in
  // the order they are declared.
  Runtime runtime_;
  Job job_{runtime_};
};

// ---- The standard report ---------------------------------------------------

TEST_F(MailTest, StandardReportFillsItsSectionFromTheRuntime) {
  // With nothing but the runtime given, the report uses the default subject and the default
  // section table.
  TextEmailReport report(runtime_);
  EXPECT_EQ(report.format_content(),
            log::utils::banner("Runvex Report") + "\n" + report_section());
  EXPECT_EQ(report.str(), report.format_content());
  EXPECT_EQ(report.format_subject(),
            "Tolvar Report - job: nightly by: alice, total: 8 (P:6, PX:1, F:1 "
            "...)");
  EXPECT_EQ(report.custom_template, Value());
  EXPECT_EQ(report.get_attachment(), Value());

  // Formatted anew on each call: the final state of the run shows.
  job_.results.counts = {{results::ResultKind::passed, 1}};
  // One passed result is now the whole run, so the rate is 1 of 1. The same report object shows
  // it, which means that the earlier text was not kept.
  EXPECT_NE(report.format_content().find("Success Rate   : 100.00 %"),
            std::string::npos);
}

TEST_F(MailTest, StandardBodyKeepsOrFailsEachSectionByItsFault) {
  struct Row {
    const char* name;
    Value text;
    std::string filled;  // the section's text after the banner line
    const char* error_kind = nullptr;
    std::string error = {};
  };
  // Two groups of faults. Those of the format text itself, such as a lone brace or a positional
  // field, and an unknown results key leave the section as written. An unknown attribute, an item
  // step on a number or a section that is not text end the call with an error. Doubled braces are
  // no fault: they shrink to single ones, and the field name inside is not filled.
  const Row rows[] = {
      {"filled", "{runtime.job.name}", "nightly"},
      {"doubled braces", "{{runtime.job.name}}", "{runtime.job.name}"},
      {"missing results key", "x {runtime.job.results[nope]}",
       "x {runtime.job.results[nope]}"},
      {"positional", "a {} b", "a {} b"},
      {"lone brace", "a { b", "a { b"},
      {"number format on text", "{runtime.job.name:.02f}",
       "{runtime.job.name:.02f}"},
      {"missing attribute", "{runtime.nope}", "", "AttributeError",
       "'RunvexRuntime' object has no attribute 'nope'"},
      {"item step on a number", "{runtime.job.results[success_rate][0]}", "",
       "TypeError", "'float' object is not subscriptable"},
      {"not a text", Value(3), "", "TypeError",
       "section 'B' must be a text template, not 'int'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The section under test stands between two good ones, so the expected text also shows that a
    // section left unfilled does not disturb its neighbours.
    auto table = std::make_shared<OrderableDict>(OrderableDict{
        {"A", "{runtime.job.name}"}, {"B", row.text}, {"C", "end"}});
    TextEmailReport report(runtime_, Value(email::kDefaultSubject), table);
    if (!row.error_kind) {
      EXPECT_EQ(report.format_content(),
                log::utils::banner("A") + "\nnightly\n\n" +
                    log::utils::banner("B") + "\n" + row.filled + "\n\n" +
                    log::utils::banner("C") + "\nend");
      continue;
    }
    std::exception_ptr error = error_of([&] { report.format_content(); });
    EXPECT_EQ(kind_of(error), row.error_kind);
    EXPECT_EQ(text_of(error), row.error);
  }
}

TEST_F(MailTest, StandardSubjectFallsBackOnlyForPositionalFields) {
  struct Row {
    const char* name;
    Value subject;
    std::string expected;
    const char* error_kind = nullptr;
    std::string error = {};
  };
  // The subject is stricter than the body. A positional field still leaves the text as it is, but
  // the unknown results key and the lone brace, which a section survives, are errors here.
  const Row rows[] = {
      {"filled", "Run {runtime.job.name}", "Run nightly"},
      {"positional", "Run {}", "Run {}"},
      {"missing results key", "{runtime.job.results[nope]}", "", "KeyError",
       "'nope'"},
      {"lone brace", "Run {", "", "ValueError",
       "Single '{' encountered in format string"},
      {"not a text", Value(5), "", "TypeError",
       "TextEmailReport subject must be a text template, not 'int'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextEmailReport report(runtime_, row.subject);
    if (!row.error_kind) {
      EXPECT_EQ(report.format_subject(), row.expected);
      continue;
    }
    std::exception_ptr error = error_of([&] { report.format_subject(); });
    EXPECT_EQ(kind_of(error), row.error_kind);
    EXPECT_EQ(text_of(error), row.error);
  }
}

TEST_F(MailTest, EachStandardReportOwnsItsSectionTable) {
  TextEmailReport first(runtime_);
  // An empty table passed in counts as no table: the second report gets the default section.
  TextEmailReport second(runtime_, Value(email::kDefaultSubject),
                         std::make_shared<OrderableDict>());
  first.contents().set("Extra", "x");
  EXPECT_EQ(first.contents().keys(),
            (std::vector<std::string>{"Runvex Report", "Extra"}));
  EXPECT_EQ(second.contents().keys(),
            std::vector<std::string>{"Runvex Report"});
  // The addition to the first report must not reach the shared defaults, or later reports in the
  // process would carry it.
  EXPECT_EQ(email::default_content().keys(),
            std::vector<std::string>{"Runvex Report"});

  // A job file may remove the standard section too; with no sections left, the content is an empty
  // text and not an error.
  first.contents().erase("Runvex Report");
  first.contents().erase("Extra");
  EXPECT_EQ(first.format_content(), "");
  EXPECT_EQ(first.str(), "");
}

TEST_F(MailTest, JobFilesReachTheReportByAttribute) {
  TextEmailReport report(runtime_);
  Value live = report.getattr("contents");
  // The attribute is the report's own table and not a copy, so edits made through it by a job file
  // show in the mail.
  EXPECT_EQ(live.as_object().get(), &report.contents());
  report.setattr("subject", "S");
  report.setattr("attachment", "/tmp/a.txt");
  report.setattr("custom_template", "/tmp/t.html");
  EXPECT_EQ(report.getattr("subject"), Value("S"));
  EXPECT_EQ(report.get_attachment(), Value("/tmp/a.txt"));
  EXPECT_EQ(report.getattr("custom_template"), Value("/tmp/t.html"));
  EXPECT_EQ(report.getattr("runtime").as_object().get(), &runtime_);

  // A plain mapping is turned into a section table in the mapping's order.
  report.setattr("contents", Dict{{"One", "1"}, {"Two", "2"}});
  EXPECT_EQ(report.contents().keys(), (std::vector<std::string>{"One", "Two"}));
  auto table = std::make_shared<OrderableDict>(OrderableDict{{"T", "t"}});
  report.setattr("contents", Value(table));
  // A ready table is taken over as the same object, so the giver's later changes to it still reach
  // the report.
  EXPECT_EQ(&report.contents(), table.get());
  expect_error(
      [&] { report.setattr("contents", 3); }, "TypeError",
      "TextEmailReport contents: expected a mapping of section title to "
      "text, got 'int'");
  expect_error(
      [&] { report.getattr("nope"); }, "AttributeError",
      "'TextEmailReport' object has no attribute 'nope'");
}

TEST_F(MailTest, SaveWritesTheTextFormOrLeavesAnEmptyFile) {
  TextEmailReport report(runtime_);
  fs::path file = at("report.txt");
  report.save(file);
  EXPECT_EQ(os::fs::read_text(file), report.format_content());

  // The file holds a good report at this point. The failing save leaves it empty, so the old text
  // is gone before the new one has been formatted.
  report.contents().set("Broken", "{runtime.nope}");
  expect_error(
      [&] { report.save(file); }, "AttributeError",
      "'RunvexRuntime' object has no attribute 'nope'");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(os::fs::read_text(file), "");

  // save does not create directories: a path below one that does not exist fails, and the error
  // names the full path.
  expect_error(
      [&] { report.save(at("missing/report.txt")); }, "FileNotFoundError",
      "[Errno 2] open failed: No such file or directory: '" +
          at("missing/report.txt").string() + "'");
}

// ---- The crash report ------------------------------------------------------

TEST_F(MailTest, CrashReportCarriesTheTracebackOfTheRunsError) {
  // This error was thrown from C++, and the expected text has no lines between the "Traceback"
  // heading and the error itself.
  std::exception_ptr error = error_of([] { throw ValueError("boom"); });
  ExceptionEmailReport report(runtime_, Value(email::kErrorSubject), error);
  EXPECT_EQ(report.format_subject(),
            "Tolvar Report - job: nightly by: alice, !!! an exception "
            "occurred !!!");
  std::string content = report.format_content();
  // The final two line feeds are the one that ends the traceback text and the one that follows the
  // field in the template.
  std::string expected_end =
      labelled(0, "Host OS Version", 17,
               "Debian GNU/Linux 12 (bookworm) (x86_64)") +
      "\n\nTraceback (most recent call last):\nValueError: boom\n\n";
  ASSERT_GE(content.size(), expected_end.size());
  EXPECT_EQ(content.substr(content.size() - expected_end.size()), expected_end);
  EXPECT_EQ(content.rfind("!!! an unhandled exception has interrupted "
                          "execution !!!\n\nThis may be caused by:\n",
                          0),
            0u);
  EXPECT_EQ(report.str(), content);
}

TEST_F(MailTest, CrashSubjectFallsBackToAFixedText) {
  // Without a job the default subject cannot be filled, which makes even the first row need the
  // fixed text.
  runtime_.set_job(nullptr);  // the run broke before it had a job
  struct Row {
    const char* name;
    Value subject;
  };
  // Faults that the standard report passes on or leaves in the subject give the fixed text here. A
  // crash mail has to go out even when its own subject is broken.
  const Row rows[] = {
      {"default subject", Value(email::kErrorSubject)},
      {"positional", "Run {}"},
      {"lone brace", "Run {"},
      {"not a text", Value(5)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExceptionEmailReport report(runtime_, row.subject,
                                error_of([] { throw RuntimeError("x"); }));
    EXPECT_EQ(report.format_subject(),
              "Tolvar Report - !!! an exception occurred !!!");
  }
}

TEST_F(MailTest, CrashReportDefaultsToTheErrorBeingHandled) {
  // No error is being handled at this point, so there is nothing to pick up. The report stays
  // usable and its content can still be formatted.
  ExceptionEmailReport outside(runtime_);
  EXPECT_EQ(outside.contents, nullptr);
  EXPECT_NO_THROW(outside.format_content());
  try {
    throw KeyError(std::string("lost"));
  } catch (const KeyError&) {
    // Built inside the handler, the report finds the current error by itself. The quotes around
    // the text are those Python puts around the key of a KeyError.
    ExceptionEmailReport inside(runtime_);
    EXPECT_EQ(kind_of(inside.contents), "KeyError");
    EXPECT_NE(inside.format_content().find("\nKeyError: 'lost'\n"),
              std::string::npos);
  }
}

// ---- The message and its HTML body -----------------------------------------

// The HTML body as a well-formed document, or a failure naming the fault.
::testing::AssertionResult parses(const std::string& html) {
  // Parses the body as XML, which is stricter than a browser would be: an unclosed tag or a bare
  // "&" in a run value shows up here.
  pugi::xml_document document;
  pugi::xml_parse_result result = document.load_string(html.c_str());
  if (!result) {
    return ::testing::AssertionFailure()
           << result.description() << " at offset " << result.offset << ": "
           << html.substr(static_cast<std::size_t>(result.offset), 60);
  }
  // Well-formed markup with another root element must fail as well, since a template fragment
  // would otherwise pass.
  if (std::string(document.document_element().name()) != "html")
    return ::testing::AssertionFailure() << "root is not html";
  return ::testing::AssertionSuccess();
}

// What follows the insertion marker of our template.
std::string after_marker(const std::string& html) {
  // The marker has 8 characters and the returned text starts right behind it. If it is absent, a
  // failure is recorded and an empty text returned, which the caller's comparison then fails on
  // too.
  std::size_t marker = html.find("<!--^-->");
  EXPECT_NE(marker, std::string::npos) << html;
  return marker == std::string::npos ? "" : html.substr(marker + 8);
}

TEST_F(MailTest, MessageCarriesTheReportsPieces) {
  TextEmailReport report(runtime_, Value("Run {runtime.job.name}"));
  report.attachment = Value(write("notes.txt", "a note").string());
  report.custom_template = Value("/no/such/template.html");  // HTML is off
  // The default domain is added to the sender and to both recipients, and the comma-separated text
  // becomes two addresses.
  utils::EmailMsg message = report.create_email(
      Value("alice"), Value("bob, carol"), false, Value("example.com"));
  EXPECT_EQ(message.from_addresses(),
            std::vector<std::string>{"alice@example.com"});
  EXPECT_EQ(message.to_addresses(),
            (std::vector<std::string>{"bob@example.com", "carol@example.com"}));
  EXPECT_EQ(message.attachments(), std::vector<fs::path>{at("notes.txt")});
  std::string content = message.get_content();
  EXPECT_NE(content.find("\nSubject: Run nightly\n"), std::string::npos);
  // The empty line ends the headers, so the body must begin with the report's text.
  EXPECT_NE(content.find("\n\n" + report.format_content()), std::string::npos);
  std::string mime = message.as_string();
  EXPECT_EQ(mime.find("text/html"), std::string::npos);

  // The template named above does not exist and has to go before HTML is turned on, because
  // building the HTML body would open it.
  report.custom_template = Value();
  utils::EmailMsg html =
      report.create_email(Value("alice"), Value("bob"), true);
  EXPECT_NE(html.as_string().find("multipart/alternative"), std::string::npos);
}

TEST_F(MailTest, DefaultHtmlBodyIsWellFormedAndEscapesTheRunsValues) {
  // Holds the characters that could break the body: markup, an ampersand, both quotes and the "^"
  // that marks where custom sections go.
  job_.name = "<b>night & \"day\" 'n' ^up";
  TextEmailReport report(runtime_);
  std::string html = report.html_body();
  EXPECT_TRUE(parses(html));
  EXPECT_NE(html.find("&lt;b&gt;night &amp; &#34;day&#34; &#39;n&#39; &#94;up"),
            std::string::npos)
      << html;
  EXPECT_EQ(html.find("<b>night"), std::string::npos);
  // No run value moves the marker: the first "^" is ours.
  EXPECT_EQ(html.find('^'), html.find("<!--^-->") + 4);
  // The figures and the masked command line have to reach the HTML form as well, and the next
  // check makes sure that the word after the option does not.
  EXPECT_NE(html.find("87.50 %"), std::string::npos);
  EXPECT_NE(html.find("tolvar run job nightly.py --callback-token ********"),
            std::string::npos);
  EXPECT_EQ(html.find("s3cret"), std::string::npos);
  // A changed default section is not a custom section.
  report.contents().set("Runvex Report", "changed");
  // The HTML form takes the standard facts from the template and not from the section's text, so
  // rewriting that section changes nothing here.
  EXPECT_EQ(report.html_body(), html);
}

TEST_F(MailTest, CustomSectionsGoAfterTheMarkerInReverseOrder) {
  TextEmailReport report(runtime_);
  // Braces in a custom section are not filled in the HTML form, and its markup goes in as written.
  report.contents().set("A", "<i>{not a field}</i>");
  report.contents().set("Topology", "R1 -- R2");
  report.contents().set("B", "b text");
  std::string html = report.html_body();
  // Each section is put right behind the marker and pushes the ones before it down, so A,
  // Topology, B comes out as B, Topology, A. The closing tag at the end belongs to the template
  // and shows that nothing else slipped in.
  std::string expected =
      "<h2 class=\"custom-title\">B</h2>\n"
      "<div class=\"custom-section\">b text</div>\n"
      "<h2 class=\"custom-title\">Topology</h2>\n"
      "<div class=\"custom-section topology\">R1 -- R2</div>\n"
      "<h2 class=\"custom-title\">A</h2>\n"
      "<div class=\"custom-section\"><i>{not a field}</i></div>\n"
      "</div>";
  EXPECT_EQ(after_marker(html).substr(0, expected.size()), expected);
  EXPECT_TRUE(parses(html));
}

TEST_F(MailTest, CustomTemplatesAreFoundAsTheyAreNamed) {
  fs::path own = at("own");
  fs::create_directories(own);
  os::fs::write_text(own / "extending.html",
                     "{% extends \"email_template.html\" %}"
                     "{% block header %}<h1>Custom {{ runtime.job.name|"
                     "mail_escape }}</h1>{% endblock %}");
  // Has no extends tag, so it is passed over with a warning. The distinct text lets the loop below
  // check that it was not rendered.
  os::fs::write_text(own / "plain.html", "<p>never rendered</p>");
  fs::path shadow = at("shadow");
  fs::create_directories(shadow);
  os::fs::write_text(shadow / "plain.html", "<p>no tag here</p>");
  // Bears the name of the package's own template. A custom template in this directory that lacks
  // the tag falls back to this file and not to the one in the package.
  os::fs::write_text(shadow / "email_template.html",
                     "<p>shadow of {{ runtime.job.name }}</p>^...");

  struct Row {
    const char* name;
    std::string custom_template;
    std::string contains;
    bool warns;
  };
  // The first directory has no email_template.html, so both of its rows end at the package
  // template: one by extending it, the other as the fallback.
  const Row rows[] = {
      {"extends the package template", (own / "extending.html").string(),
       "<h1>Custom nightly</h1>", false},
      {"no extend tag: the package template", (own / "plain.html").string(),
       "<h2>Overall Stats</h2>", true},
      {"no extend tag: the template directory's own default",
       (shadow / "plain.html").string(), "<p>shadow of nightly</p>", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row, so the warning of one row is not counted in the next.
    LogCapture log("tolvar.runvex.email");
    TextEmailReport report(runtime_);
    report.custom_template = Value(row.custom_template);
    std::string html = report.html_body();
    EXPECT_NE(html.find(row.contains), std::string::npos) << html;
    EXPECT_EQ(html.find("never rendered"), std::string::npos);
    std::vector<std::string> expected_log;
    if (row.warns)
      expected_log.push_back(
          "WARNING: Did not find an extend tag in customtemplate.");
    EXPECT_EQ(log.lines(), expected_log);
  }
}

TEST_F(MailTest, BareCustomTemplateNameIsLookedUpInTheWorkingDirectory) {
  write("mine.html",
        "{% extends 'email_template.html' %}"
        "{% block links %}<p>mine</p>{% endblock %}");
  // The working directory belongs to the whole process, so it has to be put back whatever happens.
  fs::path before = fs::current_path();
  fs::current_path(dir());
  TextEmailReport report(runtime_);
  report.custom_template = Value("mine.html");
  std::string html;
  // The error is held here and checked only after the old directory is back; a throw at this point
  // would leave later tests in the wrong place.
  std::exception_ptr error = error_of([&] { html = report.html_body(); });
  fs::current_path(before);
  ASSERT_EQ(error, nullptr) << format_exception(error);
  EXPECT_NE(html.find("<p>mine</p>"), std::string::npos);
  // The block in the custom template replaces the package's links block, so its heading must be
  // gone.
  EXPECT_EQ(html.find("<h2>Links</h2>"), std::string::npos);
}

TEST_F(MailTest, HtmlBodyFailuresEndTheCall) {
  // The word "extends" inside a template comment is enough for the file itself to be rendered,
  // without a fallback and without inheriting anything. That lets the test control the whole
  // output.
  fs::path unmarked = write("unmarked.html", "{# extends nothing #}<p>x</p>");
  fs::path late = write("late.html", "{# extends #}<p>x</p>^ab");
  fs::path broken = write("broken.html", "{% extends %}");

  TextEmailReport report(runtime_);
  report.custom_template = Value(unmarked.string());
  EXPECT_EQ(report.html_body(),
            "<p>x</p>");  // no custom section: no marker needed
  report.contents().set("Notes", "n");
  // The same template that just worked fails once there is a section to place, because it holds no
  // "^".
  expect_error(
      [&] { report.html_body(); }, "ValueError",
      "mail template unmarked.html: no \"^\" marks where the custom sections "
      "go");

  // A point past the end is the end.
  report.custom_template = Value(late.string());
  // The insertion point lies four characters on from the "^", which in the usual marker skips
  // "-->". Here just "^ab" is left, three characters, so the sections go to the very end.
  EXPECT_EQ(report.html_body(),
            "<p>x</p>^ab<h2 class=\"custom-title\">Notes</h2>\n"
            "<div class=\"custom-section\">n</div>\n");

  report.custom_template = Value(at("missing.html").string());
  expect_error(
      [&] { report.html_body(); }, "FileNotFoundError",
      "[Errno 2] open failed: No such file or directory: '" +
          at("missing.html").string() + "'");

  report.custom_template = Value(broken.string());
  // Only the kind is compared, so the wording of the template engine's message may change.
  std::exception_ptr error = error_of([&] { report.html_body(); });
  EXPECT_EQ(kind_of(error), "TemplateSyntaxError");
}

TEST_F(MailTest, CrashMailIsPlainTextAlone) {
  // The empty HTML body makes create_email leave out the HTML part even though its last argument
  // asks for one.
  ExceptionEmailReport report(runtime_, Value(email::kErrorSubject),
                              error_of([] { throw RuntimeError("x"); }));
  EXPECT_EQ(report.html_body(), "");
  utils::EmailMsg message = report.create_email(Value("a"), Value("b"), true);
  EXPECT_EQ(message.as_string().find("text/html"), std::string::npos);
}

// ---- The mail bot ----------------------------------------------------------

TEST_F(MailTest, MailBotTakesEachSettingFromTheFirstSourceThatGivesIt) {
  // One row gives the arguments, the options and the configured subject, followed by the six
  // settings the bot must end up with.
  struct Row {
    const char* name;
    MailBotOptions options;
    Dict args;
    Value configured_subject;
    Value subject, to_addrs, from_addrs;
    bool nomail, mailhtml;
  };
  // The order is argument, then command line option, then configuration, and an empty text counts
  // as not given. With "arg", "opt" and "cfg" the subject is "arg"; with two empty texts before
  // "cfg" it is "cfg". Sender and recipient fall back to the user, and either source can turn a
  // flag on.
  const Row rows[] = {
      {"nothing given",
       {},
       {},
       Value(),
       Value(),
       "alice",
       "alice",
       false,
       false},
      {"configuration subject",
       {},
       {},
       "cfg",
       "cfg",
       "alice",
       "alice",
       false,
       false},
      {"option over configuration",
       {},
       Dict{{"subject", "opt"}},
       "cfg",
       "opt",
       "alice",
       "alice",
       false,
       false},
      {"argument over option",
       {.subject = "arg"},
       Dict{{"subject", "opt"}},
       "cfg",
       "arg",
       "alice",
       "alice",
       false,
       false},
      {"empty texts fall through",
       {.subject = ""},
       Dict{{"subject", ""}},
       "cfg",
       "cfg",
       "alice",
       "alice",
       false,
       false},
      {"recipients: option",
       {},
       Dict{{"to_addrs", "bob carol"}},
       Value(),
       Value(),
       "bob carol",
       "alice",
       false,
       false},
      {"recipients and sender: argument",
       {.from_addrs = "robot", .to_addrs = Value::list({"dan"})},
       Dict{{"to_addrs", "bob"}},
       Value(),
       Value(),
       Value::list({"dan"}),
       "robot",
       false,
       false},
      {"flags from options",
       {},
       Dict{{"nomail", true}, {"mailhtml", true}},
       Value(),
       Value(),
       "alice",
       "alice",
       true,
       true},
      {"flags from arguments",
       {.nomail = true, .mailhtml = true},
       {},
       Value(),
       Value(),
       "alice",
       "alice",
       true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    configuration().set("email.subject", row.configured_subject);
    // Only the options a row names are set; the rest keep the values from SetUp.
    for (std::size_t i = 0; i < row.args.size(); ++i)
      runtime_.args().set(row.args.key_at(i).as_text(), row.args.value_at(i));
    MailBot bot(runtime_, row.options);
    EXPECT_EQ(bot.subject, row.subject);
    EXPECT_EQ(bot.to_addrs, row.to_addrs);
    EXPECT_EQ(bot.mailto(), row.to_addrs);
    EXPECT_EQ(bot.from_addrs, row.from_addrs);
    EXPECT_EQ(bot.nomail, row.nomail);
    EXPECT_EQ(bot.mailhtml, row.mailhtml);
    // The server settings were cleared to null, and such keys are left out, so the bot holds an
    // empty mapping here and not one full of nulls.
    EXPECT_EQ(bot.smtp, Value(Dict{}));
    EXPECT_EQ(bot.default_domain, Value());
    EXPECT_FALSE(bot.caught_exception);
    SetUp();  // fresh options for the next row
  }
}

TEST_F(MailTest, MailBotNeedsTheOptionsItFallsBackTo) {
  // An option that does not exist differs from one that holds null: null means "not given", while
  // an absent name is an error.
  runtime_.args().erase("to_addrs");
  expect_error(
      [&] { MailBot bot(runtime_); }, "AttributeError",
      "'Namespace' object has no attribute 'to_addrs'");
  // Read only when the argument gives nothing.
  MailBot bot(runtime_, {.to_addrs = "bob"});
  EXPECT_EQ(bot.to_addrs, Value("bob"));
}

TEST_F(MailTest, MailBotPutsTheStandardReportInPlaceOnce) {
  MailBot first(runtime_);
  Value report = runtime_.mail_report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.as_object()->type_name(), "TextEmailReport");
  // The second bot finds a report in the runtime and leaves it alone, so the edits a job file has
  // made are kept.
  MailBot second(runtime_);
  EXPECT_EQ(runtime_.mail_report().as_object().get(), report.as_object().get());
}

TEST_F(MailTest, MailtoKeepsTheUserAmongTheRecipients) {
  MailBot bot(runtime_);
  // set_mailto changes the caller's own list: "alice" is appended to the list that lacks her, and
  // the list that has her keeps its length and order.
  List without{"bob"};
  bot.set_mailto(without);
  EXPECT_EQ(Value(without), Value::list({"bob", "alice"}));
  EXPECT_EQ(bot.mailto(), Value::list({"bob", "alice"}));
  List with{"alice", "bob"};
  bot.set_mailto(with);
  EXPECT_EQ(Value(with), Value::list({"alice", "bob"}));
  EXPECT_EQ(bot.mailto(), Value::list({"alice", "bob"}));
}

TEST(MailBotOptions, MailingGroupInEitherForm) {
  struct Row {
    bool legacy;
    std::vector<std::string> words;
    std::vector<std::string> other_form;
  };
  // Each row gives the words of one form and a second list in the other form. The second list must
  // mean nothing to a parser built for the first.
  const Row rows[] = {
      {false,
       {"--no-mail", "--mail-to", "bob carol", "--mail-subject", "S",
        "--mail-html"},
       {"-no_mail", "-mailto", "x", "-mail_subject", "y", "-mail_html"}},
      {true,
       {"-no_mail", "-mailto", "bob carol", "-mail_subject", "S", "-mail_html"},
       {"--no-mail", "--mail-to", "x", "--mail-subject", "y", "--mail-html"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.legacy);
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    // The parser comes back by reference, the same object that went in.
    EXPECT_EQ(&MailBot::configure_parser(parser, row.legacy), &parser);

    // The flags default to false and the texts to null, which the bot reads as "not given" before
    // it tries its next source.
    Namespace defaults = parser.parse_args({});
    EXPECT_EQ(defaults.get("nomail"), Value(false));
    EXPECT_EQ(defaults.get("mailhtml"), Value(false));
    EXPECT_EQ(defaults.get("to_addrs"), Value());
    EXPECT_EQ(defaults.get("subject"), Value());

    Namespace given = parser.parse_args(row.words);
    EXPECT_EQ(given.get("nomail"), Value(true));
    EXPECT_EQ(given.get("mailhtml"), Value(true));
    EXPECT_EQ(given.get("to_addrs"), Value("bob carol"));
    EXPECT_EQ(given.get("subject"), Value("S"));

    cli::KnownArgs known = parser.parse_known_args(row.other_form);
    // Both the option names and the words after them must come back, in order, so nothing of the
    // other form was partly understood.
    EXPECT_EQ(known.extras, row.other_form);

    std::string help = parser.format_help();
    EXPECT_NE(help.find("Mailing:"), std::string::npos) << help;
    for (const char* text :
         {"disable report email notifications",
          "list of report email recipients", "report email subject header",
          "enable html format report email"}) {
      EXPECT_NE(help.find(text), std::string::npos) << text;
    }
  }
}

TEST_F(MailTest, MailBotExitChoosesTheMailByTheRunsOutcome) {
  // Made for its effect on the runtime: it puts the standard report in place, which the next lines
  // fetch.
  MailBot probe(runtime_);
  auto* report =
      dynamic_cast<TextEmailReport*>(runtime_.mail_report().as_object().get());
  ASSERT_NE(report, nullptr);
  std::string report_content =
      report->create_email(Value("alice"), Value("alice"), false).get_content();
  // Cuts the content at the first empty line, so the comparison covers the body and does not
  // depend on the headers.
  auto without_headers = [](const std::string& content) {
    return content.substr(content.find("\n\n"));
  };

  struct Row {
    const char* name;
    std::exception_ptr error;
    bool returns;
    bool crash_mail;
    bool mail;
  };
  // True from exit means that the error was dealt with by mail, false that it goes on to the
  // caller. An interrupt or an exit request is not an ordinary error, so it is neither reported
  // nor held back. A plain C++ exception is treated like one of the program's own.
  const Row rows[] = {
      {"normal end", nullptr, true, false, true},
      {"ordinary error", error_of([] { throw ValueError("boom"); }), true, true,
       true},
      {"foreign ordinary error",
       error_of([] { throw std::runtime_error("x"); }), true, true, true},
      {"keyboard interrupt", error_of([] { throw KeyboardInterrupt(); }), false,
       false, false},
      {"exit request", error_of([] { throw SystemExit(3); }), false, false,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log("tolvar.runvex.email");
    // With nomail the message is built and logged but not delivered, so the test needs no server.
    MailBot bot(runtime_, {.nomail = true});
    bot.enter();
    EXPECT_EQ(bot.exit(row.error), row.returns);
    EXPECT_EQ(bot.caught_exception, row.crash_mail);
    if (!row.mail) {
      EXPECT_TRUE(log.entries().empty());
      continue;
    }
    ASSERT_EQ(log.entries().size(), 1u);  // nomail: no "Sending" line
    const auto& entry = log.entries().front();
    // The log carries the whole message, as an error for a crash and as information for a normal
    // end.
    EXPECT_EQ(entry.level, row.crash_mail ? log::kError : log::kInfo);
    if (row.crash_mail) {
      EXPECT_NE(entry.message.find(
                    "\nSubject: Tolvar Report - job: nightly by: alice, !!! an "
                    "exception occurred !!!\n"),
                std::string::npos);
      EXPECT_NE(entry.message.find(
                    "\n\n!!! an unhandled exception has interrupted execution"),
                std::string::npos);
      EXPECT_NE(entry.message.find(exception_line(row.error) + "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(without_headers(entry.message),
                without_headers(report_content));
    }
  }
}

TEST_F(MailTest, MailBotSubjectReplacesTheReportsOwn) {
  configuration().set("email.subject", "Ours: {runtime.job.name}");
  MailBot bot(runtime_, {.nomail = true});
  // Set after the bot was made, as a job file would do it, and still replaced on exit.
  runtime_.mail_report().as_object()->setattr("subject", "the job file's");
  LogCapture log("tolvar.runvex.email");
  bot.exit(nullptr);
  // The crash mail takes the configured subject too, in place of its default one.
  bot.exit(error_of([] { throw ValueError("boom"); }));
  ASSERT_EQ(log.entries().size(), 2u);
  for (const auto& entry : log.entries())
    EXPECT_NE(entry.message.find("\nSubject: Ours: nightly\n"),
              std::string::npos);
  // The bot writes its subject into the report, still unfilled; the fields are filled when the
  // message is built.
  EXPECT_EQ(runtime_.mail_report().getattr("subject"),
            Value("Ours: {runtime.job.name}"));
}

TEST_F(MailTest, MailBotLogsAFailedDeliveryAndGoesOn) {
  const int closed_port = os::net::pick_free_port("127.0.0.1");
  // The port was free a moment ago, so a connection to it should be refused at once; the timeout
  // bounds the wait if it is not.
  const Dict closed{
      {"host", "127.0.0.1"}, {"port", closed_port}, {"timeout", 10}};
  const std::string missing = at("missing.log").string();
  struct Row {
    const char* name;
    Value smtp;
    std::string cause;
    Value attachment = Value();
    // The crash report has no attachment of the job file's.
    bool crash_too = true;
  };
  // The rows fail at different steps: connecting, reading the settings, matching a setting to an
  // argument, and opening the attachment. Null given as the settings is used as it stands and not
  // replaced by an empty mapping.
  const Row rows[] = {
      {"nothing listens", closed,
       "ConnectionError: cannot send mail through smtp://127.0.0.1:" +
           std::to_string(closed_port) + ": Couldn't connect to server"},
      {"no settings at all", Value(),
       "TypeError: mail bot smtp settings: "
       "expected a mapping of send() arguments, "
       "got 'NoneType'"},
      {"unknown setting", Dict{{"hostname", "x"}},
       "TypeError: send() got an unexpected keyword argument 'hostname'"},
      {"missing attachment", closed,
       "FileNotFoundError: [Errno 2] open failed: No such file or directory: "
       "'" +
           missing + "'",
       Value(missing), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::exception_ptr> ends{nullptr};
    // Runs the row a second time with an error, to show that the crash mail meets the same failure
    // in the same way.
    if (row.crash_too)
      ends.push_back(error_of([] { throw ValueError("boom"); }));
    for (std::exception_ptr error : ends) {
      LogCapture log("tolvar.runvex.email");
      MailBot bot(runtime_, {.smtp = row.smtp});
      // The report stays in the runtime from row to row, so the attachment is set each time; null
      // removes the one before.
      runtime_.mail_report().as_object()->setattr("attachment", row.attachment);
      // A mail that cannot be delivered does not change what exit returns.
      EXPECT_TRUE(bot.exit(error));
      std::vector<std::string> lines = log.lines();
      // The message itself, the notice of sending, the general failure text, the short cause, and
      // at debug level the cause with its traceback.
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[1], "INFO: Sending report email...");
      EXPECT_EQ(lines[2],
                "INFO: Missing SMTP server configuration, or failed to "
                "reach/authenticate/send mail. Result notification email "
                "failed to send.");
      EXPECT_EQ(lines[3], "INFO: Mail not sent: " + row.cause);
      EXPECT_EQ(lines[4], "DEBUG: SMTP Failure Cause:");
      ASSERT_TRUE(log.records()[4].exc_text.has_value());
      EXPECT_NE(log.records()[4].exc_text->find(row.cause), std::string::npos)
          << *log.records()[4].exc_text;
    }
  }
}

TEST_F(MailTest, MailBotBuildErrorsAreThrownAndNothingIsSent) {
  // Even with sending turned off the message is built, so its faults come out.
  MailBot bot(runtime_, {.nomail = true});
  auto* report =
      dynamic_cast<TextEmailReport*>(runtime_.mail_report().as_object().get());
  // An unknown attribute is one of the faults that a section does not survive, so formatting the
  // body throws.
  report->contents().set("Broken", "{runtime.nope}");
  LogCapture log("tolvar.runvex.email");
  expect_error(
      [&] { bot.exit(nullptr); }, "AttributeError",
      "'RunvexRuntime' object has no attribute 'nope'");
  report->contents().erase("Broken");
  // A line break in a header would start a header of the sender's choice.
  job_.name = "nightly\nBcc: everyone@example.com";
  expect_error(
      [&] { bot.exit(nullptr); }, "ValueError",
      "EmailMsg subject: 'Tolvar Report - job: nightly\\nBcc: "
      "everyone@example.com by: alice, total: 8 (P:6, PX:1, F:1 ...)' holds a "
      "line break (CR or LF), which would end the Subject header");
  // A job file can put anything in this place; the bot names the type it found instead of a
  // report.
  runtime_.mail_report() = Value();
  expect_error(
      [&] { bot.exit(nullptr); }, "AttributeError",
      "runtime.mail_report holds no mail report (NoneType)");
  // The message is logged after it has been built, so none of the three failures leaves a line
  // behind.
  EXPECT_TRUE(log.entries().empty());
  EXPECT_FALSE(bot.caught_exception);
}

TEST_F(MailTest, MailBotDeliversTheReportAndTheCrashMail) {
  SmtpSink sink(at("sink"));
  Dict smtp{{"host", "127.0.0.1"}, {"port", sink.port()}, {"timeout", 10}};
  // Takes the log lines away from the console; its records are not read in this test.
  LogCapture quiet("tolvar.runvex.email");
  {
    MailBot bot(
        runtime_,
        {.to_addrs = "bob@example.com", .mailhtml = true, .smtp = smtp});
    auto* report = dynamic_cast<TextEmailReport*>(
        runtime_.mail_report().as_object().get());
    // Edits go to the report that the bot has just put in the runtime, and the bot uses them when
    // exit builds the mail.
    report->attachment = Value(write("notes.txt", "attached\n").string());
    report->contents().set("Notes", "<p>notes</p>");
    EXPECT_TRUE(bot.exit(nullptr));
  }
  {
    // The runtime still holds the report with its attachment and HTML sections from the first
    // mail. The crash mail is built from a report of its own and carries none of them.
    MailBot bot(runtime_, {.to_addrs = "bob@example.com", .smtp = smtp});
    EXPECT_TRUE(bot.exit(error_of([] { throw ValueError("boom"); })));
  }
  std::vector<Value> messages = sink.messages();
  // Fatal, because both entries are read below. They stand in the order of arrival, the report
  // first.
  ASSERT_EQ(messages.size(), 2u);

  const Value& report_mail = messages[0];
  EXPECT_EQ(at_path(report_mail, {"rcpt_tos"}),
            Value::list({"bob@example.com"}));
  EXPECT_EQ(at_path(report_mail, {"headers", "Subject"}),
            Value("Tolvar Report - job: nightly by: alice, total: 8 (P:6, "
                  "PX:1, F:1 ...)"));
  std::vector<Value> leaves = test_support::leaves(at_path(report_mail, {"tree"}));
  // Plain text, HTML and the attached file, in that order; the checks below index them by
  // position.
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(at_path(leaves[0], {"content_type"}), Value("text/plain"));
  EXPECT_NE(at_path(leaves[0], {"text"})
                .as_text()
                .find("Success Rate   : 87.50 %"),
            std::string::npos);
  EXPECT_EQ(at_path(leaves[1], {"content_type"}), Value("text/html"));
  std::string html = at_path(leaves[1], {"text"}).as_text();
  EXPECT_TRUE(parses(html));
  EXPECT_NE(after_marker(html).find("<p>notes</p>"), std::string::npos);
  EXPECT_EQ(at_path(leaves[2], {"filename"}), Value("notes.txt"));

  const Value& crash_mail = messages[1];
  EXPECT_EQ(at_path(crash_mail, {"headers", "Subject"}),
            Value("Tolvar Report - job: nightly by: alice, !!! an exception "
                  "occurred !!!"));
  EXPECT_EQ(at_path(crash_mail, {"tree", "content_type"}),
            Value("text/plain"));
  EXPECT_NE(at_path(crash_mail, {"tree", "text"})
                .as_text()
                .find("ValueError: boom"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvar::runvex
