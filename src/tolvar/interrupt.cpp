#include "tolvar/interrupt.hpp"

#include <csignal>

#include "tolvar/errors.hpp"

namespace tolvar::interrupt {
namespace {
volatile std::sig_atomic_t flag = 0;
extern "C" void on_sigint(int) { flag = 1; }
}  // namespace

void install() {
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR and checks
  sigaction(SIGINT, &sa, nullptr);
}

bool pending() noexcept { return flag != 0; }
void clear() noexcept { flag = 0; }
void raise_flag() noexcept { flag = 1; }

void check() {
  if (flag) {
    flag = 0;
    throw KeyboardInterrupt();
  }
}

}  // namespace tolvar::interrupt
