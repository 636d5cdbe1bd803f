/*
 * Walks a job's result tree two levels deep, tasks and then their sections, and turns those that
 * did not pass into indented lines, reading missing or mistyped nodes as empty.
 */
#include "tolvar/runvex/failure_list.hpp"

namespace tolvar::runvex {

namespace {

// A result that is missing or not text counts as passed, so its node goes unlisted.
bool did_not_pass(const Value& result) {
  return result.is_text() &&
         results::did_not_pass(results::from_text(result.as_text()).kind());
}

const List& list_at(const Value& node, const char* key) {
  // Static because the function returns a reference, which must outlive the call.
  static const List empty;
  if (!node.is_dict()) return empty;
  const Value* value = node.as_dict().find(key);
  return value && value->is_list() ? value->as_list() : empty;
}

Value field(const Value& node, const char* key) {
  return node.is_dict() ? node.as_dict().get(key) : Value();
}

// "name (result): reason", as ctest's list puts each test's verdict last;
// a cause already given on the line above is not given again.
std::string entry(const Value& node, const Value& said = {}) {
  std::string line =
      field(node, "id").str() + " (" + field(node, "result").str() + ")";
  const Value reason = field(node, "reason");
  // A section failing with its task's own reason, say "timeout", gets only its name and result.
  if (reason.is_text() && !reason.as_text().empty() && reason != said)
    line += ": " + reason.as_text();
  return line;
}

}  // namespace

std::string failure_list(const Value& details) {
  std::string lines;
  for (const Value& task : list_at(details, "tasks")) {
    if (!did_not_pass(field(task, "result"))) continue;
    lines += "\t" + entry(task) + "\n";
    // Reached only for a task that did not pass: a failed section under a passed task stays out.
    for (const Value& section : list_at(task, "sections")) {
      if (did_not_pass(field(section, "result")))
        lines += "\t    " + entry(section, field(task, "reason")) + "\n";
    }
  }
  if (lines.empty()) return lines;
  return "The following tasks and testcases did not pass:\n" + lines;
}

}  // namespace tolvar::runvex
