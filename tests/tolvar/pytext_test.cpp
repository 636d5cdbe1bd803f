/*
 * Pins the text forms that Python gives to floats, strings, time spans and local times, using
 * tables of values and the exact text expected. The functions under test are called directly and
 * no interpreter runs here. Only the datetime test touches state outside itself: it changes TZ for
 * the process and puts it back at the end.
 */
#include "tolvar/pytext.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace tolvar::pytext {
namespace {

TEST(PyText, FloatRepr) {
  struct Row {
    // The rows sit on both sides of each change of notation: 1e15 is written out while 1e16 takes
    // an exponent, and 1e-4 is written out while 1.25e-5 is not. Exponents have at least two
    // digits.
    double value;
    const char* text;
  } rows[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},      {1.0, "1.0"},
      {0.1, "0.1"},         {9.10, "9.1"},       {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},      {1.5e300, "1.5e+300"}, {1e-4, "0.0001"},
      {1.25e-5, "1.25e-05"}, {123.456, "123.456"}, {2.5e-320, "2.5e-320"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(float_repr(row.value), row.text);
  }
}

TEST(PyText, StrRepr) {
  EXPECT_EQ(str_repr("abc"), "'abc'");
  // A single quote in the text switches the delimiters to double quotes, so nothing needs
  // escaping.
  EXPECT_EQ(str_repr("it's"), "\"it's\"");
  EXPECT_EQ(str_repr("a\\b\t\x01"), "'a\\\\b\\t\\x01'");
  EXPECT_EQ(str_repr("é"), "'é'");
}

TEST(PyText, TimedeltaStr) {
  using std::chrono::microseconds;
  constexpr std::int64_t kDay = 86'400'000'000;
  struct Row {
    // Only the day count carries the sign; the time of day stays from 0 up to 24 hours. So -1 is
    // day -1 plus 86,399.999999 seconds, which prints as "-1 day, 23:59:59.999999".
    std::int64_t us;
    const char* text;
  } rows[] = {
      {0, "0:00:00"},
      {89'686, "0:00:00.089686"},
      {1, "0:00:00.000001"},
      {12'500'000, "0:00:12.500000"},
      {3'723'000'000, "1:02:03"},
      {kDay - 1, "23:59:59.999999"},
      {kDay, "1 day, 0:00:00"},
      {2 * kDay + 36'000'000'000, "2 days, 10:00:00"},
      {-1'000'000, "-1 day, 23:59:59"},
      {-1, "-1 day, 23:59:59.999999"},
      {-2 * kDay - 1, "-3 days, 23:59:59.999999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(timedelta_str(microseconds(row.us)), row.text);
  }
}

TEST(PyText, DatetimeStrIsLocalTime) {
  // A zone with an offset, so local time is seen to be used.
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  // Tells an unset TZ from an empty one, as saved is "" in both cases.
  bool had = std::getenv("TZ") != nullptr;
  ::setenv("TZ", "UTC-02", 1);
  ::tzset();
  using namespace std::chrono;
  // 2024-01-02 13:04:05 UTC.
  system_clock::time_point base = system_clock::from_time_t(1704200645);
  // POSIX writes the offset with its sign reversed, so UTC-02 is two hours ahead of UTC and
  // 13:04:05 becomes 15:04:05.
  EXPECT_EQ(datetime_str(base), "2024-01-02 15:04:05");
  EXPECT_EQ(datetime_str(base + microseconds(250'000)),
            "2024-01-02 15:04:05.250000");
  EXPECT_EQ(datetime_str(base + microseconds(7)), "2024-01-02 15:04:05.000007");
  // One microsecond earlier must borrow from the seconds, giving 04.999999.
  EXPECT_EQ(datetime_str(base - microseconds(1)), "2024-01-02 15:04:04.999999");
  if (had) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace tolvar::pytext
