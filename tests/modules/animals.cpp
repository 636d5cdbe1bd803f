/*
 * Gives test modules a component whose hooks leave a trace. Each instance keeps its own list of
 * hook calls, which getattr hands out as "calls", while the construction count and the parser log
 * are shared by the whole library and read through the two functions the module registers.
 */
#include "animals.hpp"

#include <cstdint>

#include "tolvar/module.hpp"

namespace tolvar_test {

namespace {

// Shared by every module that links this one; a second copy of the library
// would count apart.
int animals_made = 0;
std::string parser_log;

int count_animals() { return animals_made; }
std::string parser_calls() { return parser_log; }

// No hooks and no configure_parser.
class Cat : public tolvar::runvex::Component {
 public:
  using Component::Component;
};

}  // namespace

Animal::Animal(tolvar::runvex::Runtime& runtime) : Component(runtime) {
  // Nothing lowers this count, so it tells how many were constructed so far, not how many are
  // alive.
  ++animals_made;
}

void Animal::configure_parser(tolvar::cli::ArgumentParser& parser,
                              bool legacy_cli) {
  // The method is static and has no instance list to write to, hence the shared log. Successive
  // calls are appended with no separator.
  parser_log += "configure_parser(" +
                std::to_string(reinterpret_cast<std::uintptr_t>(&parser)) +
                ", " + (legacy_cli ? "legacy" : "modern") + ")";
}

void Animal::pre_job() { record("pre_job()"); }

void Animal::post_job(Job& job) { record("post_job(" + job.id + ")"); }

int Animal::pre_task(const Task& task,
                     tolvar::runvex::PluginReporter& reporter) {
  // Kept as a number for comparing identity; it stays 0 until pre_task has run.
  reporter_ =
      static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&reporter));
  record("pre_task(" + task.id + ", reporter)");
  return 1;
}

tolvar::Value Animal::getattr(std::string_view name) const {
  if (name == "calls") return calls_;
  if (name == "reporter") return reporter_;
  return Component::getattr(name);
}

}  // namespace tolvar_test

TOLVAR_MODULE("tolvar_test.modules.animals") {
  m.add_class<tolvar_test::Animal>("Animal");
  m.add_class<tolvar_test::Cat>("Cat");
  m.attribute("DEFAULT_CONFIGURATION", "plugins:\n  Animal: {}\n");
  m.attribute("__runvex_infra__", true);
  m.function("count_animals", &tolvar_test::count_animals);
  m.function("parser_calls", &tolvar_test::parser_calls);
}
