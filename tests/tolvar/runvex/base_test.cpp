// The base of every component: the name it shows.

#include "tolvar/runvex/base.hpp"

#include <gtest/gtest.h>

#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace lab::inner {
// Built outside the class registry, in a namespace of its own.
class Probe : public Component {
 public:
  using Component::Component;
};
}  // namespace lab::inner

namespace {

// As Python shows an object: the registered class name, else the C++
// class's own name without the scopes that enclose it.
TEST(Component, ShowsItsRegisteredNameElseItsOwnClassName) {
  Runtime runtime;
  lab::inner::Probe probe(runtime);
  EXPECT_EQ(&probe.runtime(), &runtime);
  EXPECT_EQ(probe.class_name(), "");
  EXPECT_EQ(probe.class_spec(), nullptr);
  EXPECT_EQ(probe.type_name(), "Probe");
  EXPECT_EQ(probe.repr(), "<Probe object>");
  probe.set_class_name("LinkProbe");
  EXPECT_EQ(probe.type_name(), "LinkProbe");
  EXPECT_EQ(probe.repr(), "<LinkProbe object>");
  EXPECT_EQ(probe.str(), "<LinkProbe object>");
}

}  // namespace
}  // namespace tolvar::runvex
