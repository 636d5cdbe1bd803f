#pragma once
// The state behind an ArgumentParser and its groups, shared by the parsing
// (parser.cpp) and the help layout (help_format.cpp).

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli::detail {

/// One added argument, settled: what argparse keeps in an Action.
struct ActionSpec {
  std::vector<std::string> option_strings;  // empty for a positional
  std::string dest;
  Action action = Action::store;
  std::optional<Nargs> nargs;  // absent: one word; actions without words: 0
  Value const_value;
  Value default_value;
  std::optional<ValueType> type;
  List choices;
  bool required = false;
  std::optional<std::string> metavar;
  std::string help;
  std::string version;                   // Action::version
  std::vector<SubcommandEntry> entries;  // listed under it in the help

  bool is_option() const { return !option_strings.empty(); }
  bool takes_no_words() const {
    return nargs && nargs->kind() == Nargs::Kind::exactly &&
           nargs->count() == 0;
  }
  bool is_suppressed() const;
};

struct GroupData {
  std::string title;  // empty: no heading
  std::string description;
  std::vector<std::size_t> actions;
};

struct ExclusiveData {
  bool required = false;
  std::vector<std::size_t> actions;
};

struct ParserCore {
  ParserOptions options;
  std::vector<ActionSpec> actions;
  // In the order added: abbreviation matches and their error list follow it.
  std::vector<std::pair<std::string, std::size_t>> option_index;
  std::vector<GroupData> groups;  // [0] positionals, [1] options, then titled
  std::deque<ArgumentGroup> group_handles;  // one per titled group
  std::vector<ExclusiveData> exclusives;
  std::deque<MutuallyExclusiveGroup> exclusive_handles;
  Dict defaults;
  bool has_negative_number_options = false;

  /// Settles and records an argument; `container` receives it.
  void add(ArgumentContainer& container, bool is_exclusive,
           std::vector<std::string> names, ArgumentOptions options);
  /// Records a settled argument, checking its option strings are new.
  std::size_t record(ActionSpec spec);
  std::optional<std::size_t> find_option(std::string_view option) const;

  [[noreturn]] void error(const std::string& message) const;
};

/// argparse's _get_action_name: the option strings joined by '/', else the
/// metavar, else the dest; nullopt when it has none of these.
std::optional<std::string> action_name(const ActionSpec& action);

/// The help layout, as argparse's HelpFormatter does it.
std::string format_usage(const ParserCore& core);
std::string format_help(const ParserCore& core);

/// Python's "-5" / "-.5" test: such words are positionals unless the
/// parser has options that look like negative numbers.
bool looks_negative_number(std::string_view word);

/// "{prog}" replaced by the program name.
std::string expand_prog(std::string_view text, std::string_view prog);

}  // namespace tolvar::cli::detail
