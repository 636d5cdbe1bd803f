#pragma once
// The result tree the report server keeps, and its JSON form (the XML
// forms are tree_xml.hpp's).
//
// One test suite holds the tasks and the job-stage plugins; a task holds
// its plugins and its sections; plugins and sections hold sections. Each
// connection has a context stack: what it opened (or entered, for a task)
// and has not closed. The test suite is beneath every stack.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/value.hpp"

namespace tolvar::reporter::detail {

enum class NodeKind { testsuite, task, plugin, section };

struct Node {
  NodeKind kind = NodeKind::section;
  Node* parent = nullptr;
  Dict fields;  // the records, merged, in the order their keys came
  Dict extra;
  std::vector<std::unique_ptr<Node>> children;
  std::chrono::system_clock::time_point starttime;
  std::chrono::system_clock::time_point stoptime;
  std::chrono::steady_clock::time_point started;
  double runtime = 0;
  bool open = true;
};

using Stack = std::vector<Node*>;

/// ISO 8601 local time with its offset, as datetime.now().astimezone()
/// writes it: 2026-12-19T04:31:02.123456+01:00. Nodes keep the time point
/// and their text is made when written: a text each would cost a large
/// tree two allocations a node.
std::string iso_time(std::chrono::system_clock::time_point when);

/// Every operation checks its record against the tree and throws
/// ValueError naming the operation and what does not fit.
class ResultTree {
 public:
  void start_testsuite(const Dict& record);
  void stop_testsuite(const Dict& record);
  void add_testsuite_extra(const Dict& extras);
  void start_task(const Dict& record);
  void enter_task(Stack& stack, const Dict& args);
  void stop_task(const Dict& record);
  void start_plugin(Stack& stack, const Dict& record);
  void stop_plugin(Stack& stack, const Dict& record);
  void start_section(Stack& stack, const Dict& record);
  void stop_section(Stack& stack, const Dict& record);
  void add_extra(Stack& stack, const Dict& extras);
  Dict get_section(Stack& stack);
  /// Closes every open node, the test suite included.
  void stop_open_contexts();
  /// A connection ended: what it left open is closed, sections as errored.
  void drop_connection(Stack& stack, bool lost);

  /// The whole tree (an empty mapping before the test suite starts) as
  /// to_json (or to_json_compact) writes it, handed to `sink` in pieces:
  /// the tree is not copied.
  void write_json(const std::function<void(std::string_view)>& sink,
                  int indent, bool compact = false) const;
  /// Task results counted under the nine names of the summary file.
  Dict summary() const;
  /// The test suite, or null before it starts.
  const Node* root() const { return suite_.get(); }

 private:
  Node& suite(const char* op);
  Node* top(Stack& stack);
  Node& task(const char* op, const Value& id);

  std::unique_ptr<Node> suite_;
  std::map<std::string, Node*> tasks_;
};

}  // namespace tolvar::reporter::detail
