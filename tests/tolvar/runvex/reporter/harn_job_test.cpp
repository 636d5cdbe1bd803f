// The job's reporting context: the test-suite start and stop records, the
// extras sent before the stop, and what happens when the stop fails.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "tolvar/info.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/reporter/harn.hpp"
#include "support/log_capture.hpp"
#include "tolvar/runvex/reporter/harn_fixture.hpp"
#include "tolvar/runvex/utils.hpp"

namespace tolvar::runvex {
namespace {

using test_support::LogCapture;
using testing::HarnTest;
using testing::keys_among;
using testing::Thing;
using Words = std::vector<std::string>;

// The keys in the order the start record sends them. keys_among() keeps the node's order, so
// comparing against this list checks the order as well as the presence of the keys.
const Words kStartKeys = {
    "job_type",  "name",         "id",          "suite_name",    "cli",
    "jobfile",   "jobfile_hash", "tolvarpath",  "tolvarversion", "host",
    "submitter", "user",         "archivefile", "testbed",       "image",
    "release",   "branch",       "component",   "label",         "meta",
    "source_id", "xref"};
// The first 13 keys, "job_type" to "archivefile", are sent even when nothing is set. A key added
// among them needs this count raised, or "archivefile" drops out of the fixed part.
const Words kFixedStartKeys(kStartKeys.begin(), kStartKeys.begin() + 13);

// The hash as sha256sum computes it.
std::string sha256_of(const std::filesystem::path& path) {
  std::string command = "sha256sum '" + path.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  // sha256sum prints the 64 hex digits first and the path after them, so reading 64 characters
  // leaves just the hash. If the command cannot be started the result is an empty string.
  char buffer[65] = {};
  std::size_t n = pipe ? std::fread(buffer, 1, 64, pipe) : 0;
  if (pipe) ::pclose(pipe);
  return std::string(buffer, n);
}

// Sets a variable for one scope, replacing a value it already has. The destructor removes the
// variable and does not bring an earlier value back, so it suits names the environment does not
// otherwise hold.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // The pointer is kept and the text is not copied, so the name must live as long as this object,
  // as a literal does.
  const char* name_;
};

class HarnJobReporterTest : public HarnTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it reloads the configuration, which would discard the
    // setting made below.
    HarnTest::SetUp();
    // Kept out unless a test asks: the job file lives in no repository.
    configuration().set("report.git_info", false);
  }

  // Needs start_reporter() first, since it dereferences `reporter_`. The context stays in the
  // fixture, so the returned reference holds until the next call replaces it.
  HarnJobReporter& start_job_context() {
    context_ = std::make_unique<HarnJobReporter>(*reporter_);
    context_->start(job_);
    return *context_;
  }

  std::unique_ptr<HarnJobReporter> context_;
};

TEST_F(HarnJobReporterTest, StartRecordWithEveryKey) {
  // This only feeds the "cli" field; the option values in the record come from parse() below.
  runtime_.env().argv = {"tolvar",  "run",    "job",
                         job_.file, "-image", "img.bin"};
  runtime_.env().host_name = "lab-host-7";
  parse({"-image", "img.bin", "-release", "r1", "-branch", "main", "-component",
         "bgp", "-label", "nightly", "-meta", "a=1", "-source_id",
         "ci@example.com"});
  // Written straight into the parsed options. It decides "submitter" only: "user" is still
  // expected to be the login name.
  runtime_.args().set("submitter", "jenkins");
  job_.suite_name = "Nightly suite";
  job_.testbed_file = "/labs/tb.yaml";
  start_reporter();
  start_job_context();

  Dict suite = suite_node();
  // All the keys but "xref", which is missing because SetUp() turned the git information off.
  EXPECT_EQ(keys_among(suite, kStartKeys),
            (Words{"job_type",      "name",      "id",           "suite_name",
                   "cli",           "jobfile",   "jobfile_hash", "tolvarpath",
                   "tolvarversion", "host",      "submitter",    "user",
                   "archivefile",   "testbed",   "image",        "release",
                   "branch",        "component", "label",        "meta",
                   "source_id"}));
  EXPECT_EQ(suite.at("job_type"), Value("runvex"));
  EXPECT_EQ(suite.at("name"), Value("nightly_job"));
  EXPECT_EQ(suite.at("id"), Value(job_.uid.str()));
  EXPECT_EQ(suite.at("suite_name"), Value("Nightly suite"));
  EXPECT_EQ(suite.at("cli"), Value(runtime_.env().argv_all()));
  EXPECT_EQ(suite.at("jobfile"), Value(jobfile_.string()));
  EXPECT_EQ(suite.at("jobfile_hash"), Value(sha256_of(jobfile_)));
  EXPECT_EQ(suite.at("tolvarpath"), Value(info::prefix().string()));
  EXPECT_EQ(suite.at("tolvarversion"), Value(info::version()));
  EXPECT_EQ(suite.at("host"), Value("lab-host-7"));
  EXPECT_EQ(suite.at("submitter"), Value("jenkins"));
  EXPECT_EQ(suite.at("user"), Value(os::login_name()));
  // A fixed key with no value is sent as null, not left out.
  EXPECT_TRUE(suite.at("archivefile").is_null());
  EXPECT_EQ(suite.at("testbed"), Value("/labs/tb.yaml"));
  EXPECT_EQ(suite.at("image"), Value("img.bin"));
  EXPECT_EQ(suite.at("release"), Value("r1"));
  EXPECT_EQ(suite.at("branch"), Value("main"));
  EXPECT_EQ(suite.at("component"), Value("bgp"));
  EXPECT_EQ(suite.at("label"), Value("nightly"));
  EXPECT_EQ(suite.at("meta"), Value(Dict{{"a", "1"}}));
  EXPECT_EQ(suite.at("source_id"), Value("ci@example.com"));

  // What start wrote on the job; source_id is not among it.
  EXPECT_EQ(job_.image, Value("img.bin"));
  EXPECT_EQ(job_.release, Value("r1"));
  EXPECT_EQ(job_.branch, Value("main"));
  EXPECT_EQ(job_.component, Value("bgp"));
  EXPECT_EQ(job_.label, Value("nightly"));
  EXPECT_EQ(job_.meta, Value(Dict{{"a", "1"}}));
  EXPECT_EQ(job_.file_hash, Value(sha256_of(jobfile_)));
  EXPECT_THROW(job_.getattr("source_id"), AttributeError);
  EXPECT_EQ(context_->job(), &job_);
}

TEST_F(HarnJobReporterTest, OptionalKeysOnlyWhenTruthy) {
  struct Row {
    const char* name;
    Words words;
    Value suite_name;
    Value testbed_file;
    // Listed in the record's order, because they are appended to the fixed keys and compared as
    // one sequence.
    Words expected_optional;
  };
  const Row rows[] = {
      {"nothing set", {}, nullptr, nullptr, {}},
      {"an empty label and an empty meta mapping",
       {"-label", "", "-meta", "{}"},
       "",
       "",
       {}},
      {"some set",
       {"-release", "r2", "-label", "l"},
       nullptr,
       "tb.yaml",
       {"testbed", "release", "label"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // parse() replaces all the options, so "-label" from one row does not reach the next; the two
    // job fields are likewise assigned in each row.
    parse(row.words);
    job_.suite_name = row.suite_name;
    job_.testbed_file = row.testbed_file;
    start_reporter();
    start_job_context();
    Dict suite = suite_node();
    Words expected = kFixedStartKeys;
    expected.insert(expected.end(), row.expected_optional.begin(),
                    row.expected_optional.end());
    EXPECT_EQ(keys_among(suite, kStartKeys), expected);
    // Null and the empty string both lead to the fallback.
    EXPECT_EQ(suite.at("suite_name"), Value("nightly_job"))
        << "falls back to the job's name";
    reporter_->stop();
  }
}

// The start record drops empty values, but the job still gets them as they were given: "" and an
// empty mapping stay distinct from null, which stands for an option that was not given.
TEST_F(HarnJobReporterTest, EmptyValuesAreCopiedOntoTheJobUnchanged) {
  parse({"-label", "", "-meta", "{}"});
  start_reporter();
  start_job_context();
  EXPECT_EQ(job_.label, Value(""));
  EXPECT_EQ(job_.meta, Value(Dict()));
  EXPECT_TRUE(job_.image.is_null());
}

TEST_F(HarnJobReporterTest, GitInformationOnlyWhenConfiguredAndFound) {
  // A repository holding the job file, so that there is something to find.
  std::filesystem::path repo = dir() / "repo";
  std::filesystem::create_directory(repo);
  std::filesystem::path tracked = repo / "tracked_job.py";
  std::ofstream(tracked) << "def main(runtime):\n    pass\n";
  // The identity is passed on the command line so that the commit works on a machine where git has
  // none configured.
  std::string git = "git -C '" + repo.string() +
                    "' -c user.name=t -c user.email=t@example.com ";
  // The steps are joined with &&, so a failure in any of them gives a non-zero status and ends the
  // test before a row can mistake a missing repository for missing information.
  ASSERT_EQ(std::system((git + "init -q && " + git + "add tracked_job.py && " +
                         git + "commit -q -m init")
                            .c_str()),
            0);

  struct Row {
    const char* name;
    // Empty means the setting is not touched, which differs from setting it to false: the first
    // row expects the information without any setting.
    std::optional<Value> configured;
    std::filesystem::path jobfile;
    bool expected;
  };
  const Row rows[] = {
      {"unset, tracked file", std::nullopt, tracked, true},
      {"true, tracked file", Value(true), tracked, true},
      {"false, tracked file", Value(false), tracked, false},
      {"unset, untracked file", std::nullopt, jobfile_, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops both the false from SetUp() and the previous row's value; without it the "unset" rows
    // would not be unset.
    configuration().reload();
    if (row.configured) configuration().set("report.git_info", *row.configured);
    job_.file = row.jobfile.string();
    start_reporter();
    start_job_context();
    Dict suite = suite_node();
    // `jobfile_` lies beside the repository, not inside it, so the last row finds nothing and the
    // key is absent.
    EXPECT_EQ(suite.contains("xref"), row.expected);
    if (row.expected) {
      EXPECT_TRUE(suite.at("xref").truthy());
      EXPECT_EQ(keys_among(suite, kStartKeys).back(), "xref") << "the last key";
    }
    reporter_->stop();
  }
}

TEST_F(HarnJobReporterTest, StopSendsExtrasThenTheStopRecord) {
  // One variable supplies two extras: its value becomes "request_id", and the part of its name
  // before "_REQUEST_ID", in lower case, becomes "backend".
  ScopedEnv request("HARNTEST_REQUEST_ID", "req-77");
  parse({"-image", "img", "-label", "first"});
  start_reporter();
  HarnJobReporter& context = start_job_context();
  // The stop record reads the job again: a change in between is sent.
  job_.label = "changed";
  // No component was given at the start, so "late" can only have come from the stop record.
  job_.component = "late";
  context.stop();

  // The node merges the start record, the extras and the stop record, so one read shows the effect
  // of all three.
  Dict suite = suite_node();
  const Dict& extras = suite.at("extra").as_dict();
  EXPECT_EQ(extras.get("request_id"), Value("req-77"));
  EXPECT_EQ(extras.get("backend"), Value("harntest"));
  EXPECT_EQ(extras.get("suite_id"), utils::get_suite_id(job_.file, &runtime_));
  // The line above ties the value to the shared helper; this one pins the actual text, so a change
  // in the helper is noticed too.
  EXPECT_EQ(extras.get("suite_id"), Value("nightly_job.py"));
  EXPECT_EQ(suite.at("num_tasks"), Value(0));
  EXPECT_EQ(suite.at("label"), Value("changed"));
  EXPECT_EQ(suite.at("component"), Value("late"));
  EXPECT_EQ(suite.at("image"), Value("img"));
  EXPECT_TRUE(is_closed(suite));
  EXPECT_EQ(context.job(), nullptr);
}

TEST_F(HarnJobReporterTest, NullExtrasAreSentToo) {
  // No *_REQUEST_ID variable: both values are null, and still sent.
  std::vector<std::pair<std::string, std::string>> saved;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Matches the text anywhere in the name, so the variables are cleared whatever their prefix.
    if (entry.substr(0, eq).find("_REQUEST_ID") != std::string::npos) {
      saved.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // Removed in a second pass because unsetenv() changes `environ`, which the loop above is still
  // walking.
  for (const auto& [name, value] : saved) ::unsetenv(name.c_str());
  start_reporter();
  start_job_context().stop();
  Dict suite = suite_node();
  const Dict& extras = suite.at("extra").as_dict();
  // Checked apart from the null test, since a key that was never sent must not pass for one sent
  // as null.
  EXPECT_TRUE(extras.contains("request_id"));
  EXPECT_TRUE(extras.at("request_id").is_null());
  EXPECT_TRUE(extras.contains("backend"));
  EXPECT_TRUE(extras.at("backend").is_null());
  // The environment belongs to the whole process, so later tests need the variables back.
  for (const auto& [name, value] : saved)
    ::setenv(name.c_str(), value.c_str(), 1);
}

TEST_F(HarnJobReporterTest,
       TheStartRecordNamesTheTestbedFileTheStopRecordItsName) {
  struct Row {
    const char* name;
    Value testbed_file;
    Value testbed_name;  // null: no testbed loaded
    Value at_start;      // null: absent
    Value at_stop;
  };
  const Row rows[] = {
      {"file and named testbed", "/labs/tb.yaml", "lab-7", "/labs/tb.yaml",
       "lab-7"},
      {"a loaded testbed without a file", nullptr, "lab-7", nullptr, "lab-7"},
      {"a testbed with an empty name", "/labs/tb.yaml", "", "/labs/tb.yaml",
       "/labs/tb.yaml"},
      {"no testbed", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    job_.testbed_file = row.testbed_file;
    // Only a null name means no testbed. An empty name still builds one, which is how the third
    // row reaches the fallback from the name to the file.
    job_.testbed = row.testbed_name.is_null()
                       ? Value()
                       : Value(std::make_shared<Thing>(
                             "Testbed", Dict{{"name", row.testbed_name}}));
    start_reporter();
    HarnJobReporter& context = start_job_context();
    EXPECT_EQ(suite_node().get("testbed"), row.at_start);
    // get() gives null for a missing key as well, so this check is what shows that the key was
    // left out.
    EXPECT_EQ(suite_node().contains("testbed"), !row.at_start.is_null());
    context.stop();
    EXPECT_EQ(suite_node().get("testbed"), row.at_stop);
    reporter_->stop();
  }
}

// A stop record that cannot be sent, for an ordinary error and for an
// interrupt alike: logged, every open context closed, the job cleared.
TEST_F(HarnJobReporterTest, AFailingStopRecordClosesEveryOpenContext) {
  struct Row {
    const char* name;
    Value meta;
    const char* last_line;
  };
  const Row rows[] = {
      {"ordinary error",
       Value(std::make_shared<testing::Unsendable<ValueError>>()),
       "ValueError: cannot write this value"},
      {"interrupt",
       Value(std::make_shared<testing::Unsendable<KeyboardInterrupt>>()),
       "KeyboardInterrupt: cannot write this value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    start_reporter();
    HarnJobReporter& context = start_job_context();
    testing::TestPlugin plugin(runtime_);
    // Opened below the running job and never stopped, so the failing stop has a context to close.
    std::unique_ptr<PluginReporter> stage = reporter_->plugin(plugin, job_);
    stage->start();  // left open
    // Set after the start record has gone out. The stop record reads the job again, meets this
    // value and throws while writing it.
    job_.meta = row.meta;
    LogCapture log("tolvar.runvex.reporter.harn", {.level = log::kError});
    EXPECT_NO_THROW(context.stop());

    // Ends the test if the count is off, because the next line indexes the first record.
    ASSERT_EQ(log.records().size(), 1u);
    const log::LogRecord& record = log.records()[0];
    EXPECT_EQ(record.levelno, log::kError);
    EXPECT_EQ(record.message,
              "Problem stopping testsuite... Stopping all contexts.");
    ASSERT_TRUE(record.exc_text.has_value());
    EXPECT_TRUE(
        record.exc_text->starts_with("Traceback (most recent call last):\n"));
    EXPECT_TRUE(record.exc_text->ends_with(row.last_line)) << *record.exc_text;
    EXPECT_EQ(context.job(), nullptr);
    std::vector<Dict> plugins = plugin_nodes();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_TRUE(is_closed(plugins[0])) << "closed by stop_open_contexts";
    EXPECT_TRUE(suite_node().at("extra").as_dict().contains("request_id"))
        << "the extras went before";
    // Takes the throwing value off the job, so that neither the reporter's stop nor the next row
    // meets it.
    job_.meta = nullptr;
    reporter_->stop();
  }
}

TEST_F(HarnJobReporterTest, AStopWithoutAJobSendsNothing) {
  start_reporter();
  HarnJobReporter& context = start_job_context();
  context.stop();
  // Taken after the first, successful stop, so the comparison at the end shows that the second one
  // changed nothing on the server.
  Value before = tree();
  try {
    context.stop();
    // Reached only if the second stop returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "HarnJobReporter.stop: no job is being recorded (start(job) was "
              "not called, or "
              "the job was stopped already)");
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(HarnJobReporterTest, AFailingStartLeavesWhatItDid) {
  parse({"-image", "img"});
  // The record needs the file's hash, so a missing file makes start() throw before anything is
  // sent. By then the job has been noted and the options copied onto it, and neither is undone.
  job_.file = (dir() / "no_such_job.py").string();
  start_reporter();
  HarnJobReporter context(*reporter_);
  EXPECT_THROW(context.start(job_), FileNotFoundError);
  EXPECT_EQ(context.job(), &job_);
  EXPECT_EQ(job_.image, Value("img"));
  EXPECT_FALSE(suite_started()) << "the start record was never sent";
}

TEST_F(HarnJobReporterTest, HandsOutNoChildren) {
  start_reporter();
  HarnJobReporter context(*reporter_);
  // Null is the answer both before and after start(), so a caller has to be ready for it at any
  // time.
  EXPECT_EQ(context.child(), nullptr);
  context.start(job_);
  EXPECT_EQ(context.child(), nullptr);
}

}  // namespace
}  // namespace tolvar::runvex
