/*
 * Pins values, dicts, JSON, Namespace and argument binding to what Python does with the same data:
 * truth, text forms, equality, key order and error texts. Most tests walk a table of rows, where
 * SCOPED_TRACE puts the row's name into a failure and the EXPECT checks let the later rows run.
 * Where an error is due, the statement after the call reports a failure and the catch clause takes
 * the one expected type. The tests share no state, so their order does not matter.
 */
#include "tolvar/value.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tolvar/errors.hpp"

namespace tolvar {
namespace {

// Truth goes by length for text and containers, not by what they hold: a list whose one member is
// None is still true.
TEST(Value, TruthFollowsPython) {
  struct Row {
    const char* name;
    Value value;
    bool truth;
  } rows[] = {
      {"None", Value(), false},           {"False", Value(false), false},
      {"True", Value(true), true},        {"zero", Value(0), false},
      {"one", Value(1), true},            {"0.0", Value(0.0), false},
      {"0.5", Value(0.5), true},          {"empty text", Value(""), false},
      {"text", Value("x"), true},         {"empty list", Value::list(), false},
      {"list", Value::list({Value()}), true}, {"empty dict", Value::dict(), false},
      {"dict", Value(Dict{{"a", 1}}), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value.truthy(), row.truth);
  }
}

// The two forms part ways for top-level text alone. Inside a list or dict the members are written
// by repr, so 'x' keeps its quotes even in str. Floats take the shortest digits that read back as
// the same number, with an exponent from 1e16 up and below 0.0001. Repr prefers single quotes,
// takes double ones when the text holds a single quote and no double one, and escapes the single
// quote when it holds both.
TEST(Value, TextFormsFollowPython) {
  struct Row {
    const char* name;
    Value value;
    const char* str;
    const char* repr;
  } rows[] = {
      {"None", Value(), "None", "None"},
      {"True", Value(true), "True", "True"},
      {"int", Value(-12), "-12", "-12"},
      {"float integral", Value(1.0), "1.0", "1.0"},
      {"float", Value(9.1), "9.1", "9.1"},
      {"float big", Value(1e16), "1e+16", "1e+16"},
      {"float 15 digits", Value(123456789012345.0), "123456789012345.0", "123456789012345.0"},
      {"float small", Value(0.0001), "0.0001", "0.0001"},
      {"float smaller", Value(0.00001), "1e-05", "1e-05"},
      {"float third", Value(1.0 / 3), "0.3333333333333333", "0.3333333333333333"},
      {"text", Value("a'b"), "a'b", "\"a'b\""},
      {"text both quotes", Value("a'\"b"), "a'\"b", "'a\\'\"b'"},
      {"text newline", Value("a\nb"), "a\nb", "'a\\nb'"},
      {"list", Value::list({1, "x", Value()}), "[1, 'x', None]", "[1, 'x', None]"},
      {"dict", Value(Dict{{"a", 1}, {"b", Value::list()}}), "{'a': 1, 'b': []}",
       "{'a': 1, 'b': []}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value.str(), row.str);
    EXPECT_EQ(row.value.repr(), row.repr);
  }
}

// Numbers compare by value across kinds, so 1, 1.0 and True are equal, while the text "1" is not
// the number and None is not False. Dicts ignore the order of their entries; lists do not.
TEST(Value, EqualityFollowsPython) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_FALSE(Value("1") == Value(1));
  EXPECT_FALSE(Value() == Value(false));
  EXPECT_EQ(Value(Dict{{"a", 1}, {"b", 2}}), Value(Dict{{"b", 2}, {"a", 1}}));
  EXPECT_FALSE(Value::list({1, 2}) == Value::list({2, 1}));
}

// After the three calls the entries are b=3, a=2: setting b again changes its value and leaves it
// first. Erasing b then moves a to position 0.
TEST(Value, DictKeepsInsertionOrderAndPlaceOnReassign) {
  Dict d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("b", 3);
  // A wrong size ends the test here, before entries are read by position.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.key_at(0).as_text(), "b");
  EXPECT_EQ(d.value_at(0).as_int(), 3);
  EXPECT_TRUE(d.erase("b"));
  EXPECT_EQ(d.key_at(0).as_text(), "a");
  try {
    (void)d.at("zz");
    FAIL();
  } catch (const KeyError& e) {
    // The text is the repr of the key, quotes included, as Python's KeyError shows it.
    EXPECT_EQ(e.text(), "'zz'");
  }
}

// An indent of -1 keeps one line, and true as third argument sorts the keys, which puts a before
// b. The compact form drops the spaces after commas and colons.
TEST(Value, JsonInPythonForm) {
  Value v(Dict{{"b", 1.5}, {"a", Value::list({true, Value(), "é"})}});
  EXPECT_EQ(to_json(v), "{\"b\": 1.5, \"a\": [true, null, \"\\u00e9\"]}");
  EXPECT_EQ(to_json(v, -1, true), "{\"a\": [true, null, \"\\u00e9\"], \"b\": 1.5}");
  EXPECT_EQ(to_json(Value::list({1}), 2), "[\n  1\n]");
  EXPECT_EQ(to_json_compact(v), "{\"b\":1.5,\"a\":[true,null,\"\\u00e9\"]}");
  Value back = from_json(to_json(v));
  EXPECT_EQ(back, v);
  // Dict equality ignores order, so the first key is checked by itself to show that parsing keeps
  // the order of the text.
  EXPECT_EQ(back.as_dict().key_at(0).as_text(), "b");
}

// JSON has no way to carry bytes: each byte that is not UTF-8 becomes one
// U+FFFD, and a form UTF-8 forbids is never read as the character it hides.
TEST(Value, JsonWritesBytesThatAreNotUtf8AsReplacements) {
  // The raw strings hold the six characters of an escape, not the character itself. In the last
  // row U+1F600 lies past U+FFFF and becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose
  // upper ten bits give D83D and lower ten DE00.
  struct Row {
    const char* name;
    std::string text;
    const char* json;
  } rows[] = {
      {"stray byte", "a\xff", R"("a\ufffd")"},
      {"truncated at the end", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong NUL", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"five-byte lead", "\xf8\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"valid text around", "\xc3\xa9\xff\xf0\x9f\x98\x80",
       R"("\u00e9\ufffd\ud83d\ude00")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_json(Value(row.text)), row.json);
  }
}

// Written piece by piece: containers by hand, members through value(); the
// text is what to_json writes for the whole value, in every form.
TEST(Value, JsonWriterWritesWhatToJsonWrites) {
  const Value nested(Dict{{"x", Value::list({1, Dict{{"y", Value()}}})},
                          {"empty", Dict()},
                          {"none", List()}});
  const Value whole(Dict{{"a", 1.5},
                         {"kids", Value::list({nested, Dict(), List{"é"}})},
                         {"tail", Value::list({})}});
  // These calls must follow whole entry by entry, or the texts differ for a reason that has
  // nothing to do with the writer. nested goes through value() while two containers are open, so
  // its lines have to be indented from that depth. A container ended right after it begins must
  // come out as to_json writes an empty one.
  auto by_hand = [&](std::string& out, int indent, bool compact) {
    JsonWriter w(out, indent, compact);
    w.begin_object();
    w.key("a");
    w.value(1.5);
    w.key("kids");
    w.begin_array();
    w.value(nested);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.value("é");
    w.end_array();
    w.end_array();
    w.key("tail");
    w.begin_array();
    w.end_array();
    w.end_object();
  };
  struct Row {
    const char* name;
    int indent;
    bool compact;
    std::string expected;
  };
  // The expected texts come from to_json, so this checks that the two agree; the exact text is
  // pinned in JsonInPythonForm.
  const Row rows[] = {
      {"one line", -1, false, to_json(whole)},
      {"indented", 2, false, to_json(whole, 2)},
      {"compact", -1, true, to_json_compact(whole)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    by_hand(out, row.indent, row.compact);
    EXPECT_EQ(out, row.expected);
  }
}

// The text stops where a value is due. The second argument names the source in the message, and
// the byte offset is left open.
TEST(Value, BadJsonNamesTheSource) {
  try {
    from_json("{\"a\": ", "meta.json");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("meta.json: invalid JSON at byte"), std::string::npos);
  }
}

// The handle Python and templates get for the runtime and its job: the
// object stays the caller's, and dropping every copy leaves it alone.
TEST(Value, BorrowSharesTheObjectWithoutOwningIt) {
  struct Probe final : Object {
    std::string type_name() const override { return "Probe"; }
  };
  auto owner = std::make_shared<Probe>();
  Value borrowed = Value::borrow(*owner);
  Value copy = borrowed;
  ASSERT_TRUE(copy.is_object());
  EXPECT_EQ(copy.as_object().get(), owner.get());
  EXPECT_EQ(copy.type_name(), "Probe");
  // A pointer that is not null but has a use count of 0 owns nothing. Copies of the borrowed value
  // therefore cannot keep the object alive, and the owner must outlive them.
  EXPECT_EQ(copy.as_object().use_count(), 0);
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_TRUE(Value::borrow(nullptr).is_null());
}

// A name set to None exists, so get returns null for it and does not raise.
TEST(Namespace, MissingDestinationRaisesAttributeError) {
  Namespace ns;
  ns.set("clean_files", Value());
  EXPECT_TRUE(ns.get("clean_files").is_null());
  try {
    ns.get("ledgex");
    FAIL();
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'Namespace' object has no attribute 'ledgex'");
  }
  // With false as second argument the missing name yields false and no error.
  EXPECT_EQ(ns.get("ledgex", false).as_bool(), false);
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

TEST(Value, LargeDictLooksUpByIndexAndKeepsOrder) {
  Dict d;
  for (int i = 0; i < 1000; ++i) d.set("k" + std::to_string(i), i);
  d.set(Value(5), "five");
  // 5 and 5.0 are equal keys, so both calls must reach the same entry: 1000 text keys plus one
  // make 1001.
  d.set(Value(5.0), "float five replaces int five");
  EXPECT_EQ(d.size(), 1001u);
  EXPECT_EQ(d.at("k999").as_int(), 999);
  EXPECT_EQ(d.at(Value(5)).as_text(), "float five replaces int five");
  // Erasing the first entry shifts the later ones by a position, and a lookup of k500 must still
  // find its own value, not a neighbour's.
  EXPECT_TRUE(d.erase("k0"));
  EXPECT_FALSE(d.contains("k0"));
  EXPECT_EQ(d.key_at(0).as_text(), "k1");
  EXPECT_EQ(d.at("k500").as_int(), 500);
  // A change to the copy must not show in the dict it was made from.
  Dict copy = d;
  copy.set("k1", -1);
  EXPECT_EQ(copy.at("k1").as_int(), -1);
  EXPECT_EQ(d.at("k1").as_int(), 1);
}

// Both key forms erase the same way, below and above the size that builds
// the index: what follows the erased entry moves up and is still found.
TEST(Value, DictEraseByTextOrValueKey) {
  for (int size : {3, 40}) {
    SCOPED_TRACE(size);
    Dict d;
    for (int i = 0; i < size; ++i) d.set("k" + std::to_string(i), i);
    d.set(Value(7), "seven");
    EXPECT_FALSE(d.erase("absent"));
    EXPECT_FALSE(d.erase(Value(8)));
    EXPECT_TRUE(d.erase(Value(7)));
    EXPECT_FALSE(d.contains(Value(7)));
    EXPECT_TRUE(d.erase("k1"));
    // The text form has already removed k1, and a Value holding the same text is the same key, so
    // nothing is left to erase.
    EXPECT_FALSE(d.erase(Value("k1")));
    EXPECT_TRUE(d.erase(Value("k0")));
    // Of size + 1 entries three are gone. For size 3 that leaves k2 alone, which is then both the
    // first entry and the last key the loop made.
    ASSERT_EQ(d.size(), static_cast<std::size_t>(size - 2));
    EXPECT_EQ(d.key_at(0).as_text(), "k2");
    EXPECT_EQ(d.at("k" + std::to_string(size - 1)).as_int(), size - 1);
  }
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// Calls from job files bind as Python binds them, with Python's texts.
TEST(Value, ArgumentsBindAsPythonBindsThem) {
  // A parameter with just a name is required; one with a second member is optional and takes that
  // member as its default.
  const std::vector<Parameter> run = {{"testscript"}, {"taskid", Value()}};
  Dict rest;
  // The results come in parameter order. The keyword device matches no parameter and goes into
  // rest.
  std::vector<Value> bound = bind_arguments("run", {Value("s.sh")}, Dict{{"device", "R1"}}, run, &rest);
  EXPECT_EQ(bound[0].as_text(), "s.sh");
  EXPECT_TRUE(bound[1].is_null());
  EXPECT_EQ(rest.at("device").as_text(), "R1");
  // Keywords bind by name, not by place: taskid is given first and still ends at index 1.
  bound = bind_arguments("run", {}, Dict{{"taskid", "x"}, {"testscript", "s.sh"}}, run, &rest);
  EXPECT_EQ(bound[1].as_text(), "x");

  struct Row {
    const char* function;
    std::vector<Parameter> parameters;
    List args;
    Dict kwargs;
    const char* error;
  };
  const Row rows[] = {
      {"run", run, {}, {}, "run() missing 1 required positional argument: 'testscript'"},
      {"run", run, {1, 2, 3}, {}, "run() takes from 1 to 2 positional arguments but 3 were given"},
      {"run", run, {1}, Dict{{"testscript", 2}}, "run() got multiple values for argument 'testscript'"},
      {"wait", {{"timeout", Value()}}, {}, Dict{{"x", 1}}, "wait() got an unexpected keyword argument 'x'"},
      {"wait", {{"timeout", Value()}}, {1, 2}, {}, "wait() takes from 0 to 1 positional arguments but 2 were given"},
      {"f", {{"a"}, {"b"}, {"c"}}, {}, {}, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {"f", {{"a"}, {"b"}, {"c"}}, {1}, {}, "f() missing 2 required positional arguments: 'b' and 'c'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    try {
      // No dict for leftover keywords is passed here, so an unknown keyword is an error.
      bind_arguments(row.function, row.args, row.kwargs, row.parameters);
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

}  // namespace
}  // namespace tolvar
