#pragma once
// The bases every runner-core object builds on: a component (plugins and
// other classes named in a configuration) and a stage object (what a hook
// receives: the job or a task).

#include <string>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::module {
struct ClassSpec;
}

namespace tolvar::runvex {

class Runtime;
/// The reporter a plugin's hooks write their results to.
class PluginReporter;

/// Base of every component and plugin. It keeps a reference to the runtime
/// it was built for; the runtime outlives it.
// Object is a virtual base: the job is both a component and a stage object.
class TOLVAR_API Component : public virtual Object {
 public:
  explicit Component(Runtime& runtime) : runtime_(&runtime) {}
  ~Component() override;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  Runtime& runtime() const { return *runtime_; }
  /// The name the class was registered under; empty until the registry's
  /// factory sets it.
  const std::string& class_name() const { return class_name_; }
  /// Called by the class registry right after construction.
  void set_class_name(std::string name) { class_name_ = std::move(name); }
  /// The registered class (hooks, configure_parser); null for an object
  /// built outside the registry.
  const module::ClassSpec* class_spec() const { return class_spec_; }
  void set_class_spec(const module::ClassSpec* spec) { class_spec_ = spec; }

  /// The registered class name, or the C++ class name for an object built
  /// outside the registry.
  std::string type_name() const override;
  /// "<ClassName object>".
  std::string repr() const override;

 private:
  Runtime* runtime_;
  std::string class_name_;
  const module::ClassSpec* class_spec_ = nullptr;
};

/// Base of the job and the task: the object a hook receives.
class TOLVAR_API StageObject : public virtual Object {
 public:
  ~StageObject() override;

 protected:
  StageObject() = default;
};

}  // namespace tolvar::runvex
