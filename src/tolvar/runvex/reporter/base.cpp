#include "tolvar/runvex/reporter/base.hpp"

#include "tolvar/cli/parser.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {

JobContext::~JobContext() = default;

Reporter::Reporter(Runtime& runtime) : Component(runtime) {}

Reporter* Reporter::of(const Runtime& runtime) { return runtime.reporter(); }

cli::ArgumentContainer& Reporter::configure_parser(cli::ArgumentParser& parser,
                                                   bool) {
  return parser.add_argument_group("Reporter");
}

Value Reporter::submitter() const {
  Value option = runtime().args().get("submitter", Value());
  if (option.truthy()) return option;
  try {
    return os::login_name();
  } catch (const std::exception&) {
    // Who submitted the run is descriptive only; a process without a
    // login name still reports.
    return {};
  }
}

}  // namespace tolvar::runvex
