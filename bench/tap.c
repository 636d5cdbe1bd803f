/* The trivial test every runner in tasks.sh runs: one passing TAP point.
   Built static, so what is measured is the runner, not the loader. */
#include <unistd.h>

int main(void) {
  static const char out[] = "1..1\nok 1 - trivial\n";
  return write(1, out, sizeof out - 1) == (ssize_t)(sizeof out - 1) ? 0 : 1;
}
