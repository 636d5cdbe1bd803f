/*
 * Checks the order in which exit handlers run, how they are removed, what happens when one throws
 * or adds another, and what a forked child does with those of its parent. Handlers leave notes in
 * a vector, or in a file when another process must be observed, and the tests call run_handlers
 * themselves instead of exiting.
 */
#include "tolvar/os/atexit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::os::atexit {
namespace {

using test_support::TempDirTest;

// Each test leaves the process-wide registry empty for the next.
class Atexit : public TempDirTest {
 protected:
  // Running the handlers also removes them. One that is still registered when a test body returns
  // runs here, after the body's locals are gone, so it must capture by value.
  void TearDown() override { run_handlers(); }
};

TEST_F(Atexit, RunsInReverseOrderWithLastOnesAtTheEnd) {
  std::vector<std::string> ran;
  auto note = [&ran](std::string name) {
    return [&ran, name] { ran.push_back(name); };
  };
  // Ordinary handlers run newest first: d, c, a, with b removed. Those from register_last follow,
  // also newest first: final-2, final-1.
  register_handler(note("a"));
  register_last(note("final-1"));
  HandlerId b = register_handler(note("b"));
  register_handler(note("c"));
  register_last(note("final-2"));
  register_handler(note("d"));
  EXPECT_TRUE(unregister(b));
  EXPECT_FALSE(unregister(b));
  run_handlers();
  EXPECT_EQ(ran,
            (std::vector<std::string>{"d", "c", "a", "final-2", "final-1"}));
  ran.clear();
  run_handlers();
  EXPECT_TRUE(ran.empty());
}

TEST_F(Atexit, AFailingHandlerPrintsItsTracebackAndTheNextRuns) {
  std::vector<std::string> ran;
  register_handler([&] { ran.push_back("first registered"); });
  register_handler([] { throw ValueError("cleanup failed"); });
  // Registered last, so it runs first. Even SystemExit is only printed and does not stop the
  // remaining handlers or end the process.
  register_handler([] { throw SystemExit(3); });
  ::testing::internal::CaptureStderr();
  run_handlers();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, std::vector<std::string>{"first registered"});
  EXPECT_EQ(err,
            "Traceback (most recent call last):\nSystemExit: 3\n"
            "Traceback (most recent call last):\nValueError: cleanup failed\n");
}

TEST_F(Atexit, HandlersAddedWhileRunningRunToo) {
  std::vector<std::string> ran;
  register_handler([&] {
    ran.push_back("outer");
    register_handler([&] { ran.push_back("added"); });
  });
  run_handlers();
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "added"}));
}

TEST_F(Atexit, AForkedChildRunsOnlyItsOwnHandlers) {
  // Handlers append to a file so the child's runs are visible here.
  std::string log = at("log").string();
  auto note = [log](std::string text) {
    return [log, text] {
      std::string old = fs::exists(log) ? fs::read_bytes(log) : "";
      fs::write_text(log, old + text + "\n");
    };
  };
  register_handler(note("parent"));
  Process child = fork_child([&] {
    register_handler(note("child"));
    // The child has inherited a copy of the "parent" handler, but only "child" may reach the file.
    run_handlers();
    return 0;
  });
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), (ExitStatus{0, 0}));
  EXPECT_EQ(fs::read_bytes(log), "child\n");
  run_handlers();
  EXPECT_EQ(fs::read_bytes(log), "child\nparent\n");
}

TEST_F(Atexit, AForkedChildThatJustLeavesRunsNone) {
  std::string log = at("log").string();
  register_handler([log] { fs::write_text(log, "ran\n"); });
  Process child = fork_child([] { return 0; });
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), (ExitStatus{0, 0}));
  // Must be checked before TearDown, where the parent's own handler runs and creates this file.
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace tolvar::os::atexit
