#pragma once
// What the plugin manager needs of a plugin. BasePlugin implements it.

#include <string_view>

#include "tolvar/api.hpp"

namespace tolvar {
class Object;
}

namespace tolvar::runvex {

class Component;
class PluginReporter;

class TOLVAR_API Plugin {
 public:
  virtual ~Plugin();
  /// Runs one stage ("pre_job", ...) for the job or a task; ordinary
  /// errors of the hook are stored, never thrown.
  virtual void run(Object& obj, std::string_view stage, PluginReporter& reporter) = 0;
  virtual bool enabled() const = 0;
  virtual void set_enabled(bool enabled) = 0;
  /// Whether any stage, in any process, stored an error.
  virtual bool has_errors() const = 0;
  virtual Component& component() = 0;
};

}  // namespace tolvar::runvex
