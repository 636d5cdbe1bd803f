#include "tolvar/reporter/client.hpp"

#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/client.hpp"

namespace tolvar::reporter {

struct ReportClient::Impl {
  explicit Impl(std::string path) : client(std::move(path), options()) {}

  static ipc::ClientOptions options() {
    ipc::ClientOptions o;
    o.name = "report server";
    o.forked = false;
    return o;
  }

  ipc::Client client;
};

ReportClient::ReportClient(std::string socketpath)
    : impl_(std::make_unique<Impl>(std::move(socketpath))) {}

ReportClient::~ReportClient() = default;

void ReportClient::connect() { impl_->client.connect(); }
void ReportClient::close() { impl_->client.close(); }
void ReportClient::enable_forked() { impl_->client.set_forked(true); }
void ReportClient::disable_forked() { impl_->client.set_forked(false); }
bool ReportClient::is_forked() const { return impl_->client.is_forked(); }
const std::string& ReportClient::socketpath() const {
  return impl_->client.socketpath();
}

void ReportClient::start_testsuite(const Dict& record) {
  impl_->client.request("start_testsuite", record);
}
void ReportClient::stop_testsuite(const Dict& record) {
  impl_->client.request("stop_testsuite", record);
}
void ReportClient::add_testsuite_extra(const Dict& extras) {
  impl_->client.request("add_testsuite_extra", extras);
}
void ReportClient::start_task(const Dict& record) {
  impl_->client.request("start_task", record);
}
void ReportClient::enter_task(const std::string& task_id) {
  impl_->client.request("enter_task", Dict{{"id", task_id}});
}
void ReportClient::stop_task(const Dict& record) {
  impl_->client.request("stop_task", record);
}
void ReportClient::start_plugin(const Dict& record) {
  impl_->client.request("start_plugin", record);
}
void ReportClient::stop_plugin(const Dict& record) {
  impl_->client.request("stop_plugin", record);
}
void ReportClient::start_section(const Dict& record) {
  impl_->client.request("start_section", record);
}
void ReportClient::stop_section(const Dict& record) {
  impl_->client.request("stop_section", record);
}
void ReportClient::add_extra(const Dict& extras) {
  impl_->client.request("add_extra", extras);
}

Dict ReportClient::get_section() {
  Value record = impl_->client.request("get_section");
  if (!record.is_dict())
    throw RuntimeError("get_section: the report server answered " +
                       record.repr());
  return std::move(record.as_dict());
}

void ReportClient::stop_open_contexts() {
  impl_->client.request("stop_open_contexts");
}
void ReportClient::generate_report() {
  impl_->client.request("generate_report");
}
void ReportClient::generate_xml() { impl_->client.request("generate_xml"); }
Value ReportClient::get_report() { return impl_->client.request("get_report"); }

}  // namespace tolvar::reporter
