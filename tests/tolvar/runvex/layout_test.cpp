// The table of src/tolvar/runvex/README.md, held to the tree and to the
// build: a newcomer reads there whether a file is core or which module's
// library it is part of.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "support/program.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;

const fs::path kFolder = test_support::kSource / "src/tolvar/runvex";

// File (relative to the folder) -> its "built into" cell.
std::map<std::string, std::string> table() {
  std::map<std::string, std::string> rows;
  std::istringstream in(os::fs::read_text(kFolder / "README.md"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("| ") || !line.ends_with(" |")) continue;
    const std::size_t bar = line.find(" | ", 2);
    if (bar == std::string::npos) continue;
    std::string file = line.substr(2, bar - 2);
    if (file == "file" || file == "---") continue;
    rows[file] = line.substr(bar + 3, line.size() - bar - 5);
  }
  return rows;
}

// The build target a cell names: "core" is the platform library, a
// module's library lib/a/b/c.so the module target mod_a_b_c; empty for a
// cell that names no one target (a header, data, the python3 extension).
std::string target_of(std::string_view cell) {
  if (cell == "core") return "tolvar_lib";
  if (!cell.starts_with("`lib/") || !cell.ends_with(".so`") ||
      cell.find(',') != std::string_view::npos)
    return {};
  std::string path(cell.substr(5, cell.size() - 9));
  for (char& c : path)
    if (c == '/') c = '_';
  return "mod_" + path;
}

TEST(RunvexLayout, EveryFileOfTheFolderHasARow) {
  std::map<std::string, std::string> rows = table();
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(kFolder)) {
    if (!entry.is_regular_file()) continue;
    std::string file = entry.path().lexically_relative(kFolder).string();
    if (file != "README.md") files.insert(file);
  }
  for (const std::string& file : files)
    EXPECT_TRUE(rows.contains(file)) << file << " has no row in README.md";
  for (const auto& [file, cell] : rows)
    EXPECT_TRUE(files.contains(file))
        << "README.md has a row for " << file << ", which is not there";
}

// The compile database says which target compiles each source.
TEST(RunvexLayout, EachSourceIsBuiltIntoWhatItsRowSays) {
  std::map<std::string, std::string> rows = table();
  const fs::path database =
      fs::path(TOLVAR_BUILD_DIR) / "compile_commands.json";
  Value commands = from_json(os::fs::read_text(database), database.string());
  int checked = 0;
  for (const Value& entry : commands.as_list()) {
    const fs::path source = entry.as_dict().at("file").as_text();
    const std::string file = source.lexically_relative(kFolder).string();
    if (file.starts_with("..")) continue;
    const std::string& command = entry.as_dict().at("command").as_text();
    const std::size_t object = command.find(" -o ");
    ASSERT_NE(object, std::string::npos) << command;
    const std::size_t from = command.find("CMakeFiles/", object);
    const std::size_t to = command.find(".dir/", from);
    ASSERT_NE(to, std::string::npos) << command;
    const std::string target = command.substr(from + 11, to - from - 11);
    // Test programs compile some sources again for themselves.
    if (target != "tolvar_lib" && !target.starts_with("mod_")) continue;
    auto row = rows.find(file);
    if (row == rows.end()) continue;  // the test above names it
    EXPECT_EQ(target_of(row->second), target) << file << ": " << row->second;
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no source of " << kFolder << " in " << database;
}

}  // namespace
}  // namespace tolvar::runvex
