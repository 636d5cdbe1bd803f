#include "tolvar/reporter/tree.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/results/results.hpp"

namespace tolvar::reporter::detail {

std::string iso_time(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(
          when.time_since_epoch())
          .count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%06ld%c%02ld:%02ld", base,
                static_cast<long>(micros % 1000000), sign, offset / 3600,
                (offset % 3600) / 60);
  return out;
}

namespace {

using Clock = std::chrono::system_clock;

std::string quoted(const Value& id) {
  return id.is_text() ? pytext::str_repr(id.as_text()) : id.repr();
}

// A result arrives as its text ("passed", or "PASSED"); the tree keeps the
// lower-case text. Null means "no result".
Value result_text(const char* op, const Value& result) {
  if (result.is_null()) return result;
  if (!result.is_text()) {
    throw ValueError(std::string(op) + ": result must be a result name, not " +
                     result.type_name() + " " + result.repr());
  }
  try {
    return std::string(results::to_text(results::from_text(result.as_text())));
  } catch (const ValueError& e) {
    throw ValueError(std::string(op) + ": " + e.what());
  }
}

void check_result(const char* op, const Dict& record) {
  if (const Value* result = record.find("result")) result_text(op, *result);
}

// A null never overwrites a value already there.
void merge(Dict& into, const Dict& from) {
  for (std::size_t i = 0; i < from.size(); ++i) {
    const Value& value = from.value_at(i);
    if (value.is_null() && into.contains(from.key_at(i))) continue;
    into.set(from.key_at(i), value);
  }
}

// A record's "extra" joins the node's extras; "result" is checked.
void apply(const char* op, Node& node, const Dict& record, bool skip_id) {
  // Checked first, so a refused record changes nothing.
  const Value* result = record.find("result");
  const Value result_value = result ? result_text(op, *result) : Value();
  for (std::size_t i = 0; i < record.size(); ++i) {
    const Value& key = record.key_at(i);
    const Value& value = record.value_at(i);
    if (skip_id && key == Value("id")) continue;
    if (key == Value("extra") && value.is_dict()) {
      merge(node.extra, value.as_dict());
      continue;
    }
    Value stored = key == Value("result") ? result_value : value;
    if (stored.is_null() && node.fields.contains(key)) continue;
    node.fields.set(key, std::move(stored));
  }
}

std::unique_ptr<Node> make_node(NodeKind kind, Node* parent) {
  auto node = std::make_unique<Node>();
  node->kind = kind;
  node->parent = parent;
  node->starttime = Clock::now();
  node->started = std::chrono::steady_clock::now();
  return node;
}

void finish(Node& node) {
  if (!node.open) return;
  node.open = false;
  node.stoptime = Clock::now();
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - node.started)
                       .count();
  node.runtime = std::round(seconds * 1000.0) / 1000.0;
}

bool has_result(const Node& node) {
  const Value* result = node.fields.find("result");
  return result && !result->is_null();
}

// Closes a node that its owner did not close, and what is open inside it:
// a section without a result becomes errored, with `reason`.
void force_close(Node& node, const std::string& reason) {
  for (auto& child : node.children) {
    if (child->open) force_close(*child, reason);
  }
  if (!node.open) return;
  if (node.kind == NodeKind::section && !has_result(node)) {
    node.fields.set("result", "errored");
    if (!node.fields.contains("reason") || node.fields.at("reason").is_null()) {
      node.fields.set("reason", reason);
    }
  }
  finish(node);
}

Node& adopt(Node& parent, std::unique_ptr<Node> child) {
  parent.children.push_back(std::move(child));
  return *parent.children.back();
}

std::optional<results::Result> result_of(const Node& node) {
  const Value* result = node.fields.find("result");
  if (!result || !result->is_text()) return std::nullopt;
  return results::from_text(result->as_text());
}

// `id`, or with "_2", "_3", ... when a section of `parent` has it.
std::string unused_id(const Node& parent, const std::string& id) {
  auto taken = [&](const std::string& candidate) {
    for (const auto& child : parent.children) {
      if (child->fields.get("id") == Value(candidate)) return true;
    }
    return false;
  };
  std::string candidate = id;
  for (int n = 2; taken(candidate); ++n)
    candidate = id + "_" + std::to_string(n);
  return candidate;
}

// A task that ended badly always has a section that says so: what its
// test script's run could not report (its process died, it was stopped)
// becomes one more section, of the type the harness gives such outcomes,
// so that every result file shows it and a rerun runs the whole task. A
// task without a reason of its own takes its worst section's.
// Sections a dead task process left open were closed as "connection
// lost"; the job process knows what killed it.
void add_cause_of_loss(Node& node, const std::string& cause) {
  for (auto& child : node.children) {
    if (child->kind != NodeKind::section) continue;
    if (child->fields.get("reason") == Value("connection lost"))
      child->fields.set("reason", "connection lost: " + cause);
    add_cause_of_loss(*child, cause);
  }
}

void settle_task(Node& task, const Value& cause) {
  if (task.fields.get("connection_lost").truthy() &&
      task.fields.get("reason").is_text())
    add_cause_of_loss(task, task.fields.get("reason").as_text());
  std::optional<results::Result> result = result_of(task);
  if (!result || !results::did_not_pass(result->kind())) return;
  const Node* worst = nullptr;
  int worst_severity = -1;
  for (const auto& child : task.children) {
    if (child->kind != NodeKind::section) continue;
    std::optional<results::Result> part = result_of(*child);
    if (!part || results::severity(part->kind()) <= worst_severity) continue;
    worst = child.get();
    worst_severity = results::severity(part->kind());
  }
  const Value reason = task.fields.get("reason");
  if (!worst || worst_severity < results::severity(result->kind())) {
    auto section = make_node(NodeKind::section, &task);
    section->fields.set(
        "id", unused_id(task, cause.is_text() && !cause.as_text().empty()
                                  ? cause.as_text()
                                  : "task_process"));
    section->fields.set("type", "CommonSetup");
    section->fields.set("result", std::string(results::to_text(*result)));
    if (reason.is_text()) section->fields.set("reason", reason);
    finish(*section);
    adopt(task, std::move(section));
  } else if (!reason.is_text() && worst->fields.get("reason").is_text()) {
    task.fields.set("reason", worst->fields.get("reason"));
  }
}

std::size_t find_from_top(const Stack& stack, NodeKind kind,
                          const Value* id = nullptr) {
  for (std::size_t i = stack.size(); i-- > 0;) {
    if (stack[i]->kind != kind) continue;
    if (id && stack[i]->fields.get("id") != *id) continue;
    return i;
  }
  return stack.size();
}

// Closes what lies above position `keep` on the stack and pops it.
void unwind(Stack& stack, std::size_t keep, const std::string& reason) {
  while (stack.size() > keep + 1) {
    force_close(*stack.back(), reason);
    stack.pop_back();
  }
}

// The lists of children a node's record ends with, in order: a node holds
// its plugins, its tasks and its sections apart.
enum class Group { plugins, tasks, sections };

const char* group_key(Group group) {
  switch (group) {
    case Group::plugins:
      return "plugins";
    case Group::tasks:
      return "tasks";
    case Group::sections:
      return "sections";
  }
  return "sections";
}

bool in_group(const Node& child, Group group) {
  switch (child.kind) {
    case NodeKind::plugin:
      return group == Group::plugins;
    case NodeKind::task:
      return group == Group::tasks;
    default:
      return group == Group::sections;
  }
}

std::vector<Group> groups_of(const Node& node) {
  switch (node.kind) {
    case NodeKind::testsuite: {
      std::vector<Group> groups{Group::plugins, Group::tasks};
      for (const auto& child : node.children) {
        if (in_group(*child, Group::sections)) {
          groups.push_back(Group::sections);
          break;
        }
      }
      return groups;
    }
    case NodeKind::task:
      return {Group::plugins, Group::sections};
    default:
      return {Group::sections};
  }
}

// The node's record as the report holds it, its lists of children null
// at their places.
Dict own_entries(const Node& node) {
  Dict out = node.fields;
  if ((node.kind == NodeKind::task || node.kind == NodeKind::section) &&
      !out.contains("result")) {
    out.set("result", nullptr);
  }
  if (!out.contains("starttime"))
    out.set("starttime", iso_time(node.starttime));
  if (!out.contains("stoptime"))
    out.set("stoptime", node.open ? Value() : Value(iso_time(node.stoptime)));
  if (!node.open && !out.contains("runtime")) out.set("runtime", node.runtime);
  out.set("extra", node.extra);
  for (Group group : groups_of(node)) out.set(group_key(group), nullptr);
  return out;
}

// The tree as JSON text, without a copy of it: each node's own record is
// built, its children are written in place.
class TreeJson {
 public:
  TreeJson(const std::function<void(std::string_view)>& sink, int indent,
           bool compact)
      : sink_(sink), writer_(text_, indent, compact) {}

  void node(const Node& node) {
    const Dict own = own_entries(node);
    const std::vector<Group> groups = groups_of(node);
    writer_.begin_object();
    for (std::size_t i = 0; i < own.size(); ++i) {
      const Value& key = own.key_at(i);
      writer_.key(key);
      const Group* group = nullptr;
      for (const Group& g : groups) {
        if (key == Value(group_key(g))) group = &g;
      }
      if (!group) {
        writer_.value(own.value_at(i));
        continue;
      }
      writer_.begin_array();
      for (const auto& child : node.children) {
        if (in_group(*child, *group)) this->node(*child);
      }
      writer_.end_array();
    }
    writer_.end_object();
    if (text_.size() >= kChunk) flush();
  }

  // The tree before its test suite starts.
  void nothing() {
    writer_.begin_object();
    writer_.end_object();
  }

  void flush() {
    sink_(text_);
    text_.clear();
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  const std::function<void(std::string_view)>& sink_;
  std::string text_;
  JsonWriter writer_;
};

}  // namespace

Node& ResultTree::suite(const char* op) {
  if (!suite_) throw ValueError(std::string(op) + ": no test suite is started");
  return *suite_;
}

Node* ResultTree::top(Stack& stack) {
  // Nodes closed elsewhere (a stopped task, stop_open_contexts) leave the
  // stack here; what lies above a closed node is inside it, closed too.
  while (!stack.empty() && !stack.back()->open) stack.pop_back();
  return stack.empty() ? suite_.get() : stack.back();
}

Node& ResultTree::task(const char* op, const Value& id) {
  if (!id.is_text())
    throw ValueError(std::string(op) + ": a task id is text, not " + id.repr());
  auto it = tasks_.find(id.as_text());
  if (it == tasks_.end()) {
    throw ValueError(std::string(op) + ": no task " + quoted(id) +
                     " was started");
  }
  if (!it->second->open) {
    throw ValueError(std::string(op) + ": task " + quoted(id) +
                     " is already stopped");
  }
  return *it->second;
}

void ResultTree::start_testsuite(const Dict& record) {
  if (suite_)
    throw ValueError("start_testsuite: a test suite is already started");
  suite_ = make_node(NodeKind::testsuite, nullptr);
  apply("start_testsuite", *suite_, record, false);
}

void ResultTree::stop_testsuite(const Dict& record) {
  Node& node = suite("stop_testsuite");
  if (!node.open)
    throw ValueError("stop_testsuite: the test suite is already stopped");
  apply("stop_testsuite", node, record, false);
  // Post-job plugins may still report after the suite's stop record, so
  // what is inside it stays as it is.
  finish(node);
}

// The request and suite identifiers arrive twice: from the replay plugin,
// which found the run's own in its environment, then from the job context's
// computed defaults as it closes the suite. The first value a key gets
// stays.
void ResultTree::add_testsuite_extra(const Dict& extras) {
  Dict& into = suite("add_testsuite_extra").extra;
  for (std::size_t i = 0; i < extras.size(); ++i) {
    const Value* existing = into.find(extras.key_at(i));
    if (existing && !existing->is_null()) continue;
    into.set(extras.key_at(i), extras.value_at(i));
  }
}

void ResultTree::start_task(const Dict& record) {
  Node& parent = suite("start_task");
  const Value id = record.get("id");
  if (!id.is_text() || id.as_text().empty()) {
    throw ValueError("start_task: the record needs a text 'id', not " +
                     id.repr());
  }
  if (tasks_.count(id.as_text())) {
    throw ValueError("start_task: task " + quoted(id) + " is already started");
  }
  Node& node = adopt(parent, make_node(NodeKind::task, &parent));
  apply("start_task", node, record, false);
  tasks_[id.as_text()] = &node;
}

void ResultTree::enter_task(Stack& stack, const Dict& args) {
  Node& node = task("enter_task", args.get("id"));
  top(stack);
  stack.push_back(&node);
}

void ResultTree::stop_task(const Dict& record) {
  check_result("stop_task", record);
  Node& node = task("stop_task", record.get("id"));
  for (auto& child : node.children) {
    if (child->open) force_close(*child, "still open when its task stopped");
  }
  apply("stop_task", node, record, true);
  settle_task(node, record.get("cause"));
  finish(node);
}

void ResultTree::start_plugin(Stack& stack, const Dict& record) {
  Node* at = top(stack);
  if (!at) throw ValueError("start_plugin: no test suite is started");
  // A plugin belongs to the task it runs for, or to the job.
  std::size_t t = find_from_top(stack, NodeKind::task);
  Node& parent = t < stack.size() ? *stack[t] : *suite_;
  Node& node = adopt(parent, make_node(NodeKind::plugin, &parent));
  apply("start_plugin", node, record, false);
  stack.push_back(&node);
}

void ResultTree::stop_plugin(Stack& stack, const Dict& record) {
  check_result("stop_plugin", record);
  top(stack);
  std::size_t at = find_from_top(stack, NodeKind::plugin);
  if (at == stack.size())
    throw ValueError("stop_plugin: no plugin is open on this connection");
  Node& node = *stack[at];
  unwind(stack, at,
         "still open when its plugin " + quoted(node.fields.get("name")) +
             " stopped");
  apply("stop_plugin", node, record, false);
  finish(node);
  stack.pop_back();
}

void ResultTree::start_section(Stack& stack, const Dict& record) {
  Node* parent = top(stack);
  if (!parent) throw ValueError("start_section: no test suite is started");
  const Value id = record.get("id");
  if (id.is_null()) throw ValueError("start_section: the record needs an 'id'");
  Node& node = adopt(*parent, make_node(NodeKind::section, parent));
  apply("start_section", node, record, false);
  stack.push_back(&node);
}

void ResultTree::stop_section(Stack& stack, const Dict& record) {
  check_result("stop_section", record);
  Node* at_top = top(stack);
  std::size_t at;
  if (const Value* id = record.find("id")) {
    at = find_from_top(stack, NodeKind::section, id);
    if (at == stack.size()) {
      throw ValueError("stop_section: section " + quoted(*id) +
                       " is not open on this connection");
    }
  } else {
    if (!at_top || at_top->kind != NodeKind::section || stack.empty()) {
      throw ValueError("stop_section: no section is open on this connection");
    }
    at = stack.size() - 1;
  }
  Node& node = *stack[at];
  unwind(
      stack, at,
      "still open when section " + quoted(node.fields.get("id")) + " stopped");
  apply("stop_section", node, record, true);
  finish(node);
  stack.pop_back();
}

void ResultTree::add_extra(Stack& stack, const Dict& extras) {
  Node* at = top(stack);
  if (!at) throw ValueError("add_extra: no test suite is started");
  merge(at->extra, extras);
}

Dict ResultTree::get_section(Stack& stack) {
  top(stack);
  std::size_t at = find_from_top(stack, NodeKind::section);
  if (at == stack.size())
    throw ValueError("get_section: no section is open on this connection");
  Dict record = stack[at]->fields;
  if (!record.contains("result")) record.set("result", nullptr);
  return record;
}

void ResultTree::stop_open_contexts() {
  if (suite_) force_close(*suite_, "still open when all contexts were stopped");
}

void ResultTree::drop_connection(Stack& stack, bool lost) {
  top(stack);
  const std::string reason = lost ? "connection lost" : "connection closed";
  bool left_open = false;
  Node* entered = nullptr;
  while (!stack.empty()) {
    Node* node = stack.back();
    stack.pop_back();
    if (!node->open) continue;
    if (node->kind == NodeKind::task) {
      // The job process stops the task; its own process only entered it.
      if (!entered) entered = node;
      continue;
    }
    force_close(*node, reason);
    left_open = true;
  }
  if (entered && left_open && lost)
    entered->fields.set("connection_lost", true);
}

void ResultTree::write_json(const std::function<void(std::string_view)>& sink,
                            int indent, bool compact) const {
  TreeJson json(sink, indent, compact);
  if (suite_) {
    json.node(*suite_);
  } else {
    json.nothing();
  }
  json.flush();
}

Dict ResultTree::summary() const {
  Dict counts;
  for (const char* name : {"passed", "aborted", "passx", "failed", "blocked",
                           "skipped", "errored", "unknown", "never_ran"}) {
    counts.set(name, 0);
  }
  if (!suite_) return counts;
  for (const auto& child : suite_->children) {
    if (child->kind != NodeKind::task) continue;
    const Value* result = child->fields.find("result");
    std::string name =
        result && result->is_text() ? result->as_text() : "unknown";
    if (!counts.contains(std::string_view(name))) name = "unknown";
    counts.at(name) = counts.at(name).as_int() + 1;
  }
  return counts;
}

}  // namespace tolvar::reporter::detail
