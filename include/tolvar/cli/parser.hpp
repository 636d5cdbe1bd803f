#pragma once
// tolvar::cli::ArgumentParser: Python's argparse where the command line of
// the system relies on it: option and positional arguments, titled and
// mutually exclusive groups, unique-prefix abbreviations, parse_known_args,
// and help and error texts laid out as argparse lays them out.
//
// Nothing here exits the process. A usage error throws UsageError and
// --help throws HelpRequested; both are ParserExit, a SystemExit, so guards
// that catch ordinary errors (std::exception) let them through to the
// program's main, which prints text() and exits with code().

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {

namespace detail {
struct ParserCore;
}

/// What an argument does with its words (argparse's action names).
enum class Action {
  store,
  store_const,
  store_true,
  store_false,
  append,
  append_const,
  count,
  extend,
  help,
  /// Prints ArgumentOptions::version and ends the program with status 0.
  version,
};

/// How many words an argument takes: '?', '*', '+' or a count; the default
/// (no Nargs) is exactly one word, stored as is rather than as a list.
class TOLVAR_API Nargs {
 public:
  enum class Kind {
    optional,
    zero_or_more,
    one_or_more,
    exactly,
    remainder,
    parser,
    invalid,
  };
  /// '?', '*' or '+'; any other character is refused by add_argument.
  Nargs(char symbol);
  Nargs(int count);
  /// argparse.REMAINDER: every word left, options included.
  static Nargs remainder();
  /// argparse.PARSER: one word, then every word left.
  static Nargs parser();

  Kind kind() const noexcept { return kind_; }
  int count() const noexcept { return count_; }

 private:
  Nargs(Kind kind, int count) : kind_(kind), count_(count) {}
  Kind kind_;
  int count_;
};

/// A conversion for an argument's words. `name` is what a failed conversion
/// reports: "invalid <name> value: 'x'". The conversion signals a bad word
/// with ValueError, TypeError, std::invalid_argument or std::out_of_range,
/// or with ArgumentTypeError to give its own message.
struct TOLVAR_API ValueType {
  ValueType(std::string name, std::function<Value(const std::string&)> convert);
  std::string name;
  std::function<Value(const std::string&)> convert;
};

/// Python's int() and float() of the word, as pytext::parse_int and
/// pytext::parse_float read it.
TOLVAR_API ValueType int_type();
TOLVAR_API ValueType float_type();

/// A conversion failure whose text argparse shows as is.
class TOLVAR_API ArgumentTypeError : public Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "ArgumentTypeError"; }
};

/// A mistake in defining arguments: "argument -t/--testbed-file:
/// conflicting option string: -t".
class TOLVAR_API ArgumentError : public Exception {
 public:
  using Exception::Exception;
  const char* kind() const noexcept override { return "ArgumentError"; }
};

/// The parser asks the program to end: print text() (to standard output
/// for status 0, to standard error otherwise) and exit with code().
class TOLVAR_API ParserExit : public SystemExit {
 public:
  ParserExit(int status, std::string text);
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

/// A bad command line: text() is the usage line and "prog: error: <error>";
/// status 2.
class TOLVAR_API UsageError : public ParserExit {
 public:
  UsageError(const std::string& usage, const std::string& prog,
             std::string error);
  /// The message alone: "the following arguments are required: jobfile".
  const std::string& error() const noexcept { return error_; }

 private:
  std::string error_;
};

/// -h/--help was given: text() is the help; status 0.
class TOLVAR_API HelpRequested : public ParserExit {
 public:
  explicit HelpRequested(std::string help) : ParserExit(0, std::move(help)) {}
};

/// The settings of one argument; fields follow argparse's keywords. Give
/// them in this order with designated initializers:
///   parser.add_argument({"-t", "--testbed-file"},
///                       {.dest = "testbed_file", .metavar = "",
///                        .help = "Specify testbed file location"});
/// (Every field of these settings structs has an initializer, so g++ does
/// not warn about the fields a designated initializer leaves out.)
struct ArgumentOptions {
  /// Empty: derived as argparse derives it ("--testbed-file" gives
  /// testbed_file, "-clean_file" clean_file).
  std::string dest{};
  Action action = Action::store;
  /// Absent: one word.
  std::optional<Nargs> nargs{};
  std::optional<Value> const_value{};
  /// Absent: the parser's default for the destination, else null (false
  /// for store_true, true for store_false). SUPPRESS leaves the
  /// destination out of the namespace unless the argument is given.
  std::optional<Value> default_value{};
  std::optional<ValueType> type{};
  /// Empty: any value.
  List choices{};
  /// Options only; positionals are required unless nargs is '?' or '*'.
  std::optional<bool> required{};
  /// Absent: derived (DEST for options, dest for positionals); "" shows
  /// nothing.
  std::optional<std::string> metavar{};
  /// SUPPRESS hides the argument.
  std::string help{};
  /// Action::version: the text printed; "{prog}" is replaced.
  std::string version{};
};

class ArgumentParser;
class MutuallyExclusiveGroup;

/// What the parser and its groups share: adding arguments. Groups belong to
/// their parser and live as long as it.
class TOLVAR_API ArgumentContainer {
 public:
  ArgumentContainer(const ArgumentContainer&) = delete;
  ArgumentContainer& operator=(const ArgumentContainer&) = delete;

  /// An option when the first name starts with '-' (all names must then),
  /// a positional for one other name. Definition mistakes throw
  /// ArgumentError (conflicting option strings), ValueError or TypeError
  /// with argparse's message.
  void add_argument(std::vector<std::string> names,
                    ArgumentOptions options = {});
  /// Arguments of the group exclude each other on the command line.
  MutuallyExclusiveGroup& add_mutually_exclusive_group(bool required = false);

 protected:
  ArgumentContainer(detail::ParserCore* core, bool is_exclusive)
      : core_(core), is_exclusive_(is_exclusive) {}
  ~ArgumentContainer() = default;
  /// Records a new action (by its index) where this container keeps it.
  virtual void adopt(std::size_t action) = 0;

  detail::ParserCore* core_;
  bool is_exclusive_;

  friend class MutuallyExclusiveGroup;
  friend struct detail::ParserCore;
};

/// A titled section of the help.
class TOLVAR_API ArgumentGroup final : public ArgumentContainer {
 public:
  /// Made by ArgumentParser::add_argument_group.
  ArgumentGroup(detail::ParserCore* core, std::size_t index)
      : ArgumentContainer(core, false), index_(index) {}

 private:
  void adopt(std::size_t action) override;
  std::size_t index_;
};

class TOLVAR_API MutuallyExclusiveGroup final : public ArgumentContainer {
 public:
  /// Made by add_mutually_exclusive_group.
  MutuallyExclusiveGroup(detail::ParserCore* core, ArgumentContainer* container,
                         std::size_t index)
      : ArgumentContainer(core, true), container_(container), index_(index) {}

 private:
  void adopt(std::size_t action) override;
  ArgumentContainer* container_;
  std::size_t index_;
};

/// How help texts are laid out (argparse's formatter classes).
enum class HelpFormatter {
  plain,            // HelpFormatter: every text refilled
  raw_description,  // RawDescriptionHelpFormatter: descriptions kept as written
  raw_text,         // RawTextHelpFormatter: argument help kept as written too
};

struct ParserOptions {
  /// Empty: the program's file name, as argparse takes sys.argv[0].
  std::string prog{};
  /// Absent: generated from the arguments. "{prog}" is replaced.
  std::optional<std::string> usage{};
  /// "{prog}" is replaced in the description and the epilog.
  std::string description{};
  std::string epilog{};
  HelpFormatter formatter = HelpFormatter::plain;
  /// The default of every argument that does not set its own.
  std::optional<Value> argument_default{};
  bool add_help = true;
  bool allow_abbrev = true;
};

/// One line of a subcommand listing in the help.
struct SubcommandEntry {
  std::string name{};
  std::string help{};
};

/// The subcommand positional: the first positional word, which must be one
/// of `choices`, and every word after it, stored as a list at `dest`.
/// `entries` are listed under it in the help, as argparse lists its
/// subparsers.
struct SubcommandOptions {
  /// A title or a description puts the listing in its own section.
  std::string title{};
  std::string description{};
  std::string dest = "command";
  std::optional<std::string> metavar{};
  std::string help{};
  List choices{};
  std::vector<SubcommandEntry> entries{};
};

/// What parse_known_args found: the namespace and the words it did not know.
struct KnownArgs {
  Namespace args{};
  std::vector<std::string> extras{};
};

class TOLVAR_API ArgumentParser final : public ArgumentContainer {
 public:
  explicit ArgumentParser(ParserOptions options = {});
  ~ArgumentParser();
  ArgumentParser(ArgumentParser&&) = delete;

  const std::string& prog() const;

  /// A titled section; the reference lives as long as the parser.
  ArgumentGroup& add_argument_group(std::string title,
                                    std::string description = {});
  void add_subcommands(SubcommandOptions options);

  /// argparse's set_defaults: defaults by destination, for arguments added
  /// before or after, and destinations no argument has.
  void set_defaults(const Dict& defaults);
  /// The default of `dest`; null when none.
  Value get_default(const std::string& dest) const;

  /// Parses every word; an unrecognised one is a UsageError.
  Namespace parse_args(const std::vector<std::string>& words) const;
  /// Fills `into`: destinations it already holds keep their value unless
  /// an argument on the command line sets them.
  void parse_args(const std::vector<std::string>& words, Namespace& into) const;
  /// Parses what it knows; the other words come back in their order.
  KnownArgs parse_known_args(const std::vector<std::string>& words) const;
  std::vector<std::string> parse_known_args(
      const std::vector<std::string>& words, Namespace& into) const;

  /// "usage: ...\n".
  std::string format_usage() const;
  std::string format_help() const;
  /// Throws UsageError with this parser's usage and `message`.
  [[noreturn]] void error(const std::string& message) const;

 private:
  void adopt(std::size_t action) override;
  std::unique_ptr<detail::ParserCore> owned_core_;
};

}  // namespace tolvar::cli
