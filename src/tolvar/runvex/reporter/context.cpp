/*
 * Links nested reporting contexts to the one Reporter at the top and runs a body between a plugin
 * context's enter and exit. Each nested context copies its parent's pointer to the top, so
 * look-ups take one step at any depth; the pointer does not own the Reporter, which must outlive
 * them.
 */
#include "tolvar/runvex/reporter/context.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/runvex/reporter/base.hpp"

namespace tolvar::runvex {

ContextReporter::ContextReporter(Reporter& parent) : top_(&parent) {}
ContextReporter::ContextReporter(ContextReporter& parent) : top_(parent.top_) {}
ContextReporter::~ContextReporter() = default;

reporter::ReportClient& ContextReporter::client() const {
  reporter::ReportClient* c = top_->client();
  if (!c) throw RuntimeError("the reporter has not been started: no report client");
  return *c;
}

Runtime& ContextReporter::runtime() const { return top_->runtime(); }

Value ContextReporter::resolve(std::string_view name) const {
  if (name == "submitter") return top_->submitter();
  return top_->getattr(name);
}

PluginContext::~PluginContext() = default;

// Works like Python's with statement. exit runs once whether or not the body throws, and receives
// a null pointer on success; returning true drops the body's exception. If enter throws, neither
// body nor exit runs.
void with_context(PluginContext& context, const std::function<void(PluginContext&)>& body) {
  context.enter();
  std::exception_ptr error;
  try {
    body(context);
  } catch (...) {
    error = std::current_exception();
  }
  bool swallow = context.exit(error);
  if (error && !swallow) std::rethrow_exception(error);
}

void ReportFunc::operator()(PluginReporter& reporter,
                            const std::function<void(PluginContext&)>& body) const {
  auto context = reporter.report(name, ReportOptions{suppress, type});
  with_context(*context, body);
}

ReportFunc report_func(std::string name, Value suppress, Value type) {
  ReportFunc f;
  f.name = std::move(name);
  f.suppress = suppress.truthy();
  if (type.truthy()) f.type = type.str();
  return f;
}

}  // namespace tolvar::runvex
