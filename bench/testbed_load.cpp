// Loading a testbed of many devices: a file of N devices, read at growing
// sizes to show the time is linear in the devices (the duplicate-name check
// and the look-ups by name included). Prints each size's best time and the
// time per device. A benchmark, not a test.
//
//   cmake --build build --target testbed_load_bench &&
//   build/bench/testbed_load_bench [DEVICES] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tolvar/os/fs.hpp"
#include "tolvar/os/tempdir.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  const long most = argc > 1 ? std::atol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  tolvar::os::TempDir dir = tolvar::os::TempDir::create("testbed-bench-");
  std::printf("%10s %10s %14s\n", "devices", "best s", "us per device");
  for (long n = most / 8; n <= most; n *= 2) {
    std::string text = "testbed:\n  name: bench\ndevices:\n";
    for (long i = 0; i < n; ++i)
      text += "  d" + std::to_string(i) + ":\n    os: linux\n    type: router\n";
    const auto path = dir.path() / ("tb" + std::to_string(n) + ".yaml");
    tolvar::os::fs::write_text(path, text);
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      auto testbed = tolvar::topology::loader::load(path.string());
      // A look-up of every device, as the clean engine makes.
      for (long i = 0; i < n; i += 1)
        if (!testbed->device("d" + std::to_string(i))) return 1;
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("%10ld %10.3f %14.2f\n", n, best, best * 1e6 / static_cast<double>(n));
  }
  return 0;
}
