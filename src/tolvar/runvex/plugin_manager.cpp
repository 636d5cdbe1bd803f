/*
 * Turns the plugins section of the configuration into live objects and runs them at the stages of
 * jobs and tasks. The steps depend on their order: plugin_entries checks the section, load sorts
 * the entries and finds their classes, build constructs through the specs load stored, and
 * run_stage walks the list build filled. objects_ owns the plugins, while plugins_ and the
 * runtime's own list hold bare pointers to them.
 */
#include "tolvar/runvex/plugin_manager.hpp"

#include <algorithm>

#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/reporter/context.hpp"

namespace tolvar::runvex {

Plugin::~Plugin() = default;

std::vector<PluginEntry> plugin_entries(const Value& plugins) {
  std::vector<PluginEntry> out;
  if (plugins.is_null()) return out;
  if (!plugins.is_dict()) throw ValueError("configuration: 'plugins' must be a mapping");
  const Dict& d = plugins.as_dict();
  for (std::size_t i = 0; i < d.size(); ++i) {
    PluginEntry e;
    // The key is also the class name that load looks up in the module.
    e.name = d.key_at(i).str();
    const Value& v = d.value_at(i);
    if (v.is_null()) continue;  // a configuration file removes a default plugin
    if (!v.is_dict())
      throw ValueError("configuration: plugin '" + e.name + "' must be a mapping");
    const Dict& m = v.as_dict();
    const Value* module = m.find("module");
    if (!module || !module->is_text() || module->as_text().empty())
      throw ValueError("configuration: plugin '" + e.name + "' has no 'module'");
    e.module = module->as_text();
    if (const Value* order = m.find("order")) {
      if (!order->is_int()) throw ValueError("configuration: plugin '" + e.name +
                                             "': 'order' must be an integer");
      e.order = order->as_int();
    }
    if (const Value* enabled = m.find("enabled")) e.enabled = enabled->truthy();
    out.push_back(std::move(e));
  }
  return out;
}

PluginManager::PluginManager(Runtime& runtime) : runtime_(runtime) {}
PluginManager::~PluginManager() = default;

// Sorting is stable, so equal orders keep their configured sequence: A, B, C with orders 20, 10,
// 20 load as B, A, C. entries_ is replaced only once all classes are found, so a failed load
// leaves the earlier list intact.
void PluginManager::load(std::vector<PluginEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const PluginEntry& a, const PluginEntry& b) { return a.order < b.order; });
  for (PluginEntry& e : entries) {
    try {
      e.spec = &module::find_class(e.module, e.name);
    } catch (const Exception& err) {
      throw ImportError("cannot load plugin class '" + e.name + "' from module '" + e.module +
                        "': " + err.what());
    }
  }
  entries_ = std::move(entries);
}

void PluginManager::build() {
  for (const PluginEntry& e : entries_) {
    std::unique_ptr<Component> object = e.spec->construct(runtime_);
    auto* plugin = dynamic_cast<Plugin*>(object.get());
    if (!plugin)
      throw TypeError("plugin class '" + e.spec->path() +
                      "' does not derive from the plugin base");
    plugin->set_enabled(e.enabled);
    // Registered only after construction, because BasePlugin's constructor derives its index from
    // the current size of this list.
    runtime_.plugins().push_back(plugin);
    plugins_.push_back(plugin);
    objects_.push_back(std::move(object));
  }
}

void PluginManager::run_stage(Object& obj, module::Stage stage,
                              const std::function<void()>& checkpoint) {
  bool post =
      stage == module::Stage::post_job || stage == module::Stage::post_task;
  auto run_one = [&](Plugin* plugin) {
    // Called before each plugin and once more after the last, so it runs even with no plugins. An
    // exception from it skips the plugins still to come.
    checkpoint();
    Reporter* reporter = runtime_.reporter();
    if (!reporter) throw RuntimeError("no reporter component: plugins cannot run");
    std::unique_ptr<PluginReporter> plugin_reporter = reporter->plugin(*plugin, obj);
    plugin->run(obj, stage, *plugin_reporter);
  };
  if (post) {
    // Post stages run in reverse so that plugins nest: A, B before the job means B, A after it.
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) run_one(*it);
  } else {
    for (Plugin* p : plugins_) run_one(p);
  }
  checkpoint();
}

}  // namespace tolvar::runvex
