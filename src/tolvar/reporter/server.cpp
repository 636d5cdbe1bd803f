/*
 * Serves one shared result tree to several connections and writes it out as JSON and XML files.
 * Each connection gets a ReportSession with its own stack of open contexts, while the tree belongs
 * to the ReportService they all refer to. A message is looked up by name in operations(), whose
 * entry calls the tree with the record and, where nesting matters, the caller's stack.
 * ReportServer is the outer handle: start_server() hands a service factory to a server process,
 * and the socket path is set only from then on.
 */
#include "tolvar/reporter/server.hpp"

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/server.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/reporter/tree.hpp"
#include "tolvar/reporter/tree_xml.hpp"

namespace tolvar::reporter {

namespace {

using detail::ResultTree;
using detail::Stack;

constexpr const char* kName = "report server";

// Declared ahead because a session refers to its service, while the service's on_open() needs the
// complete session type.
class ReportService;

class ReportSession : public ipc::Session {
 public:
  explicit ReportSession(ReportService& service) : service_(service) {}
  Value on_message(const std::string& op, const Dict& args) override;
  std::optional<std::string> on_message_json(const std::string& op,
                                             const Dict& args) override;
  // A task process enters the task its job process started, over another
  // connection.
  bool depends_on_others(const std::string& op) const override {
    // The tree refuses enter_task with a ValueError until start_task has recorded that id, so the
    // order between the two connections matters.
    return op == "enter_task";
  }
  void on_close(bool lost) override;

 private:
  ReportService& service_;
  // Pointers into nodes the tree owns. The tree never removes a node, so they stay valid, but
  // another connection may close one; the tree pops closed nodes at the next stacked operation.
  Stack stack_;
};

class ReportService : public ipc::Service {
 public:
  explicit ReportService(std::filesystem::path runtimedir)
      : runtimedir_(std::move(runtimedir)) {}

  std::unique_ptr<ipc::Session> on_open(const ipc::Peer&) override {
    return std::make_unique<ReportSession>(*this);
  }

  detail::ResultTree& tree() { return tree_; }

  using Sink = std::function<void(std::string_view)>;

  // Written as it is made, piece by piece: a large tree is never held
  // twice. The report holds the command line and the meta values.
  void write(const char* name, const std::function<void(const Sink&)>& make) {
    os::fs::AtomicFile file(runtimedir_ / name, 0600);
    make([&file](std::string_view part) { file.write(part); });
    // Reached only if make returned: an exception while the report is being produced skips the
    // commit.
    file.commit();
  }

  void generate_report() {
    write(kReportJson, [this](const Sink& sink) {
      tree_.write_json(sink, 2);
      sink("\n");
    });
    write(kResultsSummaryXml,
          [this](const Sink& sink) { sink(summary_xml(tree_)); });
  }

  void generate_xml() {
    write(kReportXml,
          [this](const Sink& sink) { write_report_xml(tree_, sink); });
  }

 private:
  std::filesystem::path runtimedir_;
  detail::ResultTree tree_;
};

using Operation = Value (*)(ReportService&, Stack&, const Dict&);

// Records of the tree as a whole, and records of the caller's contexts.
template <void (ResultTree::*Method)(const Dict&)>
Value whole(ReportService& s, Stack&, const Dict& args) {
  (s.tree().*Method)(args);
  return nullptr;
}

// The method is a template argument, so each instantiation is a plain function that fits
// Operation, as the captureless lambdas in the table do.
template <void (ResultTree::*Method)(Stack&, const Dict&)>
Value stacked(ReportService& s, Stack& stack, const Dict& args) {
  (s.tree().*Method)(stack, args);
  return nullptr;
}

const std::unordered_map<std::string, Operation>& operations() {
  static const std::unordered_map<std::string, Operation> table = {
      {"start_testsuite", whole<&ResultTree::start_testsuite>},
      {"stop_testsuite", whole<&ResultTree::stop_testsuite>},
      {"add_testsuite_extra", whole<&ResultTree::add_testsuite_extra>},
      {"start_task", whole<&ResultTree::start_task>},
      {"enter_task", stacked<&ResultTree::enter_task>},
      {"stop_task", whole<&ResultTree::stop_task>},
      {"start_plugin", stacked<&ResultTree::start_plugin>},
      {"stop_plugin", stacked<&ResultTree::stop_plugin>},
      {"start_section", stacked<&ResultTree::start_section>},
      {"stop_section", stacked<&ResultTree::stop_section>},
      {"add_extra", stacked<&ResultTree::add_extra>},
      {"get_section",
       [](ReportService& s, Stack& stack, const Dict&) {
         return Value(s.tree().get_section(stack));
       }},
      {"stop_open_contexts",
       [](ReportService& s, Stack&, const Dict&) {
         // Closes the suite and its tasks too, so a later stop_task for one of them is refused as
         // already stopped.
         s.tree().stop_open_contexts();
         return Value();
       }},
      {"generate_report",
       [](ReportService& s, Stack&, const Dict&) {
         s.generate_report();
         return Value();
       }},
      {"generate_xml",
       [](ReportService& s, Stack&, const Dict&) {
         s.generate_xml();
         return Value();
       }},
  };
  return table;
}

Value ReportSession::on_message(const std::string& op, const Dict& args) {
  auto it = operations().find(op);
  if (it == operations().end()) {
    throw ValueError(std::string(kName) + ": unknown operation '" + op + "'");
  }
  return it->second(service_, stack_, args);
}

// The whole tree goes as text made from it, not from a copy of it.
std::optional<std::string> ReportSession::on_message_json(const std::string& op,
                                                          const Dict&) {
  // get_report has no entry in operations(), so this is the only place that answers it.
  if (op != "get_report") return std::nullopt;
  std::string json;
  // Before start_testsuite this yields an empty object, not an error.
  service_.tree().write_json(
      [&json](std::string_view part) { json += part; }, -1, true);
  return json;
}

void ReportSession::on_close(bool lost) {
  // Sections still open without a result become errored, but an entered task stays open for
  // stop_task. If the connection was lost with something open inside that task, the task is
  // marked, and stop_task then adds its own reason to the "connection lost" sections.
  service_.tree().drop_connection(stack_, lost);
}

}  // namespace

struct ReportServer::Impl {
  std::filesystem::path runtimedir;
  ipc::ServerProcess process;
  std::string socketpath;
};

ReportServer::ReportServer(std::filesystem::path runtimedir)
    : impl_(std::make_unique<Impl>()) {
  impl_->runtimedir = std::move(runtimedir);
}

// Runs even when start_server() was never called or stop_server() came first, so stop() has to
// accept both.
ReportServer::~ReportServer() { impl_->process.stop(); }

void ReportServer::start_server() {
  if (impl_->process.running())
    throw RuntimeError("the report server is already running");
  ipc::ServerOptions options;
  options.name = kName;
  // A copy, so that the factory holds no reference to this object. Each service it makes begins
  // with an empty tree.
  std::filesystem::path dir = impl_->runtimedir;
  impl_->process = ipc::ServerProcess::start(
      [dir] { return std::make_unique<ReportService>(dir); }, options);
  impl_->socketpath = impl_->process.socketpath();
}

void ReportServer::stop_server() { impl_->process.stop(); }

void ReportServer::end_server() { impl_->process.ask_to_stop(); }

const std::string& ReportServer::socketpath() const {
  // Empty before the first start; stopping does not clear it.
  return impl_->socketpath;
}

bool ReportServer::running() const { return impl_->process.running(); }

}  // namespace tolvar::reporter
