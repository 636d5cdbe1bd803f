// HarnPluginReporter: the reporting context of one plugin stage.

#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/reporter/harn.hpp"
#include "tolvar/runvex/reporter/harn_support.hpp"

namespace tolvar::runvex {

// The passx setting is read once, here, so every context that report() makes gets the same value
// even if the configuration changes later.
HarnPluginReporter::HarnPluginReporter(Reporter& parent, Plugin& plugin,
                                       Object& obj)
    : PluginReporter(parent),
      plugin_(&plugin),
      obj_(&obj),
      passx_on_fail_(configuration().get(kPassxOnFailConfig)) {}

ReportFunc HarnPluginReporter::report_func(std::string name, Value suppress,
                                           Value type) {
  // The namespace qualifier matters: an unqualified call would find this member first and recurse
  // without end.
  return runvex::report_func(std::move(name), std::move(suppress),
                             std::move(type));
}

// The plugin must have its uid by now. The check comes before the client is called, so a plugin
// without one opens no record.
void HarnPluginReporter::start() {
  const Object& plugin = plugin_->component();
  // A plugin that never ran has no identity yet.
  if (!plugin_->uid()) {
    throw AttributeError("'" + plugin.type_name() +
                         "' object has no attribute 'uid'");
  }
  Dict record;
  record.set("id", plugin_->uid()->str());
  record.set("name", plugin_->name());
  record.set("type", plugin_->context_type());
  // The two lookups are independent: an object with both attributes fills both keys, and one with
  // neither leaves both out.
  if (auto taskid = detail::truthy_attribute(*obj_, "taskid"))
    record.set("task_id", *taskid);
  if (auto uid = detail::truthy_attribute(*obj_, "uid"))
    record.set("job_id", *uid);
  if (auto logfile = detail::truthy_attribute(plugin, "logfile"))
    record.set("logfile", *logfile);
  client().start_plugin(record);
  // Set only after the client call returns, so a start that throws does not count as started.
  started_ = true;
}

void HarnPluginReporter::stop() {
  Dict record;
  // Read again: a plugin may have moved to another log file since start.
  if (auto logfile =
          detail::truthy_attribute(plugin_->component(), "logfile")) {
    record.set("logfile", *logfile);
  }
  // With no readable or truthy logfile the record goes out empty.
  client().stop_plugin(record);
  started_ = false;
}

std::unique_ptr<PluginContext> HarnPluginReporter::report(
    std::string name, ReportOptions options) {
  // The context keeps a pointer to the client, so it must not outlive it. With passx_on_fail_
  // truthy, a section marked Failed leaves its exit() as Passx, while Passed and Skipped stay as
  // they are.
  return std::make_unique<HarnPluginContext>(
      std::move(name), client(), std::move(options), passx_on_fail_);
}

std::unique_ptr<SectionReporter> HarnPluginReporter::child(ObjectRef section) {
  return std::make_unique<HarnPluginSectionReporter>(std::move(section), *this);
}

}  // namespace tolvar::runvex
