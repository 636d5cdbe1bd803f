#include "tolvar/runvex/commands.hpp"

#include <memory>

#include "tolvar/module.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {

namespace {

// Bound once, when the module is loaded: a runtime that later replaces the
// package's (reset_global_runvex) is not the one the command runs.
Runtime& bound_runtime = global_runtime();

std::unique_ptr<cli::Command> make_command() {
  return std::make_unique<RunRunvex>();
}

}  // namespace

RunRunvex::RunRunvex()
    : Command({.name = kName,
               .help = kHelp,
               .usage = kUsage,
               .description = kDescription}) {}

std::optional<int> RunRunvex::main(std::vector<std::string> argv) {
  bound_runtime.set_parser(&parser());
  return bound_runtime.main(std::move(argv));
}

}  // namespace tolvar::runvex

// The program's "run job" row loads this module and calls RunRunvex to make
// the command.
TOLVAR_MODULE("tolvar.runvex.commands") {
  m.function("RunRunvex", &tolvar::runvex::make_command);
}
