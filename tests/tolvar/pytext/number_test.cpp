/*
 * Checks parse_int, parse_float and float_repr against the answers of the local Python 3
 * interpreter, so the tables hold inputs and no expected results. One child process receives both
 * tables as JSON and returns a single list of answer strings, ints first and floats after, which
 * the test walks in step with the tables. Both sides turn a result or an error into the same form
 * of text, so a differing message fails a row just as a differing value does. A separate test pins
 * down the exception type for integers past 64 bits.
 */
#include "tolvar/pytext/number.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvar/os/process.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/value.hpp"

namespace tolvar::pytext {
namespace {

struct IntRow {
  std::string text;
  int base = 10;
};

// The row of nines ending in x must give Python's invalid-literal error, not the out-of-range one,
// so a parser may not stop at the overflow before it has checked the remaining characters.
const IntRow kIntRows[] = {
    {"0"},
    {"42"},
    {"-42"},
    {"+7"},
    {"  12\t\n"},
    {"007"},
    {"1_000_000"},
    {"0_1"},
    {"9223372036854775807"},
    {"-9223372036854775808"},
    {"9223372036854775808"},
    {"-9223372036854775809"},
    {"99999999999999999999999"},
    {"99999999999999999999999x"},
    {""},
    {" "},
    {"-"},
    {"3.0"},
    {"1e3"},
    {"_1"},
    {"1_"},
    {"1__0"},
    {"--1"},
    {"+-1"},
    {"- 1"},
    {"0x1f"},
    {"\xc3\xa9"},
    {"0x1f", 16},
    {"0X_1F", 16},
    {"-0xff", 16},
    {"1f", 16},
    {"0x", 16},
    {"0x_", 16},
    {"8000000000000000", 16},
    {"-8000000000000000", 16},
    {"0b101", 2},
    {"101", 2},
    {"2", 2},
    {"0o17", 8},
    {"017", 8},
    {"8", 8},
    {"0b1", 8},
    {"zz", 36},
};

// The two long rows need the digits and the exponent weighed together: 1 with 400 zeros and e-10
// is 1e390, which overflows to inf, while 400 zeros after the point, then 1e100, is 1e-301, an
// ordinary double.
const std::string kFloatRows[] = {
    "0",
    "1.5",
    "-2.25",
    "+3",
    " 4.5 ",
    ".5",
    "5.",
    "5.e3",
    "1e10",
    "1E-5",
    "1e+5",
    "1_000.000_1",
    "1e1_0",
    "1_e5",
    "1._5",
    "1_.5",
    "_1",
    "1__0",
    ".",
    "e5",
    ".e5",
    "1e",
    "1e+",
    "1.2.3",
    "",
    "  ",
    "-",
    "inf",
    "-Infinity",
    "+iNf",
    "nan",
    "-NaN",
    "nan(1)",
    "infinit",
    "0x10",
    "1e400",
    "-1e400",
    "1e-400",
    "5e-324",
    "2.5e-320",
    "1" + std::string(400, '0') + "e-10",
    "0." + std::string(400, '0') + "1e100",
    "0.1",
    "123456789012345678901234567890",
};

// "ok VALUE" or "Kind: message", for int() and float() of each row.
std::string ours_int(const IntRow& row) {
  try {
    return "ok " + std::to_string(parse_int(row.text, row.base));
  } catch (const Exception& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
}

std::string ours_float(const std::string& text) {
  try {
    return "ok " + float_repr(parse_float(text));
  } catch (const Exception& error) {
    return std::string(error.kind()) + ": " + error.what();
  }
}

// The same from /usr/bin/python3, where an int past 64 bits is the one
// answer expected to differ: it comes back as "big".
List python_answers() {
  List ints, floats;
  for (const IntRow& row : kIntRows)
    ints.emplace_back(List{Value(row.text), Value(row.base)});
  for (const std::string& text : kFloatRows) floats.emplace_back(text);
  os::RunResult python = os::run(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "def answer(call):\n"
       "  try:\n"
       "    return 'ok ' + repr(call())\n"
       "  except ValueError as e:\n"
       "    return 'ValueError: ' + str(e)\n"
       "def int_of(text, base):\n"
       "  v = int(text, base)\n"
       "  return v if -2**63 <= v < 2**63 else 'big'\n"
       "request = json.load(sys.stdin)\n"
       "print(json.dumps(\n"
       "  [answer(lambda: int_of(t, b)) for t, b in request['ints']] +\n"
       "  [answer(lambda: float(t)) for t in request['floats']]))\n"},
      {.input = to_json(Value(Dict{{"ints", Value(std::move(ints))},
                                   {"floats", Value(std::move(floats))}}))});
  // ASSERT_EQ needs a function returning void, so a failed run is recorded here with Python's
  // stderr and the parse below still goes ahead.
  EXPECT_EQ(python.status.code, 0) << python.err;
  return from_json(python.out, "python").as_list();
}

TEST(Number, IntAndFloatReadTextsAsPythonDoes) {
  List python = python_answers();
  ASSERT_EQ(python.size(), std::size(kIntRows) + std::size(kFloatRows));
  std::size_t i = 0;
  for (const IntRow& row : kIntRows) {
    SCOPED_TRACE("int(" + str_repr(row.text) + ", " + std::to_string(row.base) +
                 ")");
    std::string expected = python[i++].as_text();
    // The script returns 'big' as a string, so repr adds the inner quotes. For
    // 9223372036854775808, which is 2**63, the expected text becomes our own range error, still
    // under the kind ValueError.
    if (expected == "ok 'big'")
      expected =
          "ValueError: integer out of 64-bit range: " + str_repr(row.text);
    EXPECT_EQ(ours_int(row), expected);
  }
  for (const std::string& text : kFloatRows) {
    SCOPED_TRACE("float(" + str_repr(text.substr(0, 40)) + ")");
    EXPECT_EQ(ours_float(text), python[i++].as_text());
  }
}

TEST(Number, AValuePast64BitsIsItsOwnError) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_int(text), IntegerOutOfRange);
  }
  EXPECT_THROW(parse_int("x"), ValueError);
  // EXPECT_THROW also accepts a type derived from the one named, so the check above cannot rule
  // out IntegerOutOfRange. The handler for it has to come before the ValueError one to see it
  // first.
  try {
    parse_int("x");
  } catch (const IntegerOutOfRange&) {
    ADD_FAILURE() << "a text int() refuses is not out of range";
  } catch (const ValueError&) {
  }
}

}  // namespace
}  // namespace tolvar::pytext
