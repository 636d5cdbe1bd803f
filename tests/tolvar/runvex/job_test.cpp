/*
 * Checks how a job tallies its tasks' results and how its attributes are read and written by name,
 * as a job file sees them. The tally part adds result kinds to a fresh JobResults and compares
 * total, success rate and JSON text. The attribute part sets C++ members of a Job and reads them
 * through getattr(), or writes through setattr() and looks at the members, so both views must
 * agree. Its fixture pins the process's time zone and restores it afterwards.
 */
#include "tolvar/runvex/job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace {

using results::ResultKind;
using test_support::expect_error;

// The rate is a percentage: passed and passx are successes, and every kind is in the divisor. In
// the second row 2 passed + 1 passx out of 4 give 75.0. With no task the rate must be 0.0, not the
// result of a division by zero.
TEST(JobResults, CountsTotalAndSuccessRate) {
  struct Row {
    const char* name;
    std::vector<ResultKind> ended;
    std::int64_t total;
    double success_rate;
    const char* json;
  };
  const Row rows[] = {
      {"no task", {}, 0, 0.0,
       R"({"passed": 0, "passx": 0, "failed": 0, "errored": 0, "aborted": 0, "blocked": 0, )"
       R"("skipped": 0, "total": 0, "success_rate": 0.0})"},
      {"passed and passx count as success",
       {ResultKind::passed, ResultKind::passx, ResultKind::failed, ResultKind::passed},
       4, 75.0,
       R"({"passed": 2, "passx": 1, "failed": 1, "errored": 0, "aborted": 0, "blocked": 0, )"
       R"("skipped": 0, "total": 4, "success_rate": 75.0})"},
      {"every kind counts in the total",
       {ResultKind::errored, ResultKind::aborted, ResultKind::blocked, ResultKind::skipped},
       4, 0.0,
       R"({"passed": 0, "passx": 0, "failed": 0, "errored": 1, "aborted": 1, "blocked": 1, )"
       R"("skipped": 1, "total": 4, "success_rate": 0.0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobResults results;
    for (ResultKind kind : row.ended) results.add(kind);
    EXPECT_EQ(results.total(), row.total);
    EXPECT_DOUBLE_EQ(results.success_rate(), row.success_rate);
    // The JSON is compared as one string, so the order of the keys and the decimal in 75.0 matter
    // too.
    EXPECT_EQ(to_json(results.to_value()), row.json);
  }
  JobResults three;
  for (int i = 0; i < 3; ++i) three.add(ResultKind::failed);
  EXPECT_EQ(three.count(ResultKind::failed), 3);
  EXPECT_EQ(three.count(ResultKind::passed), 0);
}

// Times in their text form are local: the test fixes the zone.
class JobAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because setenv() may invalidate the pointer from getenv(). If TZ was
    // unset, saved_tz_ stays empty and TearDown() unsets the variable again.
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      ::setenv("TZ", saved_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  Runtime runtime_;
  // Declared after runtime_, which it is built from: members are constructed in this order and
  // destroyed in reverse.
  Job job_{runtime_};

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(JobAttributes, ReadAsAJobFileSeesThem) {
  EXPECT_EQ(job_.getattr("uid"), Value("job"));
  EXPECT_EQ(job_.getattr("job_type"), Value("runvex"));
  for (const char* unset : {"suite_name", "testbed", "testbed_file", "image", "release", "branch",
                            "component", "label", "meta", "file_hash", "starttime", "stoptime",
                            "elapsedtime", "rerun_dict", "rerun_condition"}) {
    SCOPED_TRACE(unset);
    EXPECT_TRUE(job_.getattr(unset).is_null());
  }

  job_.name = "nightly";
  job_.file = "/jobs/nightly.py";
  // 1704207845 is 2024-01-02 15:04:05 UTC. The added 250 ms must appear as .250000, while
  // stoptime, on a whole second, prints no fraction.
  job_.starttime = std::chrono::system_clock::time_point(std::chrono::seconds(1704207845)) +
                   std::chrono::milliseconds(250);
  job_.stoptime = std::chrono::system_clock::time_point(std::chrono::seconds(1704207900));
  // Differs on purpose from the 54.75 s between the two times: the value read must come from this
  // member, not from a subtraction.
  job_.elapsedtime = std::chrono::milliseconds(12'500);
  job_.results.add(ResultKind::passed);
  EXPECT_EQ(job_.getattr("name"), Value("nightly"));
  EXPECT_EQ(job_.getattr("file"), Value("/jobs/nightly.py"));
  EXPECT_EQ(job_.getattr("starttime"), Value("2024-01-02 15:04:05.250000"));
  EXPECT_EQ(job_.getattr("stoptime"), Value("2024-01-02 15:05:00"));
  EXPECT_EQ(job_.getattr("elapsedtime"), Value("0:00:12.500000"));
  EXPECT_EQ(job_.getattr("results").getitem(Value("passed")), Value(1));
  EXPECT_EQ(job_.getattr("results").getitem(Value("total")), Value(1));
  expect_error([&] { job_.getattr("nope"); }, "AttributeError",
               "'Job' object has no attribute 'nope'");
}

TEST_F(JobAttributes, AJobFileMaySetTheDescriptionButNotTheRunsOwnFacts) {
  std::vector<std::string> names;
  for (const auto& field : descriptive_fields()) {
    names.emplace_back(field.name);
    job_.setattr(field.name, Value("set " + std::string(field.name)));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"image", "release", "branch", "component", "label", "meta"}));
  for (const auto& field : descriptive_fields()) {
    SCOPED_TRACE(field.name);
    EXPECT_EQ(job_.getattr(field.name), Value("set " + std::string(field.name)));
    // Reading through the member pointer shows that setattr() changed the C++ field itself, not a
    // separate table of attributes.
    EXPECT_EQ(job_.*field.member, Value("set " + std::string(field.name)));
  }
  // The name is held as text, so the integer 7 arrives as the string 7.
  job_.setattr("name", Value(7));
  EXPECT_EQ(job_.name, "7");
  job_.setattr("suite_name", Value("suite"));
  EXPECT_EQ(job_.getattr("suite_name"), Value("suite"));
  for (const char* fact : {"uid", "file", "job_type", "results", "starttime", "elapsedtime"}) {
    SCOPED_TRACE(fact);
    expect_error([&] { job_.setattr(fact, Value("x")); }, "AttributeError",
                 "'Job' object attribute '" + std::string(fact) + "' is read-only");
  }
  EXPECT_EQ(job_.getattr("uid"), Value("job"));
}

TEST_F(JobAttributes, DetailsAreNoneWithoutAReporter) {
  EXPECT_TRUE(job_.details().is_null());
}

}  // namespace
}  // namespace tolvar::runvex
