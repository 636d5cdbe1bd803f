#include "tolvar/pytext.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tolvar::pytext {
namespace {

TEST(PyText, FloatRepr) {
  struct Row {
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
  EXPECT_EQ(str_repr("it's"), "\"it's\"");
  EXPECT_EQ(str_repr("a\\b\t\x01"), "'a\\\\b\\t\\x01'");
  EXPECT_EQ(str_repr("é"), "'é'");
}

}  // namespace
}  // namespace tolvar::pytext
