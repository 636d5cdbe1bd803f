/*
 * Compares banner() with boxes put together from rule() and row(), which spell out the padding on
 * each side, so the expected text does not come from the code under test.
 */
#include "tolvar/log/utils.hpp"

#include <gtest/gtest.h>

namespace tolvar::log::utils {
namespace {

// `inner` leaves out the two corners: rule(78) is 80 wide.
std::string rule(std::size_t inner) {
  return "+" + std::string(inner, '-') + "+";
}
std::string row(std::size_t left, std::string_view text, std::size_t right) {
  return "|" + std::string(left, ' ') + std::string(text) +
         std::string(right, ' ') + "|";
}

TEST(Banner, Shapes) {
  // At 90 letters it can't fit in 80, so the box grows to 94: one space and one border on each
  // side.
  std::string long_line(90, 'x');
  // An odd space goes to the right: "Job" leaves 78 - 3 = 75, split into 37 and 38.
  struct Row {
    const char* name;
    std::string text;
    std::size_t width;
    std::string expected;
  } rows[] = {
      {"centred in 80", "Job", 80,
       rule(78) + "\n" + row(37, "Job", 38) + "\n" + rule(78)},
      {"even padding", "Task", 80,
       rule(78) + "\n" + row(37, "Task", 37) + "\n" + rule(78)},
      {"widens for a long line", long_line, 80,
       rule(92) + "\n" + row(1, long_line, 1) + "\n" + rule(92)},
      {"each line centred", "ab\nabcd", 10,
       rule(8) + "\n" + row(3, "ab", 3) + "\n" + row(2, "abcd", 2) + "\n" +
           rule(8)},
      {"code points, not bytes", "\xc3\xa9t\xc3\xa9", 9,
       rule(7) + "\n" + row(2, "\xc3\xa9t\xc3\xa9", 2) + "\n" + rule(7)},
      {"empty text", "", 6, rule(4) + "\n" + row(2, "", 2) + "\n" + rule(4)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(banner(r.text, r.width), r.expected);
  }
  EXPECT_EQ(banner("Job"), rows[0].expected) << "80 is the default width";
}

}  // namespace
}  // namespace tolvar::log::utils
