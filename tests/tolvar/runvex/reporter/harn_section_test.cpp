// Sections below a plugin record: the section reporter over a caller's
// section object, and the ad-hoc section around a block of work.

#include <gtest/gtest.h>

#include <functional>

#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/runvex/reporter/harn.hpp"
#include "tolvar/runvex/reporter/harn_fixture.hpp"

namespace tolvar::runvex {
namespace {

using results::Result;
using testing::HarnTest;
using testing::keys_among;
using testing::make_section;
using testing::TestPlugin;
using Words = std::vector<std::string>;

// What a start record may send; the tree shows every section's result,
// null until one is recorded.
const Words kSectionKeys = {"id",   "xref",        "type",
                            "name", "description", "logfile"};

// A started plugin record for the sections to go beneath.
class HarnSectionTest : public HarnTest {
 protected:
  // The order matters: the stage needs the reporter that start_reporter() sets up, and its record
  // needs an open suite to go into. Every test thus begins with one open plugin record.
  void SetUp() override {
    HarnTest::SetUp();
    start_reporter();
    open_suite();
    stage_ = std::make_unique<HarnPluginReporter>(*reporter_, plugin_, job_);
    stage_->start();
  }
  // Reads the tree afresh on each call, so a test must call it again after a stop to see the
  // change. With no plugin record, at(0) throws.
  std::vector<Dict> sections() { return section_nodes(plugin_nodes().at(0)); }

  // Declared before stage_ and so destroyed after it, because the stage keeps working on this
  // plugin.
  TestPlugin plugin_{runtime_};
  std::unique_ptr<HarnPluginReporter> stage_;
};

// Optional texts are sent only when they hold something: a name of 12 goes out as "12", while an
// empty name or a null description leaves its key out. The result is checked after stop, apart
// from the start keys.
TEST_F(HarnSectionTest, SectionRecordsFollowTheSectionObject) {
  struct Row {
    const char* name;
    Dict extra;
    Dict at_start;  // every record key the node has after start
    Value result;   // after stop
  };
  // No row gives a source of its own, so this is what the default one from make_section must turn
  // into.
  const Dict xref{{"file", "/suite/checks.py"}, {"line", 42}};
  const Row rows[] = {
      {"the fixed keys alone",
       {},
       Dict{{"id", "tc"}, {"xref", xref}, {"type", "Testcase"}},
       nullptr},
      {"name and description as text",
       Dict{{"name", 12}, {"description", "Checks routes"}},
       Dict{{"id", "tc"},
            {"xref", xref},
            {"type", "Testcase"},
            {"name", "12"},
            {"description", "Checks routes"}},
       nullptr},
      {"an empty name and a null description",
       Dict{{"name", ""}, {"description", nullptr}},
       Dict{{"id", "tc"}, {"xref", xref}, {"type", "Testcase"}}, nullptr},
      {"a log file", Dict{{"logfile", "/run/TaskLog.Task-1"}},
       Dict{{"id", "tc"},
            {"xref", xref},
            {"type", "Testcase"},
            {"logfile", "/run/TaskLog.Task-1"}},
       nullptr},
      {"a null result", Dict{{"result", nullptr}},
       Dict{{"id", "tc"}, {"xref", xref}, {"type", "Testcase"}}, Value()},
      {"a result", Dict{{"result", "failed"}},
       Dict{{"id", "tc"}, {"xref", xref}, {"type", "Testcase"}},
       Value("failed")},
  };
  // Serves as id suffix and as position. The rows share one plugin record, so the nodes pile up:
  // the first row has id "tc" at index 0, the second "tc1" at index 1.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string uid = "tc";
    Dict expected_start = row.at_start;
    if (n > 0) {
      // Each row its own section id, so the rows' nodes stay apart.
      uid += std::to_string(n);
      expected_start.set("id", uid);
    }
    auto section = make_section("Testcase", uid, row.extra);
    std::unique_ptr<SectionReporter> reporter = stage_->child(section);
    reporter->start();
    Dict node = sections().at(static_cast<std::size_t>(n));
    Words expected_keys;
    for (const Value& key : expected_start.keys())
      expected_keys.push_back(key.as_text());
    // Catches keys that should not have been sent; the loop below compares just the values of the
    // expected ones.
    EXPECT_EQ(keys_among(node, kSectionKeys), expected_keys);
    for (std::size_t i = 0; i < expected_start.size(); ++i) {
      EXPECT_EQ(node.at(expected_start.key_at(i)), expected_start.value_at(i))
          << expected_start.key_at(i).str();
    }
    reporter->stop();
    // The earlier node is a copy from before the stop, so it has to be fetched again.
    node = sections().at(static_cast<std::size_t>(n));
    EXPECT_TRUE(is_closed(node));
    EXPECT_EQ(node.get("result"), row.result);
    // The path from the start record must survive the stop. For rows without a log file both sides
    // are null.
    EXPECT_EQ(node.get("logfile"), expected_start.get("logfile"))
        << "none sent at stop";
    ++n;
  }
}

// The reporter takes the path over at start() and keeps it. Before that it holds null, and erasing
// the attribute from the section afterwards changes nothing, even through stop().
TEST_F(HarnSectionTest, TheSectionsLogFileStaysOnTheReporter) {
  auto with_log = make_section("Testcase", "tc_log",
                               Dict{{"logfile", "/run/TaskLog.Task-1"}});
  HarnPluginSectionReporter reporter(with_log, *stage_);
  EXPECT_TRUE(reporter.logfile().is_null());
  reporter.start();
  EXPECT_EQ(reporter.logfile(), Value("/run/TaskLog.Task-1"));
  with_log->erase("logfile");
  reporter.stop();
  EXPECT_EQ(reporter.logfile(), Value("/run/TaskLog.Task-1"));
}

// Nesting comes from both the child() call and the order of records: the inner section starts
// while the outer one is open and stops before it.
TEST_F(HarnSectionTest, ChildSectionsNest) {
  auto outer = make_section("Testcase", "tc_outer");
  auto inner =
      make_section("TestSection", "step_1", Dict{{"name", "first step"}});
  std::unique_ptr<SectionReporter> outer_reporter = stage_->child(outer);
  outer_reporter->start();
  std::unique_ptr<SectionReporter> inner_reporter =
      outer_reporter->child(inner);
  // top() leads to the reporter of the whole run, not to the section directly above.
  EXPECT_EQ(&inner_reporter->top(), reporter_.get());
  inner_reporter->start();
  inner_reporter->stop();
  outer_reporter->stop();

  std::vector<Dict> top = sections();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].at("id"), Value("tc_outer"));
  std::vector<Dict> nested = section_nodes(top[0]);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].at("id"), Value("step_1"));
  EXPECT_EQ(nested[0].at("type"), Value("TestSection"));
  EXPECT_EQ(nested[0].at("name"), Value("first step"));
}

// Refusal comes at two moments: a null section is turned away by the constructor, a section
// lacking an attribute only by start().
TEST_F(HarnSectionTest, AMalformedSectionIsRefused) {
  try {
    HarnPluginSectionReporter reporter(nullptr, *stage_);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "HarnPluginSectionReporter: the section must be an object, not None");
  }
  struct Row {
    const char* name;
    const char* missing;
  };
  const Row rows[] = {{"no uid", "uid"}, {"no source", "source"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto section = make_section("Testcase", "tc_bad");
    // make_section supplies both attributes, so one is taken away again for each row.
    section->erase(row.missing);
    // Outside the try block, since building a reporter over an incomplete section must still work.
    HarnPluginSectionReporter reporter(section, *stage_);
    try {
      reporter.start();
      ADD_FAILURE() << "no error";
    } catch (const AttributeError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("'Testcase' object has no attribute '") +
                    row.missing + "'");
    }
  }
  // Both attributes must be read before the start record goes out. Sending first would leave an
  // open section that nothing closes.
  EXPECT_TRUE(sections().empty()) << "nothing was sent";
}

// ---- ad-hoc sections -------------------------------------------------------

struct Outcome {
  // Empty when the context settled no result of its own, as when the client already held one.
  std::optional<Result> result;
  std::string error;  // what left with_context: "" for nothing
};

// Runs the body inside the context and turns whatever escapes into the name of its kind, so that a
// row can compare it as text. Two handlers are needed to cover both exception families.
Outcome run_block(PluginContext& context,
                  const std::function<void(PluginContext&)>& body) {
  Outcome outcome;
  try {
    with_context(context, body);
  } catch (const std::exception&) {
    outcome.error = kind_of(std::current_exception());
  } catch (const BaseException& e) {
    outcome.error = e.kind();
  }
  // Read after the block has ended, because leaving the context is what settles the result.
  outcome.result = context.result();
  return outcome;
}

// An unmarked block passes, the last mark wins over earlier ones, and an exception wins over any
// mark. With passx_on_fail, failed and errored both become passx and lose their reason, while
// passed and skipped stay as they are.
TEST_F(HarnSectionTest, AdHocSectionSettlesItsResult) {
  auto raise = [](PluginContext&) { throw ValueError("boom"); };
  struct Row {
    const char* name;
    bool passx_on_fail;
    // Affects only what leaves the block. The recorded result is the same either way, and even an
    // interrupt is held back.
    bool suppress;
    std::function<void(PluginContext&)> body;
    Result expected;
    // No value means no reason, which is not the same as an empty message: ValueError("") still
    // gives "ValueError: ".
    std::optional<std::string> reason;
    const char* error;
  };
  // Traced for "an error replaces a mark": failed("marked") sets a failed result, then the throw
  // settles it as errored with the reason "ValueError: boom", and the error goes on to the caller.
  // In "passx: raised" the result becomes passx, yet the ValueError still leaves, since passx does
  // not suppress.
  const Row rows[] = {
      {"unmarked", false, false, [](PluginContext&) {}, results::Passed,
       std::nullopt, ""},
      {"failed with a reason", false, false,
       [](PluginContext& c) { c.failed("unreachable"); }, results::Failed,
       "unreachable", ""},
      {"a later mark wins", false, false,
       [](PluginContext& c) {
         c.failed("first");
         c.skipped("second");
       },
       results::Skipped, "second", ""},
      {"a ValueError", false, false, raise, results::Errored,
       "ValueError: boom", "ValueError"},
      {"an empty message", false, false,
       [](PluginContext&) { throw ValueError(""); }, results::Errored,
       "ValueError: ", "ValueError"},
      {"an error replaces a mark", false, false,
       [](PluginContext& c) {
         c.failed("marked");
         throw ValueError("boom");
       },
       results::Errored, "ValueError: boom", "ValueError"},
      {"suppressed", false, true, raise, results::Errored, "ValueError: boom",
       ""},
      {"an interrupt", false, false,
       [](PluginContext&) { throw KeyboardInterrupt("stop"); },
       results::Errored, "KeyboardInterrupt: stop", "KeyboardInterrupt"},
      {"an interrupt, suppressed", false, true,
       [](PluginContext&) { throw KeyboardInterrupt("stop"); },
       results::Errored, "KeyboardInterrupt: stop", ""},
      {"passx: unmarked", true, false, [](PluginContext&) {}, results::Passed,
       std::nullopt, ""},
      {"passx: failed", true, false,
       [](PluginContext& c) { c.failed("unreachable"); }, results::Passx,
       std::nullopt, ""},
      {"passx: errored", true, false,
       [](PluginContext& c) { c.errored("bad"); }, results::Passx, std::nullopt,
       ""},
      {"passx: skipped", true, false,
       [](PluginContext& c) { c.skipped("later"); }, results::Skipped, "later",
       ""},
      {"passx: raised", true, false, raise, results::Passx, std::nullopt,
       "ValueError"},
  };
  // Names the block and finds its node: every row closes its section, so the next one becomes a
  // sibling at the next index.
  std::size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built directly on the client, so a row can choose passx_on_fail without touching the
    // configuration.
    HarnPluginContext context("block_" + std::to_string(n), client(),
                              ReportOptions{.suppress = row.suppress},
                              row.passx_on_fail);
    Outcome outcome = run_block(context, row.body);
    EXPECT_EQ(outcome.error, row.error);
    ASSERT_TRUE(outcome.result.has_value());
    // Compares kinds alone, because the expected constant does not carry the row's reason; that is
    // checked separately.
    EXPECT_EQ(outcome.result->kind(), row.expected.kind()) << *outcome.result;
    EXPECT_EQ(outcome.result->reason(), row.reason);
    EXPECT_TRUE(outcome.result->data().is_null());
    Dict node = sections().at(n);
    EXPECT_EQ(node.at("id"), Value("block_" + std::to_string(n)));
    EXPECT_TRUE(is_closed(node));
    EXPECT_EQ(node.get("result"), results::to_value(row.expected));
    EXPECT_EQ(node.get("reason"), row.reason ? Value(*row.reason) : Value());
    ++n;
  }
}

// An ad-hoc section takes its log file from the managed task log handler, not from an object.
// Unlike a section reporter, it sends the key even when there is no file.
TEST_F(HarnSectionTest, AdHocStartRecord) {
  std::filesystem::path joblog = dir() / "JobLog.nightly_job";
  struct Row {
    const char* name;
    ReportOptions options;
    bool with_log;
    Dict expected;
  };
  const Row rows[] = {
      {"no managed log file",
       {},
       false,
       Dict{{"id", "s0"}, {"type", "PluginSection"}, {"logfile", nullptr}}},
      {"the managed log file",
       {.type = "CleanSection"},
       true,
       Dict{{"id", "s1"},
            {"type", "CleanSection"},
            {"logfile", joblog.string()}}},
  };
  std::size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& tasklog = log::managed_handlers::tasklog();
    // The file has to be in place before enter(), which is when the start record picks up its
    // path.
    if (row.with_log) tasklog->changeFile(joblog);
    HarnPluginContext context("s" + std::to_string(n), client(), row.options);
    EXPECT_EQ(&context.enter(), &context);
    // Closing before the node is read shows that the path was captured on entry. It also leaves no
    // managed file open after the row.
    tasklog->close();
    Dict node = sections().at(n);
    Words expected_keys;
    for (const Value& key : row.expected.keys())
      expected_keys.push_back(key.as_text());
    EXPECT_EQ(keys_among(node, kSectionKeys), expected_keys);
    EXPECT_TRUE(node.contains("logfile")) << "sent also when null";
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(node.at(row.expected.key_at(i)), row.expected.value_at(i));
    }
    // A null argument means that no exception ended the block. Without this exit "s0" would stay
    // open, and "s1" would nest beneath it instead of being found at index 1.
    context.exit(nullptr);
    ++n;
  }
}

// A result the client already holds for the section on top stands, and the
// stop record then carries nothing: here an inner section opened with a
// result of its own is on top when the block ends.
TEST_F(HarnSectionTest, AResultTheClientHoldsStands) {
  HarnPluginContext context("outer", client());
  // The body opens a section and leaves it open on purpose, so that "inner" and not "outer" is on
  // top when the context ends.
  Outcome outcome = run_block(context, [this](PluginContext&) {
    client().start_section(
        Dict{{"id", "inner"}, {"type", "Step"}, {"result", "failed"}});
  });
  EXPECT_EQ(outcome.error, "");
  // The context must not settle on passed here, although the body neither marked nor threw.
  EXPECT_FALSE(outcome.result.has_value());
  std::vector<Dict> top = sections();
  ASSERT_EQ(top.size(), 1u);
  // The stop went to the inner section, so the outer one has received no result.
  EXPECT_TRUE(top[0].at("result").is_null());
  std::vector<Dict> inner = section_nodes(top[0]);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(is_closed(inner[0]))
      << "a stop record without id closes the section on top";
  EXPECT_EQ(inner[0].at("result"), Value("failed"));
}

// Data must reach the report as a mapping: 5 becomes {"value": 5}, a mapping passes unchanged, and
// null stays null instead of being wrapped. A reason is turned into text, 42 into "42", and a null
// one means none.
TEST_F(HarnSectionTest, MarksWrapDataThatIsNoMapping) {
  struct Row {
    const char* name;
    Value reason;
    Value data;
    std::optional<std::string> expected_reason;
    Value expected_data;
  };
  const Row rows[] = {
      {"a number", "why", 5, "why", Dict{{"value", 5}}},
      {"a text", "why", "detail", "why", Dict{{"value", "detail"}}},
      {"a list", nullptr, Value::list({1, 2}), std::nullopt,
       Dict{{"value", List{1, 2}}}},
      {"a mapping", "why", Dict{{"step", 3}}, "why", Dict{{"step", 3}}},
      {"no data", nullptr, nullptr, std::nullopt, nullptr},
      {"a reason that is no text", 42, nullptr, "42", nullptr},
  };
  using Mark = void (PluginContext::*)(Value, Value);
  // Every row runs with each of the three marks, since wrapping must not depend on which one is
  // called. Six rows make eighteen contexts.
  const std::pair<Mark, Result> marks[] = {
      {&PluginContext::errored, results::Errored},
      {&PluginContext::failed, results::Failed},
      {&PluginContext::skipped, results::Skipped},
  };
  for (const Row& row : rows) {
    for (const auto& [mark, kind] : marks) {
      SCOPED_TRACE(std::string(row.name) + ", " +
                   std::string(results::to_text(kind)));
      // The context is never entered, so a mark has to work without an open section. The shared
      // name does no harm, as no record is sent.
      HarnPluginContext context("marked", client());
      (context.*mark)(row.reason, row.data);
      ASSERT_TRUE(context.result().has_value());
      EXPECT_EQ(context.result()->kind(), kind.kind());
      EXPECT_EQ(context.result()->reason(), row.expected_reason);
      EXPECT_EQ(context.result()->data(), row.expected_data);
    }
  }
  EXPECT_TRUE(sections().empty()) << "marking sends nothing";
}

// The same mark that fills the context's result must also fill the stop record, with reason and
// data as keys of their own beside the result.
TEST_F(HarnSectionTest, TheReportKeepsTheReasonAndDataOfTheSettledResult) {
  HarnPluginContext context("with_data", client());
  run_block(context, [](PluginContext& c) {
    c.errored("bad value", Dict{{"step", 3}});
  });
  Dict node = sections().at(0);
  EXPECT_EQ(node.get("result"), Value("errored"));
  EXPECT_EQ(node.get("reason"), Value("bad value"));
  EXPECT_EQ(node.get("data"), Value(Dict{{"step", 3}}));
}

// Leaving a context does not reset it. The second block marks nothing and would pass in a new
// context, but here it keeps the failed result and the reason of the first.
TEST_F(HarnSectionTest, ASecondEntryStartsFromTheSettledResult) {
  HarnPluginContext context("again", client());
  run_block(context, [](PluginContext& c) { c.failed("first time"); });
  Outcome second = run_block(context, [](PluginContext&) {});
  ASSERT_TRUE(second.result.has_value());
  EXPECT_EQ(second.result->kind(), results::ResultKind::failed);
  EXPECT_EQ(second.result->reason(), std::optional<std::string>("first time"));
  std::vector<Dict> nodes = sections();
  // Entering again opens a new section even though the id is the same, so the two nodes can be
  // told apart only by position.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].get("result"), Value("failed"));
}

TEST_F(HarnSectionTest, ReportFuncRunsTheBodyInAnAdHocSection) {
  ReportFunc wrapped =
      HarnPluginReporter::report_func("wrapped_step", true, "Wrapped");
  bool ran = false;
  // The function is bound to no reporter until this call, which names the stage to report through.
  // Suppress is true, so the ValueError ends the body but does not reach the test.
  wrapped(*stage_, [&](PluginContext& c) {
    ran = true;
    c.failed("inside");
    throw ValueError("swallowed");
  });
  EXPECT_TRUE(ran);
  std::vector<Dict> nodes = sections();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].at("id"), Value("wrapped_step"));
  EXPECT_EQ(nodes[0].at("type"), Value("Wrapped"));
  // The throw came after the mark and replaced it, so the node says errored and not failed.
  EXPECT_EQ(nodes[0].get("result"), Value("errored"));
}

}  // namespace
}  // namespace tolvar::runvex
