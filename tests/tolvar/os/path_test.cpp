/*
 * Compares the path functions with Python's os.path and pathlib by running both over the same
 * awkward inputs. One Python process answers a whole batch as JSON, and the answers are matched to
 * the inputs by position. Some results depend on the working directory and on HOME, so both sides
 * must see the same ones. The remaining tests use fixed expectations for the variadic join, the
 * relpath error and safe_name.
 */
#include "tolvar/os/path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/value.hpp"

namespace tolvar::os::path {
namespace {

// The inputs travel as program arguments, so none may contain a NUL byte. Two leading slashes
// stand beside one and three because POSIX treats exactly two as a case of its own.
const std::vector<std::string> kTrickyPaths = {"",
                                               "/",
                                               "//",
                                               "///",
                                               "//a",
                                               "///a",
                                               "a//b/",
                                               ".",
                                               "..",
                                               "...",
                                               ".a",
                                               "..a",
                                               "a.",
                                               "a..b",
                                               "a/.b.c",
                                               "a/b/",
                                               "a/b//",
                                               "a/b/.",
                                               "/a/b/../c/./d",
                                               "../../x",
                                               "a/../..",
                                               "a/..",
                                               "/..",
                                               "//..",
                                               "x/./",
                                               "a.b/c",
                                               "a.b/",
                                               "foo.",
                                               ".bashrc",
                                               "dir/.bashrc",
                                               "a/b.tar.gz",
                                               "a b/c d.e",
                                               "\xc3\xa9/\xc3\xbc.txt",
                                               "~",
                                               "~/",
                                               "~/x",
                                               "~root/x",
                                               "~no_such_user_zq/x",
                                               "x~/y"};

// Asks /usr/bin/python3 for the same functions over the same inputs; the
// answers come back as one JSON list per input.
Value python_answers(const std::string& script,
                     const std::vector<std::string>& args,
                     const RunOptions& base = {}) {
  // With -c, Python puts "-c" in sys.argv[0], so the inputs start at sys.argv[1].
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  // Works on a copy of the caller's options and replaces only the timeout.
  RunOptions options = base;
  options.timeout = std::chrono::seconds(60);
  RunResult result = run(argv, options);
  // A failed script marks the test as failed and shows its error output, but the parsing below
  // still runs on whatever was printed.
  EXPECT_EQ(result.status, (ExitStatus{0, 0})) << result.err;
  return from_json(result.out, "python answers");
}

// Gives 13 values for a path. Their order is shared with ours() and with the field names in
// expect_same_as_python, so a new function has to be added at the same place in all three.
const char* kSingleScript = R"(
import json, os.path as p, pathlib, sys
out = []
for a in sys.argv[1:]:
    q = pathlib.PurePosixPath(a)
    out.append([p.dirname(a), p.basename(a), list(p.split(a)), list(p.splitext(a)),
                p.normpath(a), p.isabs(a), p.abspath(a), p.expanduser(a), str(q), q.name,
                q.suffix, q.stem, str(q.parent)])
print(json.dumps(out))
)";

std::vector<Value> ours(const std::string& a) {
  // A pair becomes a list of two, the form in which split and splitext arrive from JSON.
  auto pair = [](const std::pair<std::string, std::string>& parts) {
    return Value::list({Value(parts.first), Value(parts.second)});
  };
  return {Value(dirname(a)), Value(basename(a)),   pair(split(a)),
          pair(splitext(a)), Value(normpath(a)),   Value(isabs(a)),
          Value(abspath(a)), Value(expanduser(a)), Value(pure(a)),
          Value(name(a)),    Value(suffix(a)),     Value(stem(a)),
          Value(parent(a))};
}

// The assertions here leave only this helper, not the test that called it.
void expect_same_as_python(const std::vector<std::string>& paths) {
  const char* fields[] = {"dirname",  "basename", "split",   "splitext",
                          "normpath", "isabs",    "abspath", "expanduser",
                          "pure",     "name",     "suffix",  "stem",
                          "parent"};
  Value answers = python_answers(kSingleScript, paths);
  ASSERT_TRUE(answers.is_list());
  ASSERT_EQ(answers.as_list().size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // repr puts quotes around the path, so an empty one is still visible in a failure message.
    SCOPED_TRACE("path " + Value(paths[i]).repr());
    std::vector<Value> mine = ours(paths[i]);
    const List& theirs = answers.as_list()[i].as_list();
    ASSERT_EQ(mine.size(), theirs.size());
    for (std::size_t k = 0; k < mine.size(); ++k) {
      // Comparing the repr also catches a wrong type: the boolean from isabs does not match a text
      // with the same word.
      EXPECT_EQ(mine[k].repr(), theirs[k].repr()) << fields[k];
    }
  }
}

// Sets HOME for one scope and restores it in the destructor, also when an assertion returns early.
// The environment belongs to the whole process.
class HomeOverride {
 public:
  explicit HomeOverride(const char* home) {
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home, 1);
  }
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set, which differs from HOME set to an empty text: the first is undone
  // with unsetenv.
  std::optional<std::string> old_;
};

TEST(Path, SingleArgumentFunctionsMatchPython) {
  expect_same_as_python(kTrickyPaths);
}

TEST(Path, ExpanduserStripsTrailingSlashesOfHomeAsPython) {
  // With HOME=/tmp/home/ the path ~/x becomes /tmp/home/x and not /tmp/home//x. For "/" stripping
  // leaves nothing, yet ~ must still give "/".
  for (const char* home : {"/tmp/home/", "/", "relative/home//"}) {
    SCOPED_TRACE(std::string("HOME=") + home);
    HomeOverride override(home);  // the python child inherits it
    // "~x" names a user, so HOME must have no part in it.
    expect_same_as_python({"~", "~/", "~/x", "~x"});
  }
}

TEST(Path, JoinAndRelpathMatchPython) {
  // Covers empty parts, parts that end in slashes and absolute parts that discard what came
  // before.
  const std::vector<std::vector<std::string>> joins = {
      {"a", "b"},     {"a/", "b"},     {"a", ""},
      {"", "b"},      {"", ""},        {"a", "/b"},
      {"/a", "b/"},   {"a//", "b"},    {"a", "b", "/c", "d"},
      {"a", "", "b"}, {"/", "..", "x"}};
  const std::vector<std::pair<std::string, std::string>> relpaths = {
      {"a/b", "a"},  {"/a/b", "/c/d"},     {"a", "a"},
      {"../x", "."}, {"/", "/a/b"},        {"a/./b/", "a/b/c"},
      {"x", ""},     {"/a//b", "/a/b/c/"}, {"a", "/"}};
  // The calls are laid end to end as name, count and arguments, such as join 2 a b. The count
  // tells the script where a call ends, even when an argument is empty.
  std::vector<std::string> args;
  for (const auto& parts : joins) {
    args.push_back("join");
    args.push_back(std::to_string(parts.size()));
    args.insert(args.end(), parts.begin(), parts.end());
  }
  for (const auto& [p, start] : relpaths)
    args.insert(args.end(), {"relpath", "2", p, start});
  Value answers = python_answers(R"(
import json, posixpath, sys
a, out = sys.argv[1:], []
while a:
    fn, n = a[0], int(a[1])
    parts, a = a[2:2 + n], a[2 + n:]
    out.append(getattr(posixpath, fn)(*parts))
print(json.dumps(out))
)",
                                 args);
  // The answers are indexed below without a further check, so their number must be right first: 11
  // joins and 9 relpaths make 20.
  ASSERT_EQ(answers.as_list().size(), joins.size() + relpaths.size());
  std::size_t i = 0;
  for (const auto& parts : joins) {
    SCOPED_TRACE("join of " + std::to_string(i));
    std::string mine = parts[0];
    // Applies the two-argument join from left to right: a, b, /c, d goes through a/b and /c to
    // /c/d.
    for (std::size_t k = 1; k < parts.size(); ++k) mine = join(mine, parts[k]);
    EXPECT_EQ(mine, answers.as_list()[i++].as_text());
  }
  for (const auto& [p, start] : relpaths) {
    SCOPED_TRACE("relpath " + p + " from " + start);
    // The index runs on from the joins, so the first relpath is compared with answer 11.
    EXPECT_EQ(relpath(p, start), answers.as_list()[i++].as_text());
  }
}

// Tests the form with several arguments, which the comparison with Python does not call.
TEST(Path, VariadicJoinRestartsAtAnAbsolutePart) {
  EXPECT_EQ(join("a", "b", "c/"), "a/b/c/");
  EXPECT_EQ(join("a", "b", "/c", "d"), "/c/d");
}

TEST(Path, RelpathOfNothingIsValueError) {
  try {
    relpath("");
    // Reached only if relpath returned; a different exception type would pass the handler and fail
    // the test as well.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "relpath: no path specified");
  }
}

TEST(Path, SafeNameKeepsOneHarmlessComponent) {
  // Slashes, control characters, DEL and NUL each become one underscore, while UTF-8 bytes and
  // spaces stay. Dots are replaced only when the whole name is "." or "..", so "a/b/../c" keeps
  // its dots. The NUL row passes the length 3, since the literal would otherwise end after "a".
  // The literal after \x7f is split because a hex escape would take in the following "d".
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  } rows[] = {
      {"plain", "Task-1", "Task-1"},
      {"slashes", "a/b/../c", "a_b_.._c"},
      {"dot", ".", "_"},
      {"dotdot", "..", "__"},
      {"three dots stay", "...", "..."},
      {"empty", "", "_"},
      {"nul", std::string("a\0b", 3), "a_b"},
      {"controls and del",
       "a\tb\nc\x7f"
       "d",
       "a_b_c_d"},
      {"utf-8 kept",
       "t\xc3\xa2"
       "che",
       "t\xc3\xa2"
       "che"},
      {"spaces kept", "my job", "my job"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(safe_name(row.input), row.expected);
  }
}

}  // namespace
}  // namespace tolvar::os::path
