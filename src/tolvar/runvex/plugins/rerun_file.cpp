// The rerun file "rerun.results": its text from a result tree, and its
// content read back from a path or from a run's ZIP archive.

#include <cstdint>
#include <optional>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/runvex/plugins/rerun.hpp"
#include "tolvar/utils/zip.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex::plugins {

namespace {

constexpr std::string_view kHeader =
    "# rerun.results file that contains the information of each task and "
    "their\n"
    "# testcases.\n"
    "# Please Check the following link for more information:\n"
    "# https://tolvar.example.org/media/tolvar/docs/runvex/rerun.html\n";

const Dict& mapping(const Value& value, const std::string& what) {
  if (!value.is_dict())
    throw TypeError(what + " is " + value.type_name() + ", not a mapping");
  return value.as_dict();
}

const List& list_of(const Value& value, const std::string& what) {
  if (!value.is_list())
    throw TypeError(what + " is " + value.type_name() + ", not a list");
  return value.as_list();
}

// Only an absent key throws. A key that is there with a null value is returned as it is, and the
// caller decides what null means.
const Value& field(const Dict& node, std::string_view key,
                   const std::string& what) {
  const Value* value = node.find(key);
  if (value == nullptr)
    throw KeyError(what + " has no '" + std::string(key) + "'");
  return *value;
}

// A result's text form is its lower-case name; a null one reads "None".
Dict section_entry(Value name, const Dict& section, const std::string& what) {
  Dict entry;
  entry.set("name", std::move(name));
  // "failed" is stored as "FAILED", the spelling that in_condition expects when a later run reads
  // the file.
  entry.set("result",
            pytext::ascii_upper(field(section, "result", what).str()));
  return entry;
}

// Builds the mapping that plan_from_file reads back: the script, the common sections under their
// own keys, and the testcases as a list. The text in `what` only serves to say where in the tree
// an error lies.
Dict task_entry(const Dict& task, const std::string& what) {
  Dict entry;
  const Value* testscript = task.find("testscript");
  // A missing script is written as null. On reading, null counts as absent, and the entry is then
  // refused with a KeyError.
  entry.set("testscript", testscript ? *testscript : Value());
  const List& sections =
      list_of(field(task, "sections", what), what + " sections");
  List testcases;
  std::size_t index = 0;
  for (const Value& item : sections) {
    std::string where = what + " section " + std::to_string(index++);
    const Dict& section = mapping(item, where);
    const Value& type = field(section, "type", where);
    // A section whose type is not text, or is a kind not named below, leaves no trace in the file.
    if (!type.is_text()) continue;
    const std::string& kind = type.as_text();
    if (kind == "CommonSetup") {
      entry.set("commonSetup", section_entry("common_setup", section, where));
    } else if (kind == "CommonCleanup") {
      entry.set("commonCleanup",
                section_entry("common_cleanup", section, where));
    } else if (kind == "Testcase") {
      Value id = field(section, "id", where);
      testcases.push_back(section_entry(std::move(id), section, where));
    }
  }
  // Sections unknown (the run's report server was lost): the task stands
  // as a whole, rerun when its result is in a later run's condition.
  if (sections.empty() && task.contains("result") && task.at("result").is_text())
    entry.set("commonSetup", section_entry("common_setup", task, what));
  // Written even when empty. An empty list still counts as present on reading, so such a task can
  // enter a plan only through its commonSetup result.
  entry.set("testcases", std::move(testcases));
  return entry;
}

// The archive's own member, bounded: a rerun file is small, and an archive
// handed to a run is not trusted to say its true size.
std::string read_archive_member(const std::string& path,
                                const std::string& member, std::size_t limit) {
  // Held in an optional so that it can be opened inside the try block and still be used after it.
  std::optional<utils::ZipReader> archive;
  try {
    archive.emplace(path);
  } catch (const utils::ZipError& e) {
    throw ValueError("cannot read " + path + " as a ZIP archive: " + e.what());
  }
  const std::optional<std::uint64_t> index = archive->find(member);
  if (!index)
    throw ValueError("the ZIP archive " + path + " has no member " + member);
  std::optional<std::string> data;
  try {
    data = archive->read(*index, limit);
  } catch (const utils::ZipError& e) {
    throw ValueError("cannot read " + member + " in the ZIP archive " + path +
                     ": " + e.what());
  }
  // No data without an exception means the member went over the limit; damage to the archive
  // arrives as a ZipError above.
  if (!data)
    throw ValueError("the member " + member + " of the ZIP archive " + path +
                     " is larger than " + std::to_string(limit) +
                     " bytes, too large for a rerun file");
  return std::move(*data);
}

// Looks at the last four characters without regard to case, so "run.Zip" counts as an archive. The
// content is not examined.
bool ends_with_zip(std::string_view path) {
  if (path.size() < 4) return false;
  return pytext::ascii_upper(std::string(path.substr(path.size() - 4))) ==
         ".ZIP";
}

}  // namespace

std::string_view rerun_file_header() { return kHeader; }

// Returns only the YAML text, since the caller writes the header itself. A node of the wrong shape
// throws before there is any text, so a partial body is never returned.
std::string rerun_file_body(const Value& details) {
  const Dict& tree = mapping(details, "the job's result tree");
  const List& tasks =
      list_of(field(tree, "tasks", "the job's result tree"), "its tasks");
  Dict content;
  std::size_t index = 0;
  for (const Value& item : tasks) {
    // Tasks are named by position, from "task 0", until the id has been read; errors further down
    // use the id.
    std::string where = "task " + std::to_string(index++);
    const Dict& task = mapping(item, where);
    const Value& id = field(task, "id", where);
    content.set(id, task_entry(task, "task " + id.repr()));
  }
  return yaml::dump(content);
}

// The file name alone picks the way of reading. For an archive, the loader is given a combined
// name such as "run.zip:rerun.results". Failures are thrown, and plan_from_file turns them into a
// warning.
Value read_rerun_file(const std::string& path) {
  if (ends_with_zip(path)) {
    const std::string member(RerunPlugin::kFileName);
    return yaml::load(
        read_archive_member(path, member, RerunPlugin::kArchiveMemberLimit),
        path + ":" + member);
  }
  return yaml::load_file(path);
}

}  // namespace tolvar::runvex::plugins
