#pragma once
// What the plugin manager needs of a plugin. BasePlugin implements it.

#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/results/context.hpp"

namespace tolvar {
class Object;
}
namespace tolvar::module {
enum class Stage;
}

namespace tolvar::runvex {

class Component;
class PluginReporter;

class TOLVAR_API Plugin {
 public:
  virtual ~Plugin();
  /// Runs one stage for the job or a task; ordinary errors of the hook
  /// are stored, never thrown.
  virtual void run(Object& obj, module::Stage stage,
                   PluginReporter& reporter) = 0;
  virtual bool enabled() const = 0;
  virtual void set_enabled(bool enabled) = 0;
  /// Whether any stage, in any process, stored an error.
  virtual bool has_errors() const = 0;
  virtual Component& component() = 0;

  /// The registered class name ("JobLogPlugin").
  virtual std::string name() const = 0;
  /// "PreJobPlugin", ...; empty until the first run of an enabled plugin.
  const std::string& context_type() const { return context_type_; }
  /// "PreJobPlugin-3", under the task's id in task stages; none until the
  /// first run of an enabled plugin.
  const std::optional<results::TestableId>& uid() const { return uid_; }

 protected:
  /// Set by each run of an enabled plugin, before its hook is called.
  void set_identity(std::string context_type, results::TestableId uid) {
    context_type_ = std::move(context_type);
    uid_ = std::move(uid);
  }

 private:
  std::string context_type_;
  std::optional<results::TestableId> uid_;
};

}  // namespace tolvar::runvex
