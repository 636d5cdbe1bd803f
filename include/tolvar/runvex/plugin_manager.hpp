#pragma once
// Builds the configured plugins and runs their stages: pre stages in
// ascending order, post stages in the reverse, so each plugin tears down
// after the plugins that came later have.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/value.hpp"

namespace tolvar::module {
struct ClassSpec;
enum class Stage;
}  // namespace tolvar::module

namespace tolvar::runvex {

class Component;
class Plugin;
class Runtime;

struct PluginEntry {
  std::string name;    // class name, the configuration key
  std::string module;  // dotted module path
  std::int64_t order = 0;
  bool enabled = true;
  const module::ClassSpec* spec = nullptr;
};

/// Reads the `plugins` mapping of a configuration; throws ValueError
/// naming the entry and the fault.
TOLVAR_API std::vector<PluginEntry> plugin_entries(const Value& plugins);

class TOLVAR_API PluginManager {
 public:
  explicit PluginManager(Runtime& runtime);
  ~PluginManager();

  /// Loads every entry's class (errors name the class, the module and the
  /// search path), sorted by order.
  void load(std::vector<PluginEntry> entries);
  const std::vector<PluginEntry>& entries() const { return entries_; }
  /// Builds the plugins in order, adding each to runtime.plugins.
  void build();
  /// Runs one stage of every plugin on `obj` (the job or a task), calling
  /// `checkpoint` before each plugin and after the last: by default an
  /// interrupt ends the stage there.
  void run_stage(Object& obj, module::Stage stage,
                 const std::function<void()>& checkpoint = interrupt::check);

 private:
  Runtime& runtime_;
  std::vector<PluginEntry> entries_;
  std::vector<std::unique_ptr<Component>> objects_;
  std::vector<Plugin*> plugins_;
};

}  // namespace tolvar::runvex
