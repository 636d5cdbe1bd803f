#pragma once
// Subcommands of the tolvar program ("tolvar run job ...") and the table
// that names them. The table lists every subcommand with its help, so
// "tolvar --help" shows them all; a row gets its factory when the code that
// implements it registers (a module loaded by the program, or a test).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/cli/parser.hpp"

namespace tolvar::cli {

/// What a command's help is built from. "{prog}" in the usage and the
/// description is replaced by the command's program text ("tolvar run job").
struct CommandOptions {
  std::string name{};
  std::string help{};
  /// Empty: generated from the arguments.
  std::string usage{};
  std::string description{};
  HelpFormatter formatter = HelpFormatter::plain;
};

/// A subcommand. dispatch() builds its parser from its options, then calls
/// main() with the words after the command path.
class TOLVAR_API Command {
 public:
  explicit Command(CommandOptions options);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const { return options_.name; }
  const std::string& help() const { return options_.help; }
  const std::string& usage() const { return options_.usage; }
  const std::string& description() const { return options_.description; }

  /// The parser run() built; throws RuntimeError before that.
  ArgumentParser& parser() const;

  /// Builds the parser with `prog` ("tolvar run job") and calls main().
  /// Its exit status: main's, or 0 for nullopt.
  int run(const std::string& prog, std::vector<std::string> argv);

 protected:
  /// Parses `argv` with parser() (which throws UsageError or
  /// HelpRequested) and does the work. nullopt means success.
  virtual std::optional<int> main(std::vector<std::string> argv) = 0;

 private:
  CommandOptions options_;
  std::unique_ptr<ArgumentParser> parser_;
};

/// "--version", which prints "tolvar <version>" and ends the program.
TOLVAR_API void add_version_argument(ArgumentContainer& container);

using CommandFactory = std::function<std::unique_ptr<Command>()>;

struct CommandEntry {
  std::vector<std::string> path{};  // {"run", "job"}
  std::string help{};
  CommandFactory factory{};  // empty until registered
};

/// Subcommands by path. A path is never both a command and the start of
/// another command's path ("run" next to "run job").
class TOLVAR_API CommandTable {
 public:
  CommandTable() = default;
  /// The program's subcommands, none registered yet: "run job",
  /// "run manifest", "logs view".
  static CommandTable builtin();

  /// Plugs `factory` into the row for `path`, or adds the row. An empty
  /// `help` keeps the row's help. Throws ValueError for an empty path or
  /// word, a path that already has a factory, or a path that clashes with
  /// another as described above.
  void register_command(std::vector<std::string> path, std::string help,
                        CommandFactory factory);
  const std::vector<CommandEntry>& entries() const { return entries_; }
  /// nullptr when no row has this path.
  const CommandEntry* find(const std::vector<std::string>& path) const;

 private:
  std::vector<CommandEntry> entries_;
};

/// The program's table, starting as CommandTable::builtin().
TOLVAR_API CommandTable& command_table();
/// command_table().register_command(...)
TOLVAR_API void register_command(std::vector<std::string> path,
                                 std::string help, CommandFactory factory);

/// Runs the subcommand the words name. Walks the path one word at a time
/// with a parser per level ("tolvar", "tolvar run"), so "--help" at a level
/// lists what is below it and a wrong word is a UsageError there. Returns
/// the command's exit status. Throws ParserExit (usage error, help),
/// NotImplementedError for a listed command nobody registered, and
/// whatever the command throws.
TOLVAR_API int dispatch(const CommandTable& table, const std::string& prog,
                        const std::vector<std::string>& words);
/// dispatch(command_table(), basename of argv[0], argv[1...]).
TOLVAR_API int dispatch(int argc, char** argv);

}  // namespace tolvar::cli
