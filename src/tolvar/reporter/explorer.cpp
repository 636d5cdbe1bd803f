#include "tolvar/reporter/explorer.hpp"

#include "tolvar/errors.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/results/results.hpp"

namespace tolvar::reporter {

namespace {

const Dict& dict_or_empty(const Value& value) {
  static const Dict empty;
  return value.is_dict() ? value.as_dict() : empty;
}

// A reference into `node`, so loops never walk a temporary copy.
const List& list_at(const Dict& node, const char* key) {
  static const List empty;
  const Value* value = node.find(key);
  return value && value->is_list() ? value->as_list() : empty;
}

std::string id_text(const Value& id) {
  return id.is_text() ? id.as_text() : id.str();
}

// One id of a fullid: '.' joins them, so a '.' inside an id is written
// %2E (and '%' itself %25): task "a" with section "b.c" and task "a.b"
// with section "c" stay apart. Blanks and controls are encoded too, so a
// fullid serves as an HTML element id.
std::string fullid_part(const Value& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : id_text(id)) {
    auto u = static_cast<unsigned char>(c);
    if (c == '.' || c == '%' || u <= 0x20 || u == 0x7f) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// What a node says beside its result, where it says it.
void copy_cause(const Dict& node, Dict& out) {
  for (const char* key : {"reason", "data"}) {
    if (const Value* value = node.find(key); value && !value->is_null())
      out.set(key, *value);
  }
}

// A section's log slice is in its own log file, else in the nearest
// enclosing one (the task log).
Value section_details(const Dict& node, const std::string& parent_fullid,
                      const Value& inherited_logfile) {
  Dict out;
  const Value id = node.get("id");
  std::string fullid = parent_fullid + "." + fullid_part(id);
  Value logfile = node.get("logfile");
  if (!logfile.is_text() || logfile.as_text().empty())
    logfile = inherited_logfile;
  out.set("id", id);
  out.set("fullid", fullid);
  Value name = node.get("name");
  out.set("name", name.is_null() ? id : name);
  out.set("type", node.get("type"));
  out.set("result", node.get("result"));
  copy_cause(node, out);
  out.set("runtime", node.get("runtime"));
  if (const Value* begin = node.find("log_begin"); begin && begin->is_int()) {
    Dict logs;
    logs.set("file", logfile.is_text()
                         ? Value(os::path::basename(logfile.as_text()))
                         : Value());
    logs.set("begin", *begin);
    logs.set("size", node.get("log_size", 0));
    out.set("logs", std::move(logs));
  }
  out.set("extra", node.get("extra", Dict()));
  out.set("metadata", Dict());
  List sections;
  for (const Value& child : list_at(node, "sections")) {
    sections.push_back(section_details(dict_or_empty(child), fullid, logfile));
  }
  out.set("sections", std::move(sections));
  return out;
}

Value task_details(const Dict& node) {
  Dict out;
  const Value id = node.get("id");
  Value logfile = node.get("logfile");
  const std::string fullid = fullid_part(id);
  out.set("id", id);
  out.set("fullid", fullid);
  out.set("name", node.get("name", id));
  out.set("testscript", node.get("testscript"));
  out.set("result", node.get("result"));
  copy_cause(node, out);
  out.set("runtime", node.get("runtime"));
  out.set("logfile", logfile);
  List sections;
  for (const Value& child : list_at(node, "sections")) {
    sections.push_back(section_details(dict_or_empty(child), fullid, logfile));
  }
  out.set("sections", std::move(sections));
  return out;
}

}  // namespace

Explorer::Explorer(ReportClient& client) : client_(&client) {}

Explorer::Explorer(Value report) : report_(std::move(report)), fetched_(true) {}

const Value& Explorer::report() {
  if (!fetched_) {
    report_ = client_->get_report();
    fetched_ = true;
  }
  return report_;
}

Value Explorer::details() {
  const Dict& suite = dict_or_empty(report());
  Dict summary;
  for (results::ResultKind kind : results::kResultKinds)
    summary.set(std::string(results::to_text(kind)), 0);
  List tasks;
  std::int64_t total = 0;
  for (const Value& task : list_at(suite, "tasks")) {
    const Dict& node = dict_or_empty(task);
    tasks.push_back(task_details(node));
    ++total;
    Value result = node.get("result");
    if (result.is_text() &&
        summary.contains(std::string_view(result.as_text()))) {
      Value& count = summary.at(result.as_text());
      count = count.as_int() + 1;
    }
  }
  // As the job's own results count it: expected failures are successes.
  double ok = static_cast<double>(summary.at("passed").as_int() +
                                  summary.at("passx").as_int());
  summary.set("success_rate",
              total ? 100.0 * ok / static_cast<double>(total) : 0.0);

  Dict out;
  out.set("name", suite.get("name"));
  out.set("stoptime", suite.get("stoptime"));
  out.set("summary", std::move(summary));
  out.set("tasks", std::move(tasks));
  return out;
}

}  // namespace tolvar::reporter
