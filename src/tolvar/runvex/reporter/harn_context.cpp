// HarnPluginContext: an ad-hoc section around a block of a plugin's work.

#include "tolvar/errors.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/reporter/harn.hpp"

namespace tolvar::runvex {

HarnPluginContext::HarnPluginContext(std::string name,
                                     reporter::ReportClient& client,
                                     ReportOptions options, Value passx_on_fail)
    : name_(std::move(name)),
      client_(&client),
      suppress_(options.suppress),
      type_(std::move(options.type)),
      passx_on_fail_(passx_on_fail.truthy()) {}

HarnPluginContext& HarnPluginContext::enter() {
  const auto& logfile = log::managed_handlers::tasklog()->logfile();
  Dict record;
  record.set("id", name_);
  record.set("type", type_);
  record.set("logfile", logfile ? Value(logfile->string()) : Value());
  client_->start_section(record);
  return *this;
}

bool HarnPluginContext::exit(std::exception_ptr error) {
  if (error) {
    // An exception always counts as present, so an empty message still
    // leaves the ": " after the kind.
    result_ = results::Errored.clone(kind_of(error) + ": " + text_of(error));
  } else if (!result_) {
    // A result recorded for the section some other way stands.
    if (client_->get_section().get("result").is_null())
      result_ = results::Passed;
  }
  Dict record;
  if (result_) {
    if (passx_on_fail_ && *result_ != results::Passed &&
        *result_ != results::Skipped) {
      result_ = results::Passx;
    }
    record.set("result", results::to_value(*result_));
    // A result travels as its name: what it carries goes beside it.
    if (result_->reason()) record.set("reason", *result_->reason());
    if (!result_->data().is_null()) record.set("data", result_->data());
  }
  client_->stop_section(record);
  return suppress_;
}

void HarnPluginContext::mark(const results::Result& kind, Value reason,
                             Value data) {
  if (!data.is_null() && !data.is_dict())
    data = Dict{{"value", std::move(data)}};
  std::optional<std::string> text;
  if (!reason.is_null())
    text = reason.is_text() ? reason.as_text() : reason.str();
  result_ = kind.clone(std::move(text), std::move(data));
}

void HarnPluginContext::errored(Value reason, Value data) {
  mark(results::Errored, std::move(reason), std::move(data));
}

void HarnPluginContext::failed(Value reason, Value data) {
  mark(results::Failed, std::move(reason), std::move(data));
}

void HarnPluginContext::skipped(Value reason, Value data) {
  mark(results::Skipped, std::move(reason), std::move(data));
}

}  // namespace tolvar::runvex
