/*
 * Exercises two containers: one whose keys keep an order that callers can rearrange, and one that
 * exposes nested mappings through attribute access. Both are also used as objects held in a Value,
 * where item access, printing and truth follow Python's conventions. The table-driven tests build
 * a new container for each row, so a row can't be affected by what an earlier one changed. Because
 * equality of mappings ignores order, the order is checked separately through keys or key_at.
 */
#include "tolvar/datastructures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tolvar/errors.hpp"

namespace tolvar::datastructures {
namespace {

using Keys = std::vector<std::string>;

// Returns a new dictionary each time, so callers may change it freely.
OrderableDict abcd() { return {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}; }

TEST(OrderableDict, KeepsInsertionOrderAndPlaceOnReassign) {
  OrderableDict d;
  d.set("b", 1);
  d.set("a", 2);
  d.set("c", 3);
  // Assigning to a present key keeps its place: the order stays b, a, c and does not become a, c,
  // b.
  d.set("b", 10);
  EXPECT_EQ(d.keys(), (Keys{"b", "a", "c"}));
  EXPECT_EQ(d.at("b"), Value(10));
  // at returns a reference, so assigning through it changes the stored value.
  d.at("a") = Value("two");
  d.erase("b");
  EXPECT_EQ(d.pop("c"), Value(3));
  EXPECT_EQ(d.keys(), (Keys{"a"}));
  EXPECT_EQ(d.get("a"), Value("two"));
  EXPECT_TRUE(d.get("gone").is_null());
  EXPECT_EQ(d.get("gone", 5), Value(5));
  // A key holding null is still a key and must turn up in the iteration below.
  d.set("z", nullptr);
  Keys seen;
  for (const auto& [key, value] : d) seen.push_back(key);
  EXPECT_EQ(seen, (Keys{"a", "z"}));
}

// The rows cover moves in both directions, moves that change nothing, and both ends. In a, b, c,
// d, moving a before d first leaves b, c, d and then gives b, c, a, d, so an index of d taken
// before the removal would be one too high. Inserting a key that is already present moves it
// instead of adding a second entry.
TEST(OrderableDict, Reordering) {
  struct Row {
    const char* name;
    std::function<void(OrderableDict&)> change;
    Keys keys;
  } rows[] = {
      {"to end", [](auto& d) { d.move_to_end("b"); }, {"a", "c", "d", "b"}},
      {"last to end",
       [](auto& d) { d.move_to_end("d"); },
       {"a", "b", "c", "d"}},
      {"to front", [](auto& d) { d.move_to_front("c"); }, {"c", "a", "b", "d"}},
      {"first to front",
       [](auto& d) { d.move_to_front("a"); },
       {"a", "b", "c", "d"}},
      {"before, forward",
       [](auto& d) { d.move_before("a", "d"); },
       {"b", "c", "a", "d"}},
      {"before, backward",
       [](auto& d) { d.move_before("d", "b"); },
       {"a", "d", "b", "c"}},
      {"before its successor",
       [](auto& d) { d.move_before("b", "c"); },
       {"a", "b", "c", "d"}},
      {"before the first",
       [](auto& d) { d.move_before("c", "a"); },
       {"c", "a", "b", "d"}},
      {"after, forward",
       [](auto& d) { d.move_after("a", "c"); },
       {"b", "c", "a", "d"}},
      {"after, backward",
       [](auto& d) { d.move_after("d", "a"); },
       {"a", "d", "b", "c"}},
      {"after the last",
       [](auto& d) { d.move_after("b", "d"); },
       {"a", "c", "d", "b"}},
      {"after its predecessor",
       [](auto& d) { d.move_after("c", "b"); },
       {"a", "b", "c", "d"}},
      {"relative to itself",
       [](auto& d) { d.move_after("b", "b"); },
       {"a", "b", "c", "d"}},
      {"insert before",
       [](auto& d) { d.insert_before("c", "x", 9); },
       {"a", "b", "x", "c", "d"}},
      {"insert before the first",
       [](auto& d) { d.insert_before("a", "x", 9); },
       {"x", "a", "b", "c", "d"}},
      {"insert after",
       [](auto& d) { d.insert_after("b", "x", 9); },
       {"a", "b", "x", "c", "d"}},
      {"insert after the last",
       [](auto& d) { d.insert_after("d", "x", 9); },
       {"a", "b", "c", "d", "x"}},
      {"insert moves a present key",
       [](auto& d) { d.insert_after("c", "a", 9); },
       {"b", "c", "a", "d"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OrderableDict d = abcd();
    row.change(d);
    EXPECT_EQ(d.keys(), row.keys);
    // A move must leave four entries and inserting the new key x must give five, so a lost or
    // doubled entry shows up here.
    EXPECT_EQ(d.size(), row.keys.size());
  }
  OrderableDict d = abcd();
  // The table compares only keys, so this checks that inserting a present key also replaces its
  // value, here 1 by 9.
  d.insert_after("c", "a", 9);
  EXPECT_EQ(d.at("a"), Value(9));
}

// A move involves two keys, and both must be known to exist before anything is taken out.
// Otherwise moving a before the absent zz would lose a. When both are missing, the error names the
// key to be moved.
TEST(OrderableDict, MissingKeysNameTheKeyAndChangeNothing) {
  struct Row {
    const char* name;
    std::function<void(OrderableDict&)> call;
    const char* key;
  } rows[] = {
      {"at", [](auto& d) { (void)d.at("nope"); }, "nope"},
      {"erase", [](auto& d) { d.erase("nope"); }, "nope"},
      {"pop", [](auto& d) { d.pop("nope"); }, "nope"},
      {"move_to_end", [](auto& d) { d.move_to_end("nope"); }, "nope"},
      {"move_to_front", [](auto& d) { d.move_to_front("nope"); }, "nope"},
      {"move_before, missing key", [](auto& d) { d.move_before("nope", "a"); },
       "nope"},
      {"move_before, missing other", [](auto& d) { d.move_before("a", "zz"); },
       "zz"},
      {"both missing names the moved key",
       [](auto& d) { d.move_after("nope", "zz"); }, "nope"},
      {"insert_before", [](auto& d) { d.insert_before("zz", "x", 1); }, "zz"},
      {"insert_after", [](auto& d) { d.insert_after("zz", "x", 1); }, "zz"},
      {"getitem", [](auto& d) { d.getitem(Value("nope")); }, "nope"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OrderableDict d = abcd();
    try {
      row.call(d);
      ADD_FAILURE() << "no error";
    } catch (const KeyError& e) {
      // key() gives the bare key, while text() gives it in quotes, as Python prints a KeyError.
      EXPECT_EQ(e.key(), row.key);
      EXPECT_EQ(e.text(), "'" + std::string(row.key) + "'");
    }
    EXPECT_EQ(d.keys(), (Keys{"a", "b", "c", "d"}));
  }
}

TEST(OrderableDict, WorksAsAnObjectInsideValues) {
  auto sections = std::make_shared<OrderableDict>(abcd());
  Value value(sections);
  EXPECT_EQ(value.getitem(Value("c")), Value(3));
  // An integer is a legal thing to ask for but matches no key, so the result is a KeyError, not a
  // type error.
  EXPECT_THROW(value.getitem(Value(1)), KeyError);
  EXPECT_EQ(value.str(), "OrderableDict({'a': 1, 'b': 2, 'c': 3, 'd': 4})");
  EXPECT_TRUE(value.truthy());
  // An empty dictionary counts as false, as in Python.
  EXPECT_FALSE(Value(std::make_shared<OrderableDict>()).truthy());
  sections->move_to_front("d");
  Value plain = sections->to_value();
  ASSERT_TRUE(plain.is_dict());
  // The comparison after this one lists a first and still holds, so only this line proves that the
  // move of d reached the plain copy.
  EXPECT_EQ(plain.as_dict().key_at(0), Value("d"));
  EXPECT_EQ(plain, Value(Dict{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}));
}

// Holds the three cases that matter below: a nested mapping, a plain scalar, and a mapping that
// sits inside a list.
Value runtime_tree() {
  return Value(Dict{{"x", Dict{{"y", "deep"}, {"n", 1}}},
                    {"flag", true},
                    {"items", Value::list({Dict{{"k", 1}}})}});
}

TEST(NestedAttrDict, AttributesWalkNestedMappings) {
  auto tree = std::make_shared<NestedAttrDict>(runtime_tree());
  Value root(tree);
  Value x = root.getattr("x");
  ASSERT_TRUE(x.is_object());
  // The nested mapping comes back as an object of the same type, which is what lets attribute
  // access continue to the next level.
  EXPECT_EQ(x.as_object()->type_name(), "NestedAttrDict");
  EXPECT_EQ(x.getattr("y"), Value("deep"));
  EXPECT_EQ(root.getitem(Value("x")).getitem(Value("n")), Value(1));
  EXPECT_EQ(root.getattr("flag"), Value(true));
  // Mappings inside lists stay plain.
  EXPECT_TRUE(root.getattr("items").as_list().front().is_dict());
  EXPECT_EQ(tree->keys(), (Keys{"x", "flag", "items"}));
  // Only the outermost level prints its type name; nested ones appear as plain dictionaries.
  EXPECT_EQ(root.str(),
            "NestedAttrDict({'x': {'y': 'deep', 'n': 1}, 'flag': True, "
            "'items': [{'k': 1}]})");
}

// The same absence is reported in two ways: attribute access throws AttributeError, item access
// throws KeyError.
TEST(NestedAttrDict, MissingKeysNameTheKey) {
  NestedAttrDict tree(runtime_tree());
  Value x = tree.getattr("x");
  try {
    x.getattr("zz");
    ADD_FAILURE() << "no error";
  } catch (const AttributeError& e) {
    EXPECT_STREQ(e.what(), "'NestedAttrDict' object has no attribute 'zz'");
  }
  try {
    tree.getitem(Value("nope"));
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.text(), "'nope'");
  }
  try {
    // The constructor refuses a list with an error that names update().
    NestedAttrDict bad(Value::list({1}));
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "NestedAttrDict.update() needs a mapping, not list");
  }
}

// Two mappings under the same key merge entry by entry, at depth too; in the other pairings tested
// the new value replaces the old. Merging {c: 20, d: 30} into {b: 1, c: 2} keeps b at 1, changes c
// to 20 and adds d. A null is a value like others here and does not delete the key.
TEST(NestedAttrDict, UpdateMergesNestedMappings) {
  struct Row {
    const char* name;
    Value update;
    Value expected;
  } rows[] = {
      {"new key", Value(Dict{{"z", 0}}),
       Value(Dict{{"a", Dict{{"b", 1}, {"c", 2}}}, {"s", "t"}, {"z", 0}})},
      {"nested mappings merge", Value(Dict{{"a", Dict{{"c", 20}, {"d", 30}}}}),
       Value(Dict{{"a", Dict{{"b", 1}, {"c", 20}, {"d", 30}}}, {"s", "t"}})},
      {"scalar replaces a mapping", Value(Dict{{"a", 5}}),
       Value(Dict{{"a", 5}, {"s", "t"}})},
      {"mapping replaces a scalar", Value(Dict{{"s", Dict{{"u", 1}}}}),
       Value(Dict{{"a", Dict{{"b", 1}, {"c", 2}}}, {"s", Dict{{"u", 1}}}})},
      {"null replaces", Value(Dict{{"a", Dict{{"b", nullptr}}}}),
       Value(Dict{{"a", Dict{{"b", nullptr}, {"c", 2}}}, {"s", "t"}})},
      {"from another NestedAttrDict",
       Value(std::make_shared<NestedAttrDict>(
           Value(Dict{{"a", Dict{{"e", 3}}}}))),
       Value(Dict{{"a", Dict{{"b", 1}, {"c", 2}, {"e", 3}}}, {"s", "t"}})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NestedAttrDict tree(
        Value(Dict{{"a", Dict{{"b", 1}, {"c", 2}}}, {"s", "t"}}));
    tree.update(row.update);
    EXPECT_EQ(tree.to_value(), row.expected);
    // Equality says nothing about order, so this checks that a stays first even when its value was
    // replaced.
    EXPECT_EQ(tree.to_value().as_dict().key_at(0), Value("a"));
  }
}

TEST(NestedAttrDict, NestedOnesAreSharedButCopiesAreDeep) {
  NestedAttrDict tree(runtime_tree());
  Value x = tree.getattr("x");
  // What a reader holds sees later merges, as in Python.
  tree.update(Value(Dict{{"x", Dict{{"added", 1}}}}));
  // x was fetched before the merge, so update must change the nested object in place; putting a
  // new one in the tree would leave x stale.
  EXPECT_EQ(x.getattr("added"), Value(1));
  x.as_object()->setattr("via_reader", 2);
  // Sharing works the other way too: a write through x shows up in the tree.
  EXPECT_EQ(tree.to_value().getitem(Value("x")).getitem(Value("via_reader")),
            Value(2));

  // Copying must clone the nested objects, since copying only their pointers would make only_copy
  // appear in the original as well. The clone does include what was written through x earlier.
  NestedAttrDict copy = tree;
  copy.getattr("x").as_object()->setattr("only_copy", 3);
  EXPECT_EQ(copy.getattr("x").getattr("via_reader"), Value(2));
  EXPECT_THROW(tree.getattr("x").getattr("only_copy"), AttributeError);

  // A plain mapping passed to set must be converted on the way in, or attribute access on m could
  // not go on to k.
  tree.set("m", Value(Dict{{"k", "v"}}));
  EXPECT_EQ(tree.getattr("m").getattr("k"), Value("v"));
}

}  // namespace
}  // namespace tolvar::datastructures
