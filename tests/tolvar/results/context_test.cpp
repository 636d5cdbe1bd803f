/*
 * Checks that a testable id behaves as a plain value made of a text and an optional parent. The
 * full form joins the texts from the root down with dots, while equality compares the chain link
 * by link. An empty text is refused at construction, with or without a parent.
 */
#include "tolvar/results/context.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tolvar/errors.hpp"

namespace tolvar::results {
namespace {

TEST(TestableId, TextFormJoinsTheParentChain) {
  TestableId task("Task-1");
  TestableId section("common_setup", task);
  TestableId step("connect", section);
  struct Row {
    const char* name;
    const TestableId& id;
    const char* text;
    const char* str;
    bool has_parent;
  } rows[] = {
      {"root", task, "Task-1", "Task-1", false},
      {"child", section, "common_setup", "Task-1.common_setup", true},
      {"grandchild", step, "connect", "Task-1.common_setup.connect", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.id.text(), row.text);
    EXPECT_EQ(row.id.str(), row.str);
    EXPECT_EQ(row.id.has_parent(), row.has_parent);
    // parent() is an optional, empty for a root, so it may be dereferenced only where has_parent()
    // is true.
    EXPECT_EQ(row.id.parent().has_value(), row.has_parent);
  }
  EXPECT_EQ(*step.parent(), section);
  EXPECT_EQ(*step.parent()->parent(), task);
}

TEST(TestableId, EqualityComparesTextAndParents) {
  TestableId a("a");
  struct Row {
    const char* name;
    TestableId left;
    TestableId right;
    bool equal;
  } rows[] = {
      {"same text", TestableId("x"), TestableId("x"), true},
      {"same chain", TestableId("b", a), TestableId("b", TestableId("a")),
       true},
      {"other text", TestableId("x"), TestableId("y"), false},
      {"parent against none", TestableId("b", a), TestableId("b"), false},
      {"other parent", TestableId("b", a), TestableId("b", TestableId("c")),
       false},
      {"dotted text is not a chain", TestableId("a.b"), TestableId("b", a),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.left == row.right, row.equal);
    // Checked both ways round, so that a parent present on only one side counts whichever side it
    // is on.
    EXPECT_EQ(row.right == row.left, row.equal);
  }
}

TEST(TestableId, CopiesAreIndependentValues) {
  TestableId id("s", TestableId("Task-2"));
  TestableId copy = id;
  // Assignment replaces the parent along with the text: the copy reads "other", not
  // "Task-2.other".
  copy = TestableId("other");
  EXPECT_EQ(id.str(), "Task-2.s");
  EXPECT_EQ(copy.str(), "other");
}

TEST(TestableId, EmptyTextIsRejected) {
  struct Row {
    const char* name;
    // The constructor throws, so each id is built inside a function that the loop calls within its
    // try block. Built in the table itself, the exception would end the test before any row ran.
    std::function<void()> make;
    const char* message;
  } rows[] = {
      {"without parent", [] { TestableId(""); },
       "a testable id must not be empty"},
      {"under a parent", [] { TestableId("", TestableId("Task-1")); },
       "a testable id under 'Task-1' must not be empty"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.make();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

}  // namespace
}  // namespace tolvar::results
