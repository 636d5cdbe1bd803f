// Imports tolvar_test.modules.animals through the link and derives from its
// class: pre_job and pre_task are inherited, post_job is hidden by its own.

#include "animals.hpp"
#include "tolvar/module.hpp"

namespace tolvar_test {
namespace {

class Dog : public Animal {
 public:
  using Animal::Animal;
  void post_job(Job& job) { record("Dog.post_job(" + job.id + ")"); }
  bool post_task(Task& task) noexcept {
    record("Dog.post_task(" + task.id + ")");
    return true;
  }
};

}  // namespace
}  // namespace tolvar_test

TOLVAR_MODULE("tolvar_test.modules.dogs") {
  m.add_class<tolvar_test::Dog>("Dog");
}
