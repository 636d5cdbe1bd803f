// The reporter component's base: how the job finds it, its help group.

#include "tolvar/runvex/reporter/base.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tolvar/cli/parser.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/reporter/recording.hpp"

namespace tolvar::runvex {
namespace {

TEST(ReporterBase, TheRunsReporterIsFoundThroughItsRuntime) {
  Runtime runtime;
  // Before any reporter is set, the lookup gives null rather than throwing.
  EXPECT_EQ(Reporter::of(runtime), nullptr);
  testing::StubReporter reporter(runtime);
  runtime.set_reporter(&reporter);
  EXPECT_EQ(Reporter::of(runtime), &reporter);
  // Locals are destroyed in reverse order, so `reporter` goes before `runtime`; clearing the
  // pointer keeps the runtime from holding a dead object.
  runtime.set_reporter(nullptr);
}

TEST(ReporterBase, ItsOptionsAreListedUnderTheirOwnHeading) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "current");
    cli::ArgumentParser parser({.prog = "tolvar run job"});
    Reporter::configure_parser(parser, legacy).add_argument(
        {"--submitter"}, {.help = "who submitted the run"});
    const std::string help = parser.format_help();
    // The leading newline pins the heading to the start of a line, with the option directly below
    // it.
    EXPECT_NE(help.find("\nReporter:\n  --submitter SUBMITTER\n"), std::string::npos) << help;
  }
}

}  // namespace
}  // namespace tolvar::runvex
