// libFuzzer entry for the TAP parser (built only with clang; not a ctest).
// The first byte picks the chunk size, so splits get fuzzed too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/harness/tap.hpp"
#include "tolvar/harness/tap_invariants.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace tolvar::harness;
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  TapParser parser;
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    parser.feed(input.substr(pos, chunk), pos, 0);
  }
  TapSummary summary = parser.finish(data[0] & 1 ? 1 : 0, std::nullopt, 0);
  std::vector<Section> sections = parser.sections();
  if (summary.outcome) sections.push_back(*summary.outcome);
  std::string fault = testing::check_tree(sections, 0, input.size(), 0, 0);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
