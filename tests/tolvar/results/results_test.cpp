/*
 * Checks test results as values: their text form, their equality and the way several combine into
 * one. A result has a kind and may carry a reason and data. Equality looks at the kind alone, and
 * combining keeps the more severe operand, together with its reason. Rolling up a whole is
 * therefore a chain of additions over its parts.
 */
#include "tolvar/results/results.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tolvar/errors.hpp"

namespace tolvar::results {
namespace {

TEST(Result, TextRoundTripsForEveryKind) {
  struct Row {
    const Result& result;
    const char* text;
    const char* upper;
  } rows[] = {
      {Passed, "passed", "PASSED"},    {Passx, "passx", "PASSX"},
      {Failed, "failed", "FAILED"},    {Errored, "errored", "ERRORED"},
      {Aborted, "aborted", "ABORTED"}, {Blocked, "blocked", "BLOCKED"},
      {Skipped, "skipped", "SKIPPED"},
  };
  // Fails when a kind is added to kResultKinds without a row here, so the table can't fall behind.
  ASSERT_EQ(std::size(rows), kResultKinds.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(to_text(row.result), row.text);
    EXPECT_EQ(to_text(row.result.kind()), row.text);
    EXPECT_EQ(from_text(row.text).kind(), row.result.kind());
    // Text all in capitals is accepted as well, but mixed case such as "Failed" is not, as the
    // next test shows.
    EXPECT_EQ(from_text(row.upper).kind(), row.result.kind());
    EXPECT_EQ(to_value(row.result), Value(row.text));
    std::ostringstream out;
    out << row.result;
    EXPECT_EQ(out.str(), row.text);
  }
}

TEST(Result, FromTextRejectsOtherTextsNamingThem) {
  struct Row {
    const char* name;
    const char* text;
    const char* message;
  } rows[] = {
      {"mixed case", "Failed",
       "'Failed' is not a result: expected one of passed, passx, failed, "
       "errored, aborted, blocked, skipped"},
      {"unknown word", "never_ran",
       "'never_ran' is not a result: expected one of passed, passx, failed, "
       "errored, aborted, blocked, skipped"},
      {"empty", "",
       "'' is not a result: expected one of passed, passx, failed, errored, "
       "aborted, blocked, skipped"},
      {"padded", " passed",
       "' passed' is not a result: expected one of passed, passx, failed, "
       "errored, aborted, blocked, skipped"},
  };
  // The message quotes the text exactly as given, so the empty one shows as '' and the padded one
  // keeps its space. Nothing is trimmed before the lookup.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      from_text(row.text);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

TEST(Result, EqualityIgnoresReasonAndData) {
  // clone() returns a new result of the same kind with the given reason and data. The named
  // constants are shared, so they must not change.
  Result failed = Failed.clone("timeout", Value(Dict{{"after", 30}}));
  EXPECT_EQ(failed, Failed);
  EXPECT_FALSE(failed == Errored);
  // Since equality ignores them, the reason and the data have to be compared on their own.
  EXPECT_EQ(failed.reason(), std::optional<std::string>("timeout"));
  EXPECT_EQ(failed.data(), Value(Dict{{"after", 30}}));
  // The constant itself is untouched by clone().
  EXPECT_FALSE(Failed.reason().has_value());
  EXPECT_TRUE(Failed.data().is_null());
  EXPECT_EQ(Result(ResultKind::blocked), Blocked);
}

// Every pair, both ways round: the worse one wins, with skipped the least
// severe so that it never spoils a passing whole.
TEST(Result, CombinationKeepsTheWorse) {
  // Listed from least to most severe, so the position serves as the rank. For i = 1 (passed) and j
  // = 3 (failed) the larger index is 3, and failed is expected. When i equals j, the kind must
  // stay as it is.
  const ResultKind order[] = {ResultKind::skipped, ResultKind::passed,
                              ResultKind::passx,   ResultKind::failed,
                              ResultKind::blocked, ResultKind::aborted,
                              ResultKind::errored};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      Result a(order[i]);
      Result b(order[j]);
      SCOPED_TRACE(std::string(to_text(a)) + " + " + std::string(to_text(b)));
      ResultKind expected = order[std::max(i, j)];
      EXPECT_EQ((a + b).kind(), expected);
      // The in-place form must agree with a + b, so it is checked on a copy that leaves a as it
      // was.
      Result sum = a;
      sum += b;
      EXPECT_EQ(sum.kind(), expected);
    }
  }
}

TEST(Result, RollupsOfParts) {
  struct Row {
    const char* name;
    std::vector<Result> parts;
    ResultKind whole;
  } rows[] = {
      {"one section failed, one passed", {Passed, Failed}, ResultKind::failed},
      {"skipped part of a passing whole",
       {Passed, Skipped, Passed},
       ResultKind::passed},
      {"all skipped", {Skipped, Skipped}, ResultKind::skipped},
      {"expected failure beside a pass", {Passed, Passx}, ResultKind::passx},
      {"expected failure beside a failure",
       {Passx, Failed},
       ResultKind::failed},
      {"blocked after a failure", {Failed, Blocked}, ResultKind::blocked},
      {"errored beats aborted",
       {Aborted, Errored, Passed},
       ResultKind::errored},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The sum starts from the first part, because there is no separate neutral value to begin
    // with. Each row therefore needs at least one part. For aborted, errored, passed the whole
    // goes from aborted to errored and stays there.
    Result whole = row.parts.front();
    for (std::size_t i = 1; i < row.parts.size(); ++i) whole += row.parts[i];
    EXPECT_EQ(whole.kind(), row.whole);
  }
}

TEST(Result, CombinationCarriesTheWinnersReason) {
  Result first = Failed.clone("first");
  Result second = Failed.clone("second");
  // With equal severity the left operand is kept, so the first failure's reason survives.
  EXPECT_EQ((first + second).reason(), std::optional<std::string>("first"));
  EXPECT_EQ((Passed.clone("ok") + Errored.clone("crash")).reason(),
            std::optional<std::string>("crash"));
  // Here the worse result stands on the left. Its reason wins from either side, so position
  // matters only in a tie.
  EXPECT_EQ((Errored.clone("crash") + Passed.clone("ok")).reason(),
            std::optional<std::string>("crash"));
}

}  // namespace
}  // namespace tolvar::results
