// Built outside lib/, so only TOLVAR_PATH finds it.

#include "tolvar/module.hpp"

namespace tolvar_test {
namespace {

class Bird : public tolvar::runvex::Component {
 public:
  using Component::Component;
};

}  // namespace
}  // namespace tolvar_test

TOLVAR_MODULE("tolvar_test.elsewhere.birds") {
  m.add_class<tolvar_test::Bird>("Bird");
}
