/*
 * Runs the built program for tests, either to its end or as options for a background start, and
 * reads back the report it wrote. Both ways put the program's path first in argv and give it a
 * HOME inside the test's directory.
 */
#include "support/program.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tolvar/os/fs.hpp"

namespace tolvar::test_support {

void ProgramTest::SetUp() {
  // The base class goes first: home() lies in the directory it makes, and create_directory() does
  // not create missing parents.
  TempDirTest::SetUp();
  std::filesystem::create_directory(home());
}

os::RunResult run_program(const std::vector<std::string>& words, const std::filesystem::path& home,
                          os::RunOptions options, const std::filesystem::path& program) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), words.begin(), words.end());
  options.env_update.try_emplace("HOME", home.string());
  if (!options.timeout) options.timeout = std::chrono::minutes(2);
  return os::run(argv, options);
}

std::string path_with_program() {
  const char* path = std::getenv("PATH");
  return kProgram.parent_path().string() + ":" + (path ? path : "");
}

os::RunResult ProgramTest::tolvar(const std::vector<std::string>& words, os::RunOptions options,
                                  const std::filesystem::path& program) const {
  return run_program(words, home(), std::move(options), program);
}

os::SpawnOptions ProgramTest::spawn_options(const std::vector<std::string>& words) const {
  os::SpawnOptions options;
  options.argv = {kProgram.string()};
  options.argv.insert(options.argv.end(), words.begin(), words.end());
  options.env_update["HOME"] = home().string();
  return options;
}

Value ProgramTest::report(const std::filesystem::path& run_dir) {
  return from_json(os::fs::read_text(run_dir / "report.json"));
}

// The result refers into `report`, so the caller must keep that value alive while using it; a
// temporary passed here would leave the reference dangling.
const Dict& ProgramTest::task(const Value& report, std::string_view id) {
  for (const Value& t : report.as_dict().at("tasks").as_list())
    if (t.as_dict().at("id") == Value(std::string(id))) return t.as_dict();
  throw std::runtime_error("no task " + std::string(id));
}

}  // namespace tolvar::test_support
