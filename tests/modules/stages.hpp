#pragma once
// The stage objects the test modules' hooks receive: the test builds them
// and passes them through the registry's type-erased hooks.

#include <string>

#include "tolvar/runvex/base.hpp"

namespace tolvar_test {

struct Job : tolvar::runvex::StageObject {
  explicit Job(std::string id) : id(std::move(id)) {}
  std::string type_name() const override { return "Job"; }
  std::string id;
};

struct Task : tolvar::runvex::StageObject {
  explicit Task(std::string id) : id(std::move(id)) {}
  std::string type_name() const override { return "Task"; }
  std::string id;
};

}  // namespace tolvar_test
