/*
 * Finds and runs the command that a command line names. A table maps paths of words to factories;
 * dispatch walks the words one level at a time, each level with a parser of its own, until the
 * words taken so far are a path in the table. That entry's factory then makes the command, whose
 * run() builds its parser and calls main(). The shared table starts with built-in entries that
 * have help texts but no factories, so a command must be registered with a factory before dispatch
 * can run it.
 */
#include "tolvar/cli/base.hpp"

#include <algorithm>

#include "tolvar/errors.hpp"
#include "tolvar/info.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::cli {

namespace {

std::string path_text(const std::vector<std::string>& path,
                      std::size_t from = 0) {
  return pytext::join(std::span(path).subspan(from), " ");
}

// True for equal paths too, and an empty prefix fits every path, which is how dispatch lists all
// commands at the top level.
bool starts_with(const std::vector<std::string>& path,
                 const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), path.begin());
}

}  // namespace

Command::Command(CommandOptions options) : options_(std::move(options)) {}

Command::~Command() = default;

ArgumentParser& Command::parser() const {
  if (!parser_)
    throw RuntimeError("command '" + options_.name +
                       "' has no parser: it is built when the command runs");
  return *parser_;
}

int Command::run(const std::string& prog, std::vector<std::string> argv) {
  ParserOptions p;
  p.prog = prog;
  // Left unset when empty: a usage that is set, even to an empty text, replaces the generated one.
  if (!options_.usage.empty()) p.usage = options_.usage;
  p.description = options_.description;
  p.formatter = options_.formatter;
  // Must be in place before main() runs, since parser() throws until then. A second run() replaces
  // it, so a reference kept from an earlier run dangles.
  parser_ = std::make_unique<ArgumentParser>(std::move(p));
  return main(std::move(argv)).value_or(0);
}

void add_version_argument(ArgumentContainer& container) {
  container.add_argument(
      {"--version"},
      {.action = Action::version,
       .help = "show the version of tolvar and exit",
       .version = std::string("tolvar ") + info::version()});
}

CommandTable CommandTable::builtin() {
  CommandTable t;
  t.entries_ = {
      {{"run", "job"}, "runs the provided tolvar job file", {}},
      {{"run", "manifest"},
       "runs the jobs of the provided tolvar manifest file",
       {}},
      {{"logs", "view"}, "serves the logs of a run to a web browser", {}},
  };
  return t;
}

// Adds a command, or completes the entry that already has this path. Keeps the rule that no path
// in the table is the start of another: dispatch stops at the first path it finds and would never
// reach the longer one.
void CommandTable::register_command(std::vector<std::string> path,
                                    std::string help, CommandFactory factory) {
  const std::string name = path_text(path);
  if (path.empty())
    throw ValueError("cannot register a command with an empty path");
  // A word with a dash would look like an option to a level's parser, and a blank would make
  // joined names ambiguous: {"a b"} and {"a", "b"} would both read "a b".
  for (const auto& word : path)
    if (word.empty() || word[0] == '-' ||
        word.find_first_of(" \t\n") != std::string::npos)
      throw ValueError("cannot register command '" + name + "': path word " +
                       "'" + word +
                       "' is empty, starts with '-' or holds a blank");
  for (auto& e : entries_) {
    if (e.path == path) {
      // Only two factories conflict. An empty help or factory leaves the stored one alone, so a
      // call can supply just one of them.
      if (e.factory && factory)
        throw ValueError("command '" + name + "' is already registered");
      if (!help.empty()) e.help = std::move(help);
      if (factory) e.factory = std::move(factory);
      return;
    }
    // Checked both ways: with "run job" in the table, "run" and "run job x" are both refused.
    if (starts_with(e.path, path) || starts_with(path, e.path))
      throw ValueError(
          "cannot register command '" + name + "': it clashes with command '" +
          path_text(e.path) +
          "', and a path cannot both be a command and lead to one");
  }
  entries_.push_back({std::move(path), std::move(help), std::move(factory)});
}

const CommandEntry* CommandTable::find(
    const std::vector<std::string>& path) const {
  // The result points into the table, so registering another command may invalidate it.
  for (const auto& e : entries_)
    if (e.path == path) return &e;
  return nullptr;
}

CommandTable& command_table() {
  // Built on first use, so registrations made during static initialisation find it ready in
  // whatever order they run.
  static CommandTable table = CommandTable::builtin();
  return table;
}

void register_command(std::vector<std::string> path, std::string help,
                      CommandFactory factory) {
  command_table().register_command(std::move(path), std::move(help),
                                   std::move(factory));
}

// For the words "run job x -v" the first round takes "run", the second takes "job", and the
// command found there gets "x -v".
int dispatch(const CommandTable& table, const std::string& prog,
             const std::vector<std::string>& words) {
  std::vector<std::string> path;
  std::vector<std::string> rest = words;
  const CommandEntry* entry = nullptr;
  while (!(entry = table.find(path))) {
    // A level of the path: its parser takes the next word and hands the
    // words after it on, so each level's --help and errors are its own.
    List choices;
    std::vector<SubcommandEntry> listing;
    for (const auto& e : table.entries()) {
      if (!starts_with(e.path, path)) continue;
      // The index is in range: find() has just failed, so an entry that starts with path is longer
      // than it. Each next word is offered once, while the listing keeps a line per command: "run"
      // is one choice with two lines, "run job" and "run manifest".
      Value next(e.path[path.size()]);
      if (std::find(choices.begin(), choices.end(), next) == choices.end())
        choices.push_back(next);
      listing.push_back({path_text(e.path, path.size()), e.help});
    }
    if (choices.empty())
      throw NotImplementedError("no tolvar command starts with '" +
                                path_text(path) + "'");
    std::string level = path.empty() ? prog : prog + " " + path_text(path);
    ArgumentParser parser({.prog = level});
    if (path.empty()) add_version_argument(parser);
    parser.add_subcommands({.metavar = "<command>",
                            .choices = std::move(choices),
                            .entries = std::move(listing)});
    Namespace ns = parser.parse_args(rest);
    // Refers into ns, not into rest, so rest can be cleared and refilled from it.
    const List& taken = ns.get("command").as_list();
    path.push_back(taken.at(0).as_text());
    rest.clear();
    for (std::size_t i = 1; i < taken.size(); ++i)
      rest.push_back(taken[i].as_text());
  }
  const std::string name = path_text(path);
  // Checked only after the walk, so a command without a factory still appears in the help of the
  // levels above it.
  if (!entry->factory)
    throw NotImplementedError(
        "command '" + name +
        "' is not available: nothing in this program provides it");
  std::unique_ptr<Command> command = entry->factory();
  if (!command)
    throw RuntimeError("the factory of command '" + name + "' made no command");
  return command->run(prog + " " + name, std::move(rest));
}

int dispatch(int argc, char** argv) {
  std::string prog = "tolvar";
  // argc may be 0 and argv[0] empty; the default name then stands.
  if (argc > 0 && argv[0] && *argv[0]) {
    prog = argv[0];
    if (auto slash = prog.rfind('/'); slash != std::string::npos)
      prog.erase(0, slash + 1);
  }
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return dispatch(command_table(), prog, words);
}

}  // namespace tolvar::cli
