/*
 * Tests the YAML reader and writer in two ways: against tables of fixed results and messages, and
 * against Python's yaml package on random and hand-picked input. Loaded values are compared
 * through shape(), a typed JSON text, because plain Value equality takes 1, 1.0 and true as equal
 * and ignores key order. For the comparison with Python, ask_oracle() writes the requests to a
 * file, runs the interpreter once and reads back one reply for each request in the same order.
 * Those tests need /usr/bin/python3 with the yaml package; the others do not.
 */
#include "tolvar/yaml.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/value.hpp"
#include "tolvar/yaml/generator.hpp"

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that the
// child gets this process's environment.
extern char** environ;

namespace tolvar::yaml {
namespace {

namespace fs = std::filesystem;

using generated::Generator;
using generated::kInf;
using generated::kNaN;

// ---- exact comparison ------------------------------------------------------

// The oracle's wire form (see yaml/oracle.py): every kind and every float
// bit pattern that repr shows stays visible, so 1 != 1.0 != True here.
Value tagged(const Value& v) {
  // Each value becomes a list of a letter and its content, nested the same way. The dict {1: 1.5}
  // turns into ["d", [[["i", 1], ["f", "1.5"]]]].
  switch (v.kind()) {
    case Value::Kind::null: return Value::list({"n"});
    case Value::Kind::boolean: return Value::list({"b", v.as_bool()});
    case Value::Kind::integer: return Value::list({"i", v.as_int()});
    // The float travels as its repr text. JSON has no number for infinity or NaN, and as text NaN
    // equals itself while -0.0 stays apart from 0.0.
    case Value::Kind::floating: return Value::list({"f", pytext::float_repr(v.as_float())});
    case Value::Kind::text: return Value::list({"s", v.as_text()});
    case Value::Kind::list: {
      List items;
      for (const Value& item : v.as_list()) items.push_back(tagged(item));
      return Value::list({"l", Value(std::move(items))});
    }
    // A list of pairs can carry keys that are not text, which a JSON object cannot, and it makes
    // the order of the entries part of the comparison.
    case Value::Kind::dict: {
      List pairs;
      const Dict& d = v.as_dict();
      for (std::size_t i = 0; i < d.size(); ++i)
        pairs.push_back(Value::list({tagged(d.key_at(i)), tagged(d.value_at(i))}));
      return Value::list({"d", Value(std::move(pairs))});
    }
    default: throw std::logic_error("no objects in YAML tests");
  }
}

std::string shape(const Value& v) { return to_json(tagged(v)); }

// ---- files and the oracle process ------------------------------------------

// One interpreter for all requests of a test: the requests go in as a file
// on stdin, the replies come back as a file on stdout.
std::vector<Value> ask_oracle(const fs::path& dir, const std::vector<Value>& requests) {
  // One JSON text stands on each line. Line breaks inside a text are escaped by to_json, so a
  // request cannot spill over into the next line.
  std::string lines;
  for (const Value& r : requests) lines += to_json(r) + "\n";
  fs::path in_path = dir / "requests.jsonl", out_path = dir / "replies.jsonl";
  os::fs::write_text(in_path, lines);
  // The descriptors close themselves when the child starts its program. The copies made on 0 and 1
  // below do not inherit that flag and stay open as its stdin and stdout.
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) throw std::runtime_error("cannot open the oracle's files");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files at both ends mean that neither process can block on a full pipe while the other waits.
  // stderr is not redirected, so a Python traceback appears in the test's own output.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  // argv takes a writable pointer into this string, so it must be a named variable that lives
  // until the spawn call returns.
  std::string script = std::string(TOLVAR_SOURCE_DIR) + "/tests/tolvar/yaml/oracle.py";
  // Debian's interpreter: it has the yaml package; one earlier on PATH may not.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-I"),
                             script.data(), nullptr};
  pid_t pid = 0;
  // The path is used as given, with no search of PATH. The -I option makes Python ignore PYTHON*
  // variables and the user's own packages, so the result does not hang on the account that runs
  // the tests.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in);
  ::close(out);
  // posix_spawn returns its error number instead of setting errno. It is checked after the
  // clean-up, so the descriptors are closed whether or not the child started.
  if (rc != 0) throw std::runtime_error("cannot start /usr/bin/python3");
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated for EINTR.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code, hence the two conditions. A failed run stops
  // here, before its partial replies are read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the oracle failed; its error output is above");
  std::vector<Value> replies;
  std::istringstream reply_lines(os::fs::read_bytes(out_path));
  // A line break at the end of the file adds no empty last line with getline, so the number of
  // replies equals the number of lines.
  for (std::string line; std::getline(reply_lines, line);) replies.push_back(from_json(line));
  // Replies are matched to requests by position alone, so one too few would compare the rest with
  // the wrong text.
  if (replies.size() != requests.size()) throw std::runtime_error("the oracle lost replies");
  return replies;
}


// Hand-picked texts for the reader, compared with the oracle as they are.
const std::vector<std::string> kSnippets = {
    "", "# only a comment\n", "---\n", "---\n...\n", "a: 1\n", "- a\n- b\n", "[1, 2, 3]",
    "{a: 1, b: [x, y], c: {d: e}}", "a: &x 1\nb: *x\n",
    "base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n  z: 4\n",
    "a: &a {k: 1}\nb: &b {k: 2, j: 3}\nc: {<<: [*a, *b], z: 0}\n",
    "a: &a {k: 1}\nc:\n  <<: *a\n  <<: {k: 5, q: 6}\n", "a: {<<: {<<: {x: 1}, y: 2}}\n",
    "<<: {x: 1}\n", "a: {<<: 5}\n", "a: {<<: [1]}\n", "a: <<\n", "a: =\n", "=: 1\n",
    "{=: 1, b: 2}", "!!str {=: 7}", "!!int {=: '12'}", "? [a]\n: 1\n", "? {a: 1}\n: 2\n",
    "{1: a, true: b, 1.0: c}", "{null: 1, ~: 2}", "{a: 1, a: 2}", "[&x 1, &x 2]", "[*nope]",
    "&a [*a]", "&m {a: *m}", "a\n---\nb\n", "--- a\n--- b\n", "a: 1\n b: 2\n", "a: b: c\n",
    "[1, 2", "{a: 1", "- a\nb: 1\n", "a: 'x\n", "\"\\q\"", "\tfoo: 1\n",
    "key: \"\\u00e9\\U0001F600\"\n", "a: \x01\n", "%YAML 1.1\n--- 1\n",
    "%TAG !e! tag:yaml.org,2002:\n--- !e!int 5\n", "!!python/tuple [1]", "2001-12-14", "2001-12-14 21:59:43.10 -5", "|\n  literal\n  text\n", ">\n  folded\n  text\n",
    "a: |-\n  x\n  y\n", "? complex key\n: value\n", "- - 1\n  - 2\n- - 3\n",
    "a:\n- 1\n- 2\nb: 3\n", "'single ''quoted'''", "plain: text with spaces  # comment\n",
    "9223372036854775807", "-9223372036854775808", "0x7fffffffffffffff", "1:2:3:4:5",
    "+0", "-0.0", "1_2_3.4_5", "0.1e-2", "1.5E+3", "!!float 1e500", "!!float -1e-500",
    "!!int 0", "!!int -0", "!!int '+0b1'", "!!bool yes", "!!bool Y", "!!null [1]",
    "!!seq {a: 1}", "!!map [1]", "!!str", "!!int", "!<tag:yaml.org,2002:str> 12", "! [1]",
    "! {a: 1}", "!local 1", "{? a, ? b: c}", "[a: 1, b]", "\xEF\xBB\xBF" "a: 1\n",
    "!!int ' 12'", "!!int '- 5'", "!!int '-0x8000000000000000'", "!!int '99999999999999999999x'",
    "!!float ' 2.5 '", "!!float 'nan(1)'", "!!float '1e400'"};

// ---- tests -------------------------------------------------------------------

TEST(YamlLoad, TypesScalarsAsTheSafeLoaderDoes) {
  struct Row {
    const char* name;
    std::string text;
    Value expected;
  };
  // The rows follow YAML 1.1, where a colon separates base-60 places: 1:30 is 1 * 60 + 30 = 90,
  // and -1:30.5 is -(60 + 30.5) = -90.5. A leading zero means octal, so 017 is 15, but 09 has a
  // digit that octal lacks and stays text. 1e3 stays text because a float needs a dot here. An
  // integer that does not fit 64 bits keeps its written text instead of being rounded or cut.
  const Row rows[] = {
      {"True is a boolean", "True", Value(true)},
      {"yes is a boolean", "yes", Value(true)},
      {"OFF is a boolean", "OFF", Value(false)},
      {"y stays text", "y", Value("y")},
      {"decimal", "42", Value(42)},
      {"9.10 is a float", "9.10", Value(9.1)},
      {"hex", "0x1F", Value(31)},
      {"old octal", "017", Value(15)},
      {"09 is not octal", "09", Value("09")},
      {"underscores", "1_000", Value(1000)},
      {"binary", "-0b11", Value(-3)},
      {"sexagesimal int", "1:30", Value(90)},
      {"sexagesimal float", "-1:30.5", Value(-90.5)},
      {"exponent needs a dot", "1e3", Value("1e3")},
      {"exponent with a dot", "1.0e+3", Value(1000.0)},
      {"leading dot", ".5", Value(0.5)},
      {"tilde", "~", Value()},
      {"empty document", "", Value()},
      {"comment only", "# nothing\n", Value()},
      {"Null", "Null", Value()},
      {"infinity", ".inf", Value(kInf)},
      {"minus infinity", "-.Inf", Value(-kInf)},
      {"not a number", ".NaN", Value(kNaN)},
      {"quoted is text", "'yes'", Value("yes")},
      {"double quoted is text", "\"12\"", Value("12")},
      {"timestamp stays text", "2001-12-14", Value("2001-12-14")},
      {"explicit timestamp stays text", "!!timestamp 2001-12-14 21:59:43.10 -5",
       Value("2001-12-14 21:59:43.10 -5")},
      {"integer beyond 64 bits stays text", "123456789012345678901234",
       Value("123456789012345678901234")},
      {"one past int64 max stays text", "9223372036854775808", Value("9223372036854775808")},
      {"one past int64 min stays text", "-9223372036854775809",
       Value("-9223372036854775809")},
      {"explicit int beyond 64 bits stays text", "!!int 0x1FFFFFFFFFFFFFFFF",
       Value("0x1FFFFFFFFFFFFFFFF")},
      {"explicit str", "!!str 12", Value("12")},
      {"explicit int", "!!int '0x1F'", Value(31)},
      {"explicit float", "!!float 1", Value(1.0)},
      {"explicit bool", "!!bool 'on'", Value(true)},
      {"explicit null", "!!null whatever", Value()},
      {"non-specific tag types by text", "! '12'", Value(12)},
      {"int64 max", "9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"int64 min", "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing shapes lets the NaN row pass, since NaN is not equal to itself as a number, and
    // fails a row that reads 1 where 1.0 is due.
    EXPECT_EQ(shape(load(row.text)), shape(row.expected));
  }
}

TEST(YamlLoad, BuildsCollectionsAliasesAndMerges) {
  struct Row {
    const char* name;
    std::string text;
    Value expected;
  };
  // 1, true and 1.0 are equal keys, so one entry remains: the key of the first, integer 1, with
  // the value of the last.
  Dict first_key;
  first_key.set(Value(1), "c");
  Dict one_nan;  // every .nan is one object to Python, so they are one key
  one_nan.set(Value(kNaN), 3);
  // The text gives the NaN key three times, with x after the first. NaN keeps the first place and
  // ends with 3.
  one_nan.set(Value("x"), 0);
  Dict keys;
  keys.set(Value(1), "int");
  keys.set(Value(), "nothing");
  keys.set(Value(false), "bool");
  // Shapes show order, so the rows also pin where merged keys go. In the list merge, b = {k: 2, j:
  // 3} supplies the order k, j, and a, which is named first, supplies the value 1 for k; the
  // explicit z comes last. In the row with the replaced key, the list that refers to its own
  // mapping belongs to the first k, and the second k displaces it.
  const Row rows[] = {
      {"merge: merged keys first, explicit keys win",
       "b: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n  z: 4\n",
       from_json(R"({"b": {"x": 1, "y": 2}, "d": {"x": 1, "y": 3, "z": 4}})")},
      {"merge of a list: the later mapping's keys first, the earlier one's values win",
       "a: &a {k: 1}\nb: &b {k: 2, j: 3}\nc: {<<: [*a, *b], z: 0}\n",
       from_json(R"({"a": {"k": 1}, "b": {"k": 2, "j": 3}, "c": {"k": 1, "j": 3, "z": 0}})")},
      {"equal keys keep the first key and the last value", "{1: a, true: b, 1.0: c}",
       Value(first_key)},
      {"duplicate key: later wins, first place kept", "{a: 1, b: 0, a: 2}",
       from_json(R"({"a": 2, "b": 0})")},
      {"keys of other kinds", "1: int\n~: nothing\nno: bool\n", Value(keys)},
      {"alias copies the value", "a: &x [1]\nb: *x\n", from_json(R"({"a": [1], "b": [1]})")},
      {"indentless sequence", "a:\n- 1\n- 2\nb: 3\n", from_json(R"({"a": [1, 2], "b": 3})")},
      {"= as a key is text", "{=: 1}", from_json(R"({"=": 1})")},
      {"a mapping merging itself", "&a {x: 1, <<: *a}", from_json(R"({"x": 1})")},
      {"a cycle under a replaced key is dropped", "&a {k: [*a], k: 1}",
       from_json(R"({"k": 1})")},
      {".nan keys are one key", "{.nan: 1, x: 0, .NaN: 2, .NAN: 3}", Value(one_nan)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shape(load(row.text)), shape(row.expected));
  }
}

// Messages have the form source:line:column: problem, with both numbers counted from 1.
TEST(YamlLoad, RefusesWithTheSourceThePlaceAndTheProblem) {
  struct Row {
    const char* name;
    std::string text;
    std::string message;
  };
  // In "x: !thing 1" the tag is the fourth character, hence 1:4. An unclosed bracket is reported
  // where the input ends, and the context in parentheses says where the bracket was opened. In the
  // last row the 1001st bracket is the first one past the limit, so the column equals its number.
  const Row rows[] = {
      {"syntax", "a: 1\n b: 2\n", "cfg.yaml:2:3: mapping values are not allowed in this context"},
      {"syntax with a context", "a: [1, 2\n",
       "cfg.yaml:2:1: did not find expected ',' or ']' (while parsing a flow sequence at line "
       "1, column 4)"},
      {"two documents", "a\n---\nb\n",
       "cfg.yaml:2:1: expected a single document in the stream, but found another document"},
      {"undefined alias", "a: *nope\n", "cfg.yaml:1:4: found undefined alias 'nope'"},
      {"duplicate anchor", "[&x 1, &x 2]",
       "cfg.yaml:1:8: found duplicate anchor 'x' (first occurrence at line 1, column 2)"},
      {"recursive alias", "&a [*a]", "cfg.yaml:1:5: found recursive alias 'a'"},
      {"binary", "a: !!binary aGk=\n",
       "cfg.yaml:1:4: binary data (!!binary) cannot be read: only text values are"},
      {"explicit timestamp that is none", "!!timestamp today",
       "cfg.yaml:1:1: not a timestamp: 'today'"},
      {"set", "!!set {a}",
       "cfg.yaml:1:1: could not determine a constructor for the tag 'tag:yaml.org,2002:set'"},
      {"omap", "!!omap [a: 1]",
       "cfg.yaml:1:1: could not determine a constructor for the tag 'tag:yaml.org,2002:omap'"},
      {"pairs", "!!pairs [a: 1]",
       "cfg.yaml:1:1: could not determine a constructor for the tag "
       "'tag:yaml.org,2002:pairs'"},
      {"local tag", "x: !thing 1\n",
       "cfg.yaml:1:4: could not determine a constructor for the tag '!thing'"},
      {"lone = as a value", "a: =\n",
       "cfg.yaml:1:4: could not determine a constructor for the tag 'tag:yaml.org,2002:value'"},
      {"list as key", "? [a]\n: 1\n", "cfg.yaml:1:3: found unhashable key"},
      {"mapping as key", "{{a: 1}: 2}", "cfg.yaml:1:2: found unhashable key"},
      {"merge of a scalar", "a: {<<: 5}\n",
       "cfg.yaml:1:9: expected a mapping or list of mappings for merging, but found scalar"},
      {"merge of a list of scalars", "a: {<<: [1]}\n",
       "cfg.yaml:1:10: expected a mapping for merging, but found scalar"},
      {"seq tag on a mapping", "!!seq {a: 1}",
       "cfg.yaml:1:1: expected a sequence node, but found mapping"},
      {"str tag on a sequence", "!!str [1]",
       "cfg.yaml:1:1: expected a scalar node, but found sequence"},
      {"bad explicit int", "!!int abc",
       "cfg.yaml:1:1: invalid literal for int() with base 10: 'abc'"},
      {"bad explicit bool", "!!bool maybe", "cfg.yaml:1:1: invalid boolean: 'maybe'"},
      {"bad explicit float", "!!float x1",
       "cfg.yaml:1:1: could not convert string to float: 'x1'"},
      {"control character", "a: \x01\n",
       "cfg.yaml:1:4: control characters are not allowed (#x0001)"},
      {"bad UTF-8", "a: b\n\xff\n", "cfg.yaml:2:1: invalid leading UTF-8 octet (#x00FF)"},
      {"too deep", std::string(1001, '[') + std::string(1001, ']'),
       "cfg.yaml:1:1001: nesting is deeper than 1000 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      load(row.text, "cfg.yaml");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The catch clause would also take a class derived from ValueError, so the kind is checked
      // by name.
      EXPECT_STREQ(e.kind(), "ValueError");
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

// libyaml's scanner is a little more lenient than Python's pure one here;
// these texts are what they read as with us, so that a change shows.
TEST(YamlLoad, ReadsTwoTextsPythonRefuses) {
  struct Row {
    const char* name;
    std::string text;
    Value expected;
  };
  // In the second row the tag has no content before the comma, so !!str yields an empty text as
  // the first item.
  const Row rows[] = {
      {"a tab before a value", "a:\t1\n", from_json(R"({"a": 1})")},
      {"a flow comma right after a tag", "[!!str, x]", from_json(R"(["", "x"])")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shape(load(row.text)), shape(row.expected));
  }
}

// A suite of its own is needed because googletest does not let TEST and TEST_F share a suite name.
class YamlFiles : public test_support::TempDirTest {};

// load_file() has no source argument in these calls, so the messages must take their name from the
// path.
TEST_F(YamlFiles, LoadFileNamesThePathInErrors) {
  fs::path good = dir() / "good.yaml";
  os::fs::write_text(good, "a: [1, yes]\n");
  EXPECT_EQ(shape(load_file(good)), shape(from_json(R"({"a": [1, true]})")));

  // The third line is "    os: x: y". Its second colon stands in column 10, and that is the place
  // the message must give.
  fs::path bad = dir() / "testbed.yaml";
  os::fs::write_text(bad, "devices:\n  r1:\n    os: x: y\n");
  try {
    load_file(bad);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), bad.string() + ":3:10: mapping values are not allowed in this context");
  }

  // A missing file is not a YAML error: it has its own type, carries the errno, and shows the path
  // as Python's repr would, in quotes.
  fs::path missing = dir() / "missing.yaml";
  try {
    load_file(missing);
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.error_code(), ENOENT);
    EXPECT_EQ(e.what(), "[Errno 2] open failed: No such file or directory: " +
                            pytext::str_repr(missing.string()));
  }

  try {
    load_file(dir());
    ADD_FAILURE() << "no error";
  } catch (const IsADirectoryError& e) {
    EXPECT_EQ(e.filename(), dir().string());
  }

  // Neither hangs nor fills the memory.
  fs::path fifo = dir() / "fifo.yaml";
  // Opening a FIFO for reading normally waits for a writer, and none comes here. /dev/zero can be
  // opened but has no end. Both must be refused for the kind of file they are.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& device : {fs::path("/dev/zero"), fifo}) {
    SCOPED_TRACE(device.string());
    try {
      load_file(device);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The words after "is a" depend on the kind of file, so just the part common to both is
      // compared.
      EXPECT_NE(std::string(e.what()).find(pytext::str_repr(device.string()) + " is a "),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(YamlDump, WritesAsPythonsDefaultDump) {
  struct Row {
    const char* name;
    Value value;
    std::string expected;
  };
  // The keys go in as b, a, c, d and are expected as a, b, c, d, which shows that the writer sorts
  // them.
  Dict nested;
  nested.set("b", Value::list({1, 2}));
  Dict inner;
  inner.set("x", Value());
  nested.set("a", Value(inner));
  nested.set("c", Value::list());
  nested.set("d", Value::dict());
  Dict mixed;  // Python cannot sort these, so their order stays
  mixed.set("b", 1);
  mixed.set(Value(2), 2);
  mixed.set("a", 3);
  // True counts as 1 when keys are sorted, so it lands between -3 and 2.5.
  Dict numbers;
  numbers.set(Value(2.5), "x");
  numbers.set(Value(true), "t");
  numbers.set(Value(-3), "y");
  // A plain scalar at the top level is closed by "...", a quoted one is not. Exponents are written
  // with a dot, as in 1.0e+16, because the reader would take 1e+16 for text. The line break in
  // 'a\nb' becomes an empty line, since a single break inside quotes reads back as a space. In
  // double quotes a folded line ends with a backslash and the next begins with an escaped space,
  // so that the space survives.
  const Row rows[] = {
      {"top-level int", Value(5), "5\n...\n"},
      {"top-level text", Value("a"), "a\n...\n"},
      {"top-level null", Value(), "null\n...\n"},
      {"empty text", Value(""), "''\n"},
      {"lookalike text", Value("yes"), "'yes'\n"},
      {"empty list", Value::list(), "[]\n"},
      {"nested, sorted, sequences not indented", Value(nested),
       "a:\n  x: null\nb:\n- 1\n- 2\nc: []\nd: {}\n"},
      {"list of lists", Value::list({Value::list({1, 2}), Value::list({3})}),
       "- - 1\n  - 2\n- - 3\n"},
      {"mixed keys keep their order", Value(mixed), "b: 1\n2: 2\na: 3\n"},
      {"numeric keys sorted", Value(numbers), "-3: y\ntrue: t\n2.5: x\n"},
      {"floats", Value::list({1e16, -0.0, kNaN, -kInf, 1e-5}),
       "- 1.0e+16\n- -0.0\n- .nan\n- -.inf\n- 1.0e-05\n"},
      {"non-ASCII escapes", Value("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       "\"\\xE9\\u20AC\\U0001F600\"\n"},
      {"line break", Value("a\nb"), "'a\n\n  b'\n"},
      {"empty key", Value(Dict{{"", 1}}), "? ''\n: 1\n"},
      {"long text folds at 80",
       Value("word word word word word word word word word word word word word word word word "
             "word word"),
       "word word word word word word word word word word word word word word word word word\n"
       "  word\n...\n"},
      {"long double-quoted text continues with a backslash",
       Value("\t" + std::string(90, 'x') + " y"),
       "\"\\t" + std::string(90, 'x') + "\\\n  \\ y\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole output is compared, final line breaks included, not just what it would read back
    // as.
    EXPECT_EQ(dump(row.value), row.expected);
  }
}

TEST(YamlDump, RefusesWhatPythonCouldNotHold) {
  struct Row {
    const char* name;
    Value value;
    std::string kind;
    std::string message;
  };
  struct Thing : Object {
    std::string type_name() const override { return "Thing"; }
  };
  // A Dict accepts a list as a key, so the refusal has to come from dump().
  Dict list_key;
  list_key.set(Value::list({1}), 1);
  // The offset counts bytes from 0: in "ab\xff" the bad byte is at offset 2, and the message
  // quotes the text before it.
  const Row rows[] = {
      {"text not UTF-8", Value(std::string("ab\xff")), "UnicodeDecodeError",
       "cannot write text that is not valid UTF-8: byte 0xFF at offset 2 after 'ab'"},
      {"list as key", Value(list_key), "TypeError", "unhashable type: 'list'"},
      {"object", Value::list({Value(std::make_shared<Thing>())}), "TypeError",
       "cannot represent an object: Thing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      dump(row.value);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

// The tests that start Python are under this one suite name, so a test filter can leave them out
// where it is not installed.
class YamlOracle : public test_support::TempDirTest {};

// Python receives the value in tagged form and replies with its own dump and with what it reads
// from that dump. Our dump must equal the first byte for byte, and our reading must equal the
// second.
TEST_F(YamlOracle, DumpIsByteIdenticalAndReadsBack) {
  // The seed is fixed, so a document number in a failure names the same document in the next run.
  Generator gen(20240601);
  std::vector<Value> values;
  std::vector<Value> requests;
  for (int i = 0; i < 1000; ++i) {
    values.push_back(gen.document());
    requests.emplace_back(Dict{{"roundtrip", tagged(values.back())}});
  }
  // The requests go in one batch, because starting an interpreter for each of the 1000 would be
  // slow.
  std::vector<Value> replies = ask_oracle(dir(), requests);
  int failures = 0;
  // Stops after five failures: one mistake in the writer can break a great many documents.
  for (std::size_t i = 0; i < values.size() && failures < 5; ++i) {
    SCOPED_TRACE("document " + std::to_string(i) + ": " + to_json(values[i]));
    const Dict& reply = replies[i].as_dict();
    std::string ours = dump(values[i]);
    const std::string& theirs = reply.at("text").as_text();
    if (ours != theirs) {
      ++failures;
      ADD_FAILURE() << "ours:\n" << ours << "\ntheirs:\n" << theirs;
      // Once the texts differ, reading ours back would just report the same trouble twice.
      continue;
    }
    // Python's reading of its own dump, which sorted the keys.
    std::string expected = to_json(reply.at("value"));
    // The reply is already tagged, so it went through to_json alone, while our value must go
    // through shape(), which tags it first.
    if (shape(load(ours)) != expected) {
      ++failures;
      ADD_FAILURE() << "read back as " << shape(load(ours)) << "\nPython: " << expected;
    }
  }
}

// Both sides must agree on whether a text can be read at all and, if so, on the value.
TEST_F(YamlOracle, LoadAgreesWithSafeLoad) {
  Generator gen(7);
  // The hand-picked texts come first, so a low number in a failure points into kSnippets and a
  // higher one at a generated text.
  std::vector<std::string> texts = kSnippets;
  for (int i = 0; i < 1000; ++i) texts.push_back(gen.yaml_document());
  std::vector<Value> requests;
  // The texts travel as JSON, which turns bytes that are not UTF-8 into U+FFFD. A snippet with
  // such bytes would reach Python changed, so that case belongs in the refusal table above.
  for (const std::string& text : texts) requests.emplace_back(Dict{{"load", text}});

  std::vector<Value> replies = ask_oracle(dir(), requests);
  int failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 8; ++i) {
    SCOPED_TRACE("text " + std::to_string(i) + ": " + pytext::str_repr(texts[i]));
    const Dict& reply = replies[i].as_dict();
    // This is null when Python read the text. The reply's "value" is looked up just in that case.
    const Value* error = reply.find("error");
    try {
      Value ours = load(texts[i]);
      // We read the text and Python did not, which counts as a failure whatever the value is.
      if (error) {
        ++failures;
        ADD_FAILURE() << "we read " << shape(ours) << "; Python refused: " << error->as_text();
      } else if (shape(ours) != to_json(reply.at("value"))) {
        ++failures;
        ADD_FAILURE() << "ours:   " << shape(ours) << "\ntheirs: " << to_json(reply.at("value"));
      }
    } catch (const ValueError& e) {
      // When both refuse, the test is satisfied and the messages are not compared, since their
      // wording may differ.
      if (!error) {
        ++failures;
        ADD_FAILURE() << "we refused (" << e.what() << "); Python read "
                      << to_json(reply.at("value"));
      }
    }
  }
}

}  // namespace
}  // namespace tolvar::yaml

namespace tolvar::yaml {
namespace {

// The text is about five hundred bytes long, yet each level is ten times the one before: a0 has 10
// values, a1 100, and a8 10^9. The limit of 5000000 is passed well before the end, as a6 alone
// would hold 10^7.
TEST(YamlLoad, AliasExpansionIsBounded) {
  // Nine levels of ten aliases each: 10^9 values once expanded.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Each list names the anchor of the level before it ten times, so the size grows through
    // aliases and not through the text.
    for (int k = 0; k < 10; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
  }
  try {
    // Should the limit fail to work, this call would try to build the whole tree and could use up
    // the memory before FAIL() is reached.
    load(doc, "bomb.yaml");
    FAIL() << "expanded";
  } catch (const ValueError& e) {
    // The source name and the limit are checked separately, which leaves the line and column
    // between them open.
    EXPECT_NE(std::string(e.what()).find("bomb.yaml:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("expands to more than 5000000 values"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace tolvar::yaml
