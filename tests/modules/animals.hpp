#pragma once
// A plugin-like class whose hooks take each of the three forms, exported so
// that another module can derive from it.

#include <string>
#include <vector>

#include "stages.hpp"
#include "tolvar/api.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
}

namespace tolvar_test {

class TOLVAR_API Animal : public tolvar::runvex::Component {
 public:
  explicit Animal(tolvar::runvex::Runtime& runtime);

  /// Records its arguments; see parser_calls() in the module.
  static void configure_parser(tolvar::cli::ArgumentParser& parser,
                               bool legacy_cli);

  void pre_job();
  void post_job(Job& job);
  int pre_task(const Task& task, tolvar::runvex::PluginReporter& reporter);

  /// "calls": the hooks run so far; "reporter": the address of the last
  /// reporter a hook was given.
  tolvar::Value getattr(std::string_view name) const override;

 protected:
  void record(std::string call) { calls_.push_back(std::move(call)); }

 private:
  tolvar::List calls_;
  std::int64_t reporter_ = 0;
};

}  // namespace tolvar_test
