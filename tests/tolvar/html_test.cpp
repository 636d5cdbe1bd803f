/*
 * Checks escape() and percent_encode() against Python's standard library. A python3 child process
 * turns the shared texts into the expected forms, with JSON carrying them both ways, and each test
 * compares its own results with those by index. Each test then ends with one literal expectation
 * that spells the result out.
 */
#include "tolvar/html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::html {
namespace {

// Texts with every character the two forms treat specially, and bytes
// past ASCII.
const std::vector<std::string> kTexts = {
    "",
    "plain words",
    "<a href=\"x\">Tom & 'Jerry'</a>",
    "&amp; already an entity",
    "100% sure? a=b&c=d#frag / back\\slash",
    "-._~ unreserved, !*'();:@&=+$,/?#[] reserved",
    "Jörg Müller \xe2\x82\xac \x01\x7f",
};

// Python's html.escape and urllib.parse.quote(safe=''), on the same texts.
std::vector<std::string> python_forms(const char* function) {
  List texts;
  for (const std::string& t : kTexts) texts.push_back(Value(t));
  // The function name arrives as sys.argv[1] and picks the lambda; the texts arrive as one JSON
  // list in sys.argv[2]. Python's -I ignores PYTHON* variables and the user's site directory, so
  // they cannot change the reference.
  os::RunResult r = os::run(
      {"/usr/bin/python3", "-I", "-c",
       "import html, json, sys, urllib.parse\n"
       "f = {'escape': lambda t: html.escape(t, quote=True),\n"
       "     'quote': lambda t: urllib.parse.quote(t, safe='')}[sys.argv[1]]\n"
       "texts = json.loads(sys.argv[2])\n"
       "print(json.dumps([f(t) for t in texts]))\n",
       function, to_json(Value(std::move(texts)))},
      {.timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, os::ExitStatus{}) << r.err;
  std::vector<std::string> out;
  const Value forms = from_json(r.out);
  for (const Value& v : forms.as_list()) out.push_back(v.as_text());
  return out;
}

TEST(Html, EscapeIsPythonsHtmlEscape) {
  std::vector<std::string> expected = python_forms("escape");
  // The loop indexes expected by positions in kTexts, so a short answer from Python must end the
  // test here.
  ASSERT_EQ(expected.size(), kTexts.size());
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    SCOPED_TRACE(kTexts[i]);
    EXPECT_EQ(escape(kTexts[i]), expected[i]);
  }
  EXPECT_EQ(escape("<'\"&>"), "&lt;&#x27;&quot;&amp;&gt;");
}

TEST(Html, PercentEncodingLeavesOnlyUnreservedCharacters) {
  std::vector<std::string> expected = python_forms("quote");
  ASSERT_EQ(expected.size(), kTexts.size());
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    SCOPED_TRACE(kTexts[i]);
    EXPECT_EQ(percent_encode(kTexts[i]), expected[i]);
  }
  // A value can neither add a parameter nor end the link.
  EXPECT_EQ(percent_encode("a&b=c\"><"), "a%26b%3Dc%22%3E%3C");
}

}  // namespace
}  // namespace tolvar::html
