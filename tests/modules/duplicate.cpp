// Two classes registered under one name.

#include "tolvar/module.hpp"

namespace tolvar_test {

struct Hamster : tolvar::runvex::Component {
  using Component::Component;
};
struct Gerbil : tolvar::runvex::Component {
  using Component::Component;
};

}  // namespace tolvar_test

TOLVAR_MODULE("tolvar_test.modules.duplicate") {
  m.add_class<tolvar_test::Hamster>("Pet");
  m.add_class<tolvar_test::Gerbil>("Pet");
}
