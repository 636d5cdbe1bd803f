// The tolvar program: subcommand dispatch, and the exit status of every way
// a command can end.

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "tolvar/cli/base.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/atexit.hpp"

namespace {

// A row whose command lives in a module: the module is loaded only when
// its command runs, and its function `maker` makes the command.
tolvar::cli::CommandFactory module_command(std::string module,
                                           std::string maker) {
  return [module = std::move(module), maker = std::move(maker)] {
    using Maker = std::unique_ptr<tolvar::cli::Command>();
    return tolvar::module::load(module).function<Maker>(maker)();
  };
}

}  // namespace

static int run(int argc, char** argv) {
  try {
    tolvar::cli::register_command(
        {"run", "job"}, "",
        module_command("tolvar.runvex.commands", "RunRunvex"));
    tolvar::cli::register_command(
        {"run", "manifest"}, "",
        module_command("tolvar.manifest.manifest", "ManifestCommand"));
    tolvar::cli::register_command(
        {"logs", "view"}, "",
        module_command("tolvar.logview.command", "LogsView"));
    return tolvar::cli::dispatch(argc, argv);
  } catch (const tolvar::cli::ParserExit& e) {
    std::fputs(e.text().c_str(), e.code() == 0 ? stdout : stderr);
    return e.code();
  } catch (const tolvar::KeyboardInterrupt& e) {
    // 128 + the signal, as a shell reports it; 130 for Ctrl-C.
    return 128 + (e.signal() ? e.signal() : SIGINT);
  } catch (const tolvar::SystemExit& e) {
    return e.code();
  } catch (const std::exception&) {
    std::fflush(stdout);
    std::fprintf(stderr, "tolvar: error: %s\n",
                 tolvar::exception_line(std::current_exception()).c_str());
    return 1;
  }
}

int main(int argc, char** argv) {
  tolvar::interrupt::install();
  int status = run(argc, argv);
  // The normal end of the process: exit handlers run here, once (the log
  // viewer's tip, or its taking over the process).
  tolvar::os::atexit::set_exit_status(status);
  tolvar::os::atexit::run_handlers();
  return status;
}
