/*
 * Sends report records from the job and its forked tasks to a report server over an ipc::Client.
 * The start, stop and extra calls go through Impl::record, which posts without an answer in
 * streaming mode and otherwise makes a request; queries and report generation make a request in
 * either mode. Those paths mask secrets first and run inside guarded, which decides whether a lost
 * connection is thrown or swallowed. connect has to succeed before a loss can be swallowed, and
 * sync acts only in the process that posted.
 */
#include "tolvar/reporter/client.hpp"

#include <unistd.h>

#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/client.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/secrets.hpp"

namespace tolvar::reporter {

struct ReportClient::Impl {
  explicit Impl(std::string path) : client(std::move(path), options()) {}

  static ipc::ClientOptions options() {
    ipc::ClientOptions o;
    o.name = "report server";
    o.forked = false;
    return o;
  }

  // When guarded drops the call, the answer stays a default-constructed Value, so a caller that
  // needs content has to check lost, as get_section does.
  Value request(std::string_view op, const Dict& args = {}) {
    Value answer;
    // What reaches the server reaches report files: no secret may.
    guarded([&] {
      answer = client.request(op, secrets::mask_value(Value(args)).as_dict());
    });
    return answer;
  }

  // A record: streamed in streaming mode (or when asked), else a request.
  void record(std::string_view op, const Dict& args, bool stream = false) {
    if (!streaming && !stream) {
      request(op, args);
      return;
    }
    guarded([&] {
      client.post(op, secrets::mask_value(Value(args)).as_dict());
      unsynced_by = ::getpid();
    });
  }

  // A fork copies unsynced_by, so the pid tells whose posts are pending: if process 100 posts and
  // forks 101, the child sees 100 != 101 and returns at once.
  void sync() {
    if (unsynced_by != ::getpid()) return;
    // Cleared before the call, so a sync that throws is not tried again until something new is
    // posted.
    unsynced_by = -1;
    guarded([&] { client.sync(); });
  }

  // Drops the call once the server is gone; a server lost now is said
  // once, by the process that connected (a task process that finds it
  // first stays quiet: the job process's next record tells).
  template <class Call>
  void guarded(Call&& call) {
    // After close the call goes through even if the server was lost, and its ConnectionError
    // reaches the caller.
    if (lost && !closed) return;
    try {
      call();
    } catch (const ConnectionError& e) {
      // Without a successful connect origin is -1 and the error is rethrown. A forked child
      // swallows it only in forked mode; the connecting process does so in either mode.
      bool broken_after_connect = origin > 0 && !closed &&
                                  (client.is_forked() || origin == ::getpid());
      if (!broken_after_connect) throw;
      lost = true;
      if (origin == ::getpid()) {
        log::get_logger("tolvar.reporter").error(
            std::string("The report server is gone (") + e.what() +
            "): the run goes on without it and writes no report files");
      }
    }
  }

  ipc::Client client;
  pid_t origin = -1;  // the process that connected
  bool closed = false;
  bool lost = false;
  bool streaming = false;
  // The process that streamed records since the last sync: not one this
  // process was forked from, whose records are its own to sync.
  pid_t unsynced_by = -1;
};

ReportClient::ReportClient(std::string socketpath)
    : impl_(std::make_unique<Impl>(std::move(socketpath))) {}

ReportClient::~ReportClient() = default;

void ReportClient::connect() {
  // Not guarded: a failed connect throws and leaves origin, closed and lost as they were.
  impl_->client.connect();
  impl_->origin = ::getpid();
  impl_->closed = false;
  impl_->lost = false;
}
void ReportClient::close() {
  impl_->client.close();
  impl_->closed = true;
}
void ReportClient::enable_forked() { impl_->client.set_forked(true); }
void ReportClient::disable_forked() { impl_->client.set_forked(false); }
bool ReportClient::is_forked() const { return impl_->client.is_forked(); }
const std::string& ReportClient::socketpath() const {
  return impl_->client.socketpath();
}
bool ReportClient::is_lost() const { return impl_->lost; }
void ReportClient::open_connection() {
  impl_->guarded([&] { impl_->client.open_connection(); });
}
void ReportClient::enable_streaming() { impl_->streaming = true; }
void ReportClient::disable_streaming() { impl_->streaming = false; }
bool ReportClient::is_streaming() const { return impl_->streaming; }
void ReportClient::sync() { impl_->sync(); }
void ReportClient::hold() noexcept {
  if (impl_->streaming) impl_->client.hold();
}
// Unlike hold, this ignores the streaming flag, so a hold taken before disable_streaming can still
// be released.
void ReportClient::release() {
  impl_->guarded([&] { impl_->client.release(); });
}

void ReportClient::start_testsuite(const Dict& record) {
  impl_->record("start_testsuite", record);
}
void ReportClient::stop_testsuite(const Dict& record) {
  impl_->record("stop_testsuite", record);
}
void ReportClient::add_testsuite_extra(const Dict& extras) {
  impl_->record("add_testsuite_extra", extras);
}
// With wait the record is a request even in streaming mode; without it, it is posted even outside
// that mode.
void ReportClient::start_task(const Dict& record, bool wait) {
  if (wait) {
    impl_->request("start_task", record);
  } else {
    impl_->record("start_task", record, true);
  }
}
void ReportClient::enter_task(const std::string& task_id) {
  impl_->record("enter_task", Dict{{"id", task_id}});
}
void ReportClient::stop_task(const Dict& record, bool wait) {
  // In streaming mode this posts whatever wait says; wait matters only outside it.
  impl_->record("stop_task", record, !wait);
}
void ReportClient::start_plugin(const Dict& record) {
  impl_->record("start_plugin", record);
}
void ReportClient::stop_plugin(const Dict& record) {
  impl_->record("stop_plugin", record);
}
void ReportClient::start_section(const Dict& record) {
  impl_->record("start_section", record);
}
void ReportClient::stop_section(const Dict& record) {
  impl_->record("stop_section", record);
}
void ReportClient::add_extra(const Dict& extras) {
  impl_->record("add_extra", extras);
}

Dict ReportClient::get_section() {
  Value record = impl_->request("get_section");
  // Tested before the type check, since a dropped request leaves no dict and would otherwise throw
  // here.
  if (impl_->lost && !impl_->closed) return Dict{{"result", Value()}};
  if (!record.is_dict())
    throw RuntimeError("get_section: the report server answered " +
                       record.repr());
  return std::move(record.as_dict());
}

void ReportClient::stop_open_contexts() {
  impl_->request("stop_open_contexts");
}
void ReportClient::generate_report() {
  impl_->request("generate_report");
}
void ReportClient::generate_xml() { impl_->request("generate_xml"); }
Value ReportClient::get_report() { return impl_->request("get_report"); }

}  // namespace tolvar::reporter
