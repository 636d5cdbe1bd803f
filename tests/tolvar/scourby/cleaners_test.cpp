/*
 * Exercises the process-wide registry that maps a cleaner class name to the factory that builds
 * it: lookup, sorted listing, building through make, and the exact text of the errors for names it
 * refuses.
 */
#include "tolvar/scourby/cleaners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/errors.hpp"

namespace tolvar::scourby::cleaners {
namespace {

using test_support::expect_error;

class Fixed : public Cleaner {
 public:
  Outcome clean(const CleanRequest&) override { return Outcome::cleaned; }
};

// Never registered: each registration here is refused.
Factory fixed() {
  return [](const std::string&, const Dict&) { return std::make_unique<Fixed>(); };
}

// The registry lives as long as the process: these tests add no class, so
// others see the same names.
TEST(CleanerRegistry, TheBuiltInClassesAreThereAndNamesAreSorted) {
  EXPECT_TRUE(is_registered("command"));
  EXPECT_TRUE(is_registered("noop"));
  // Lookup is case-sensitive, so "Command" does not find the built-in "command".
  EXPECT_FALSE(is_registered("Command"));
  std::vector<std::string> names = registered_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "noop"), names.end());
  EXPECT_NE(make("noop", "cleaner 1 (noop)", Dict()), nullptr);
}

TEST(CleanerRegistry, BadRegistrationsAndUnknownClassesAreNamed) {
  expect_error([] { register_cleaner("", fixed()); }, "ValueError",
               "a cleaner class needs a name");
  expect_error([] { register_cleaner("no-factory", nullptr); }, "ValueError",
               "cleaner class 'no-factory' needs a factory");
  expect_error([] { register_cleaner("noop", fixed()); }, "ValueError",
               "cleaner class 'noop' is already registered");
  // A refused registration must leave no entry, or the name would also turn up in the list built
  // next.
  EXPECT_FALSE(is_registered("no-factory"));
  // The known names are taken from the registry rather than written out, so the expected text
  // still holds when another test in the same process has registered a class.
  std::string known;
  for (const std::string& name : registered_names()) known += (known.empty() ? "" : ", ") + name;
  expect_error([] { make("flash", "cleaner 2 (flash)", Dict()); }, "ValueError",
               "cleaner 2 (flash): unknown cleaner class 'flash' (known: " + known + ")");
}

}  // namespace
}  // namespace tolvar::scourby::cleaners
