#include "tolvar/interrupt.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>

#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar {
namespace {

// Whether the wake descriptor would wake a poll(2) now.
bool wakes() {
  pollfd p{interrupt::wake_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override { interrupt::clear(); }
  void TearDown() override {
    interrupt::set_signal_hook(nullptr);
    interrupt::clear();
  }
};

TEST_F(Interrupt, FlagBecomesKeyboardInterruptAtCheck) {
  EXPECT_NO_THROW(interrupt::check());
  interrupt::raise_flag();
  EXPECT_TRUE(interrupt::pending());
  EXPECT_THROW(interrupt::check(), KeyboardInterrupt);
  EXPECT_FALSE(interrupt::pending());
}

TEST_F(Interrupt, TheFirstSignalIsKeptAndEveryOneCounted) {
  interrupt::raise_flag(SIGTERM);
  interrupt::raise_flag(SIGINT);
  EXPECT_EQ(interrupt::signal(), SIGTERM);
  EXPECT_EQ(interrupt::count(), 2);
  try {
    interrupt::check();
    ADD_FAILURE() << "no KeyboardInterrupt";
  } catch (const KeyboardInterrupt& e) {
    EXPECT_EQ(e.signal(), SIGTERM);
  }
  EXPECT_EQ(interrupt::signal(), 0);
  EXPECT_EQ(interrupt::count(), 0);
}

TEST_F(Interrupt, TheWakeDescriptorIsReadableWhileTheFlagIsSet) {
  EXPECT_FALSE(wakes());
  interrupt::raise_flag(SIGHUP);
  EXPECT_TRUE(wakes());
  interrupt::raise_flag(SIGINT);
  EXPECT_TRUE(wakes());
  interrupt::clear();
  EXPECT_FALSE(wakes());
}

int last_hooked = 0;

// The handlers note real signals and call the hook with each; the test
// puts the process's own dispositions back.
TEST_F(Interrupt, TheHandlersNoteEachOfTheirSignals) {
  struct sigaction saved[3];
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], nullptr, &saved[i]);
  interrupt::install();
  interrupt::set_signal_hook([](int sig) { last_hooked = sig; });
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    interrupt::clear();
    last_hooked = 0;
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(interrupt::pending());
    EXPECT_EQ(interrupt::signal(), sig);
    EXPECT_EQ(last_hooked, sig);
    EXPECT_TRUE(wakes());
  }
  for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

// A forked child of a process that handles the signals starts with a flag
// and a wake descriptor of its own: what the parent noted is not its, and
// what it notes is not the parent's.
TEST_F(Interrupt, AForkedChildHasAFlagOfItsOwn) {
  interrupt::wake_fd();
  interrupt::raise_flag(SIGTERM);
  os::Process child = os::fork_child([] {
    if (interrupt::pending() || wakes()) return 1;
    interrupt::raise_flag(SIGINT);
    return interrupt::signal() == SIGINT && wakes() ? 0 : 2;
  });
  auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
  EXPECT_EQ(interrupt::signal(), SIGTERM);
  EXPECT_EQ(interrupt::count(), 1);
}

}  // namespace
}  // namespace tolvar
