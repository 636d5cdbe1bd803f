// HarnPluginSectionReporter: a caller's section object beneath a plugin record.

#include "tolvar/errors.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/reporter/harn.hpp"
#include "tolvar/runvex/reporter/harn_support.hpp"

namespace tolvar::runvex {

namespace {

// name and description go as text, and only when readable and truthy.
void add_text_if_truthy(Dict& record, const Object& section, const char* key) {
  // str() turns a value that is not text into text, so the number 7 as a name is sent as "7".
  if (auto value = detail::truthy_attribute(section, key))
    record.set(key, value->str());
}

}  // namespace

HarnPluginSectionReporter::HarnPluginSectionReporter(ObjectRef section,
                                                     ContextReporter& parent)
    : SectionReporter(parent), section_(std::move(section)) {
  // Tests the member, as the parameter has been moved from. start() and stop() dereference
  // section_ without a check and rely on this one.
  if (!section_) {
    throw TypeError(
        "HarnPluginSectionReporter: the section must be an object, not None");
  }
}

// uid, source and the source's name and location are required: a missing one throws before
// start_section(), so no section is opened. The other attributes are optional.
void HarnPluginSectionReporter::start() {
  const Object& section = *section_;
  Dict record;
  record.set("id", section.getattr("uid").str());
  Value source = section.getattr("source");
  record.set("xref", Dict{{"file", source.getattr("name")},
                          {"line", source.getattr("location")}});
  record.set("type", section.type_name());
  add_text_if_truthy(record, section, "name");
  add_text_if_truthy(record, section, "description");
  if (auto logfile = detail::truthy_attribute(section, "logfile"))
    logfile_ = *logfile;
  // When the section has no truthy logfile of its own, logfile_ keeps the value it already held,
  // and that is what is sent.
  if (logfile_.truthy()) record.set("logfile", logfile_);
  client().start_section(record);
}

void HarnPluginSectionReporter::stop() {
  const Object& section = *section_;
  Dict record;
  // Read from the section again, so the uid must not change between start() and stop() if both
  // records are to carry the same id.
  record.set("id", section.getattr("uid").str());
  // Only presence counts here, not truth: a null or otherwise falsy result is still sent.
  if (auto result = detail::attribute_if_present(section, "result"))
    record.set("result", *result);
  add_text_if_truthy(record, section, "name");
  add_text_if_truthy(record, section, "description");
  client().stop_section(record);
}

std::unique_ptr<SectionReporter> HarnPluginSectionReporter::child(
    ObjectRef section) {
  // Passing itself as the parent lets sections nest to any depth; a null section throws from the
  // constructor.
  return std::make_unique<HarnPluginSectionReporter>(std::move(section), *this);
}

}  // namespace tolvar::runvex
