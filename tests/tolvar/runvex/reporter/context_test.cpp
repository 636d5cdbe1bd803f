// What the reporting contexts do on their own, apart from any reporter:
// the order of an ad-hoc section's enter, body and exit, what a reporting
// wrapper asks of its per-plugin reporter, and how a context reaches the
// reporter component above it. The contexts are stand-ins that record
// what they are asked; the real reporter's sections are tested in
// harn_section_test.cpp.

#include "tolvar/runvex/reporter/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/reporter/recording.hpp"

namespace tolvar::runvex {
namespace {

using test_support::error_line;
using test_support::expect_error;

// Writes each call into `calls`; exit() swallows when told to.
class RecordingContext : public PluginContext {
 public:
  // `calls` is held by reference, so the vector must outlive the context; in return a test can
  // read the calls after the context is gone.
  RecordingContext(std::vector<std::string>& calls, bool swallow)
      : calls_(calls), swallow_(swallow) {}
  PluginContext& enter() override {
    calls_.push_back("enter");
    return *this;
  }
  // A null `error` means the body returned. The answer is the fixed `swallow_` in either case, so
  // a context can say "swallow" when there is nothing to swallow.
  bool exit(std::exception_ptr error) override {
    calls_.push_back("exit " + (error ? exception_line(error) : std::string("without an error")));
    return swallow_;
  }
  void errored(Value, Value) override {}
  // Of the three result marks only this one is recorded; errored() and skipped() leave no trace in
  // `calls_`, and none of them sets `result_`.
  void failed(Value reason, Value) override { calls_.push_back("failed " + reason.str()); }
  void skipped(Value, Value) override {}
  const std::optional<results::Result>& result() const override { return result_; }

 private:
  std::vector<std::string>& calls_;
  bool swallow_;
  std::optional<results::Result> result_;
};

// The per-plugin reporter of a reporting wrapper: records what report()
// was asked for and hands out a recording context.
class ReportingReporter : public testing::RecordingReporter {
 public:
  using RecordingReporter::RecordingReporter;
  // The context writes into the reporter's own `calls`, so the request and what follows form one
  // sequence: "report check links PluginSection", then "enter". The context must therefore not
  // outlive this reporter. `suppress` doubles as the context's swallow flag, which makes
  // suppression visible as an error that does not escape.
  std::unique_ptr<PluginContext> report(std::string name, ReportOptions options) override {
    calls.push_back("report " + name + (options.suppress ? " suppressed " : " ") +
                    options.type);
    return std::make_unique<RecordingContext>(calls, options.suppress);
  }
};

TEST(ReportingContext, WithContextEntersRunsTheBodyAndExitsWithWhatEndedIt) {
  struct Row {
    const char* name;
    std::function<void(PluginContext&)> body;
    bool swallow;
    std::vector<std::string> calls;
    // What error_line() sees leaving with_context(): "Type: message", or "no error" when the call
    // returns.
    std::string escaped;
  };
  const Row rows[] = {
      {"a body that returns",
       [](PluginContext& c) { c.failed("marked"); },
       false,
       {"enter", "failed marked", "exit without an error"},
       "no error"},
      {"an error, kept",
       [](PluginContext&) { throw ValueError("boom"); },
       false,
       {"enter", "exit ValueError: boom"},
       "ValueError: boom"},
      {"an error, swallowed",
       [](PluginContext&) { throw ValueError("boom"); },
       true,
       {"enter", "exit ValueError: boom"},
       "no error"},
      {"an interrupt, kept",
       [](PluginContext&) { throw KeyboardInterrupt("stop"); },
       false,
       {"enter", "exit KeyboardInterrupt: stop"},
       "KeyboardInterrupt: stop"},
      {"a swallowing exit does not hide a returning body",
       [](PluginContext&) {},
       true,
       {"enter", "exit without an error"},
       "no error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> calls;
    RecordingContext context(calls, row.swallow);
    // The interrupt rows go through the same path as ordinary errors: exit() is told of the
    // interrupt, and a false answer lets it out again.
    EXPECT_EQ(error_line([&] { with_context(context, row.body); }), row.escaped);
    EXPECT_EQ(calls, row.calls);
  }
}

TEST(ReportingContext, AReportingWrapperOpensItsSectionAndRunsTheBodyInIt) {
  struct Row {
    const char* name;
    // `suppress` and `type` are loose values on the way in; the two `wrapped_` fields hold the
    // plain bool and string they must become.
    Value suppress;
    Value type;
    bool wrapped_suppress;
    std::string wrapped_type;
  };
  const Row rows[] = {
      {"defaults", Value(), Value(), false, "PluginSection"},
      {"suppressed by a truthy value", Value(1), Value(), true, "PluginSection"},
      {"a falsy value does not suppress", Value(""), Value(), false, "PluginSection"},
      {"a type of its own", Value(false), Value("TestSection"), false, "TestSection"},
      {"an empty type is the default", Value(), Value(""), false, "PluginSection"},
  };
  Runtime runtime;
  testing::StubReporter top(runtime);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The conversion happens when the wrapper is built, before any reporter is involved: Value(1)
    // becomes true, Value("") false, and a null or empty type becomes "PluginSection".
    ReportFunc wrapper = report_func("check links", row.suppress, row.type);
    EXPECT_EQ(wrapper.name, "check links");
    EXPECT_EQ(wrapper.suppress, row.wrapped_suppress);
    EXPECT_EQ(wrapper.type, row.wrapped_type);

    // A new reporter for each row starts with an empty call list, so the comparison below sees
    // this row's calls alone.
    ReportingReporter reporter(top);
    // The body marks a failure and then throws, to show that it receives the context report()
    // handed out and that its error reaches that context's exit().
    const std::string escaped = error_line([&] {
      wrapper(reporter, [](PluginContext& c) {
        c.failed("down");
        throw ValueError("link down");
      });
    });
    // Suppression changes only what escapes; the error is still passed to exit(), as the call list
    // below shows for both kinds of row.
    EXPECT_EQ(escaped, row.wrapped_suppress ? "no error" : "ValueError: link down");
    EXPECT_EQ(reporter.calls,
              (std::vector<std::string>{
                  "report check links" + std::string(row.wrapped_suppress ? " suppressed " : " ") +
                      row.wrapped_type,
                  "enter", "failed down", "exit ValueError: link down"}));
  }
}

// A reporter component that has attributes and a client when told to.
class Attributed : public testing::StubReporter {
 public:
  using StubReporter::StubReporter;
  // Only "image" is answered here. Any other name goes to the base class, which is why the error
  // expected for "release" names 'StubReporter' and not this class.
  Value getattr(std::string_view name) const override {
    if (name == "image") return "img.bin";
    return StubReporter::getattr(name);
  }
};

// A section below a per-plugin reporter.
class Section : public SectionReporter {
 public:
  using SectionReporter::SectionReporter;
  void start() override {}
  void stop() override {}
  std::unique_ptr<SectionReporter> child(ObjectRef) override { return nullptr; }
};

TEST(ReportingContext, AContextReachesTheReporterComponentThroughItsParents) {
  Runtime runtime;
  Attributed top(runtime);
  testing::RecordingReporter plugin(top);
  // The section's parent is the plugin reporter, whose parent is `top`, so the loop checks a
  // lookup over one step and over two.
  Section nested(plugin);
  // The casts give both pointers one type, which the braced list needs to be deduced.
  for (const ContextReporter* context : {static_cast<const ContextReporter*>(&plugin),
                                         static_cast<const ContextReporter*>(&nested)}) {
    EXPECT_EQ(&context->top(), &top);
    EXPECT_EQ(&context->runtime(), &runtime);
    EXPECT_EQ(context->resolve("image"), Value("img.bin"));
    expect_error([&] { context->resolve("release"); }, "AttributeError",
                 "'StubReporter' object has no attribute 'release'");
    // Who submitted the run: the option, else the login name.
    EXPECT_EQ(context->resolve("submitter"), Value(os::login_name()));
    // Nothing here calls start(), so asking for the client is an error rather than a null pointer.
    expect_error([&] { context->client(); }, "RuntimeError",
                 "the reporter has not been started: no report client");
  }
  // The option is read at each resolve(): the same context gave the login name a moment ago and
  // now gives "jenkins".
  runtime.args().set("submitter", "jenkins");
  EXPECT_EQ(nested.resolve("submitter"), Value("jenkins"));
  // An empty submitter counts as not given, so the login name is used again.
  runtime.args().set("submitter", "");
  EXPECT_EQ(nested.resolve("submitter"), Value(os::login_name()));
}

}  // namespace
}  // namespace tolvar::runvex
