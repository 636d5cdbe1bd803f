/*
 * Turns argument declarations into settled ActionSpec records, kept in one ParserCore that a
 * parser and its groups share. add_argument() on a container goes to ParserCore::add(), which
 * checks the options, works out dest, nargs, required and default, then has record() store the
 * result and adopt() list its index under the container. Groups and option strings refer to
 * actions by position in the actions vector, so entries must not be moved or removed. Errors in
 * the words typed by a user become a UsageError with status 2, while mistakes in a declaration
 * throw ValueError, TypeError or ArgumentError.
 */
#include "tolvar/cli/parser.hpp"

#include <algorithm>
#include <regex>

#include "tolvar/cli/parser_core.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/number.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/utils/parser.hpp"

namespace tolvar::cli {

using detail::ActionSpec;
using detail::ParserCore;
using utils::parser::SUPPRESS;

namespace {

// These labels go into the messages of refuse(), so each must stay the spelling a caller would
// know the action by.
std::string_view action_label(Action a) {
  switch (a) {
    case Action::store:
      return "store";
    case Action::store_const:
      return "store_const";
    case Action::store_true:
      return "store_true";
    case Action::store_false:
      return "store_false";
    case Action::append:
      return "append";
    case Action::append_const:
      return "append_const";
    case Action::count:
      return "count";
    case Action::extend:
      return "extend";
    case Action::help:
      return "help";
    case Action::version:
      return "version";
  }
  // Reached only when no case matched; without a default label the compiler can still warn about
  // an enumerator that has no case.
  return "store";
}

// Works for whichever kind is passed, not just '?'. An absent nargs matches no kind.
bool is_optional_nargs(const std::optional<Nargs>& n, Nargs::Kind kind) {
  return n && n->kind() == kind;
}

}  // namespace

// ---- small public types ---------------------------------------------------

Nargs::Nargs(char symbol) : kind_(Kind::invalid), count_(0) {
  // An unknown symbol leaves the kind invalid instead of throwing here; ParserCore::add() turns it
  // into an error once the action is known.
  if (symbol == '?') kind_ = Kind::optional;
  if (symbol == '*') kind_ = Kind::zero_or_more;
  if (symbol == '+') kind_ = Kind::one_or_more;
}

// Zero is accepted because the actions without words use Nargs(0) themselves; add() refuses a zero
// from the caller for store, append and extend.
Nargs::Nargs(int count)
    : kind_(count < 0 ? Kind::invalid : Kind::exactly), count_(count) {}

Nargs Nargs::remainder() { return Nargs(Kind::remainder, 0); }
Nargs Nargs::parser() { return Nargs(Kind::parser, 0); }

ValueType::ValueType(std::string name_,
                     std::function<Value(const std::string&)> convert_)
    : name(std::move(name_)), convert(std::move(convert_)) {}

ValueType int_type() {
  return ValueType("int", [](const std::string& word) -> Value {
    return Value(pytext::parse_int(word));
  });
}

ValueType float_type() {
  return ValueType("float", [](const std::string& word) -> Value {
    return Value(pytext::parse_float(word));
  });
}

// The text travels with the exception, so nothing is printed at the point of the throw.
ParserExit::ParserExit(int status, std::string text)
    : SystemExit(status), text_(std::move(text)) {}

// The usage text goes in front without a separator. With prog "tool" and error "bad value", the
// text after it is "tool: error: bad value" and a newline. The base class is built first and reads
// error by copy, so moving it into error_ afterwards is in order.
UsageError::UsageError(const std::string& usage, const std::string& prog,
                       std::string error)
    : ParserExit(2, usage + prog + ": error: " + error + "\n"),
      error_(std::move(error)) {}

// ---- building -------------------------------------------------------------

namespace detail {

// SUPPRESS is compared as an ordinary help text, so hiding an argument needs no separate flag.
bool ActionSpec::is_suppressed() const { return help == SUPPRESS; }

bool looks_negative_number(std::string_view word) {
  // Compiled once, at the first call. "-5", "-.5" and "-1.25" match; "-5." and "-1e5" do not,
  // since digits must follow the dot and exponents are not covered.
  static const std::regex re(R"(^-\d+$|^-\d*\.\d+$)");
  return std::regex_search(word.begin(), word.end(), re);
}

// The first source that yields a name wins. An option declared with "-o" and "--out" is named
// "-o/--out"; a positional with no usable metavar or dest but the choices a and b is named
// "{a,b}".
std::optional<std::string> action_name(const ActionSpec& a) {
  if (!a.option_strings.empty()) {
    std::string out;
    for (const auto& s : a.option_strings) out += (out.empty() ? "" : "/") + s;
    return out;
  }
  if (a.metavar && *a.metavar != SUPPRESS) return *a.metavar;
  if (!a.dest.empty() && a.dest != SUPPRESS) return a.dest;
  if (!a.choices.empty()) {
    std::string out = "{";
    for (std::size_t i = 0; i < a.choices.size(); ++i)
      out += (i ? "," : "") + a.choices[i].str();
    return out + "}";
  }
  return std::nullopt;
}

// With prog "tool", "run {prog} -h" becomes "run tool -h". The inserted name is not scanned again,
// so a program name that itself holds "{prog}" cannot cause an endless loop.
std::string expand_prog(std::string_view text, std::string_view prog) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto at = text.find("{prog}", pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(prog);
    // Six is the length of "{prog}".
    pos = at + 6;
  }
  out.append(text.substr(pos));
  return out;
}

// Exact match by a linear scan; the result is an index into actions, not into option_index.
std::optional<std::size_t> ParserCore::find_option(
    std::string_view option) const {
  for (const auto& [s, i] : option_index)
    if (s == option) return i;
  return std::nullopt;
}

// The usage is laid out at the moment of the error, so it shows the arguments added up to then.
void ParserCore::error(const std::string& message) const {
  throw UsageError(format_usage(*this), options.prog, message);
}

namespace {

// Refuses settings an action class of argparse does not take.
void refuse(const ActionSpec& spec, const ArgumentOptions& o, bool nargs,
            bool const_value, bool type, bool choices, bool metavar) {
  // Called before add() copies metavar and choices into the spec, so the name comes from the
  // option strings or the dest.
  auto name = action_name(spec).value_or(spec.dest);
  auto no = [&](const char* what) {
    throw TypeError("argument " + name + ": action " +
                    std::string(action_label(spec.action)) + " does not take " +
                    what);
  };
  if (nargs && o.nargs) no("nargs");
  if (const_value && o.const_value) no("const_value");
  if (type && o.type) no("type");
  if (choices && !o.choices.empty()) no("choices");
  if (metavar && o.metavar) no("metavar");
}

}  // namespace

// Settles one argument in a fixed order: kind and dest first, since messages and default lookup
// use them, then the checks of the action, then the default. The parser's state is not touched
// until record(), so a refused argument leaves nothing behind.
void ParserCore::add(ArgumentContainer& container, bool is_exclusive,
                     std::vector<std::string> names, ArgumentOptions o) {
  ActionSpec spec;
  spec.action = o.action;
  // No names at all, or a single name without a leading dash, makes a positional. Two names always
  // mean options, and the loop below then insists on the dash. The empty() test guards
  // names[0][0].
  bool positional = names.empty() || (names.size() == 1 &&
                                      (names[0].empty() || names[0][0] != '-'));
  if (positional) {
    if (names.size() == 1 && !o.dest.empty())
      throw ValueError("dest supplied twice for positional argument");
    if (names.empty() && o.dest.empty())
      throw TypeError("add_argument: a positional needs a name or a dest");
    // Tests whether required was given, not its value, so an explicit false is refused too.
    if (o.required)
      throw TypeError("'required' is an invalid argument for positionals");
    spec.dest = names.empty() ? o.dest : names[0];
    bool optional_count = is_optional_nargs(o.nargs, Nargs::Kind::optional) ||
                          is_optional_nargs(o.nargs, Nargs::Kind::zero_or_more);
    // '?' makes a positional optional. '*' does so only together with a default: '*' alone is
    // required, '*' with a default is not. All other counts, and no nargs, are required.
    spec.required = !optional_count ||
                    (is_optional_nargs(o.nargs, Nargs::Kind::zero_or_more) &&
                     !o.default_value);
  } else {
    std::string first_long;
    for (const auto& s : names) {
      if (s.empty() || s[0] != '-')
        throw ValueError("invalid option string " + pytext::str_repr(s) +
                         ": must start with a character '-'");
      // Remembers the first name that starts with two dashes, as it is preferred for the dest; the
      // size test keeps a lone "-" from being read past its end.
      if (first_long.empty() && s.size() > 1 && s[1] == '-') first_long = s;
    }
    spec.option_strings = names;
    spec.dest = o.dest;
    if (spec.dest.empty()) {
      // "-o" with "--out-file" gives the dest "out_file", while "-x" alone gives "x". A name made
      // of dashes alone leaves nothing to derive from, so the caller must then pass dest.
      std::string from = first_long.empty() ? names[0] : first_long;
      auto b = from.find_first_not_of('-');
      if (b == std::string::npos)
        throw ValueError("dest= is required for options like " +
                         pytext::str_repr(names.back()));
      spec.dest = from.substr(b);
      std::replace(spec.dest.begin(), spec.dest.end(), '-', '_');
    }
    spec.required = o.required.value_or(false);
  }

  // The action's own settings and default, as its argparse class has them.
  Value class_default;
  // Three families: actions that take words keep the caller's nargs, the constant and counting
  // ones are fixed to zero words, and help and version also hide their default.
  switch (o.action) {
    case Action::store:
    case Action::append:
    case Action::extend:
      // This is where a symbol or count that the Nargs constructors could not use is finally
      // reported.
      if (o.nargs && o.nargs->kind() == Nargs::Kind::invalid)
        throw ValueError("invalid nargs value");
      if (o.nargs && o.nargs->kind() == Nargs::Kind::exactly &&
          o.nargs->count() == 0)
        throw ValueError(o.action == Action::store
                             ? "nargs for store actions must be != 0; if you "
                               "have nothing to store, "
                               "actions such as store true or store const may "
                               "be more appropriate"
                             : "nargs for append actions must be != 0; if arg "
                               "strings are not "
                               "supplying the value to append, the append "
                               "const action may be more "
                               "appropriate");
      // A constant stands in for a word that was left out, which can only happen with '?'. A null
      // constant counts as not given.
      if (o.const_value && !o.const_value->is_null() &&
          !is_optional_nargs(o.nargs, Nargs::Kind::optional))
        throw ValueError("nargs must be '?' to supply const");
      spec.nargs = o.nargs;
      break;
    case Action::store_const:
    case Action::append_const:
      // const_value and metavar stay allowed here; the constant is copied into the spec after the
      // switch.
      refuse(spec, o, true, false, true, true, false);
      spec.nargs = Nargs(0);
      break;
    case Action::store_true:
    case Action::store_false:
      refuse(spec, o, true, true, true, true, true);
      spec.nargs = Nargs(0);
      // The constant and the default are opposites: store_true stores true and defaults to false,
      // store_false the other way round.
      spec.const_value = o.action == Action::store_true;
      class_default = o.action == Action::store_false;
      break;
    case Action::count:
      refuse(spec, o, true, true, true, true, true);
      spec.nargs = Nargs(0);
      break;
    case Action::help:
    case Action::version:
      refuse(spec, o, true, true, true, true, true);
      spec.nargs = Nargs(0);
      // SUPPRESS as default marks that these actions have no value of their own to report.
      class_default = Value(SUPPRESS);
      break;
  }
  if (o.action != Action::store_true && o.action != Action::store_false &&
      o.const_value)
    spec.const_value = *o.const_value;
  // The nearest setting wins: the argument's own default, then one from an earlier set_defaults(),
  // then the parser's argument_default, then that of the action. A store_true argument therefore
  // loses its false when argument_default is set. A null argument_default counts as not set.
  if (o.default_value) {
    spec.default_value = *o.default_value;
  } else if (const Value* d = defaults.find(spec.dest)) {
    spec.default_value = *d;
  } else if (options.argument_default && !options.argument_default->is_null()) {
    spec.default_value = *options.argument_default;
  } else {
    spec.default_value = class_default;
  }
  // Moving out of o must wait until here, because refuse() and the default lookup above still read
  // it.
  spec.type = std::move(o.type);
  spec.choices = std::move(o.choices);
  spec.metavar = std::move(o.metavar);
  spec.help = std::move(o.help);
  spec.version = std::move(o.version);

  // A positional without '?' or a defaulted '*' has been settled as required, so it is stopped
  // here as well, before anything is recorded.
  if (is_exclusive && spec.required)
    throw ValueError("mutually exclusive arguments must be optional");
  // If record() throws, the container never learns of the argument.
  std::size_t index = record(std::move(spec));
  container.adopt(index);
}

// All clashes are gathered before any change, so the message names each one and a failed call
// leaves option_index as it was.
std::size_t ParserCore::record(ActionSpec spec) {
  std::vector<std::string> clashes;
  for (const auto& s : spec.option_strings)
    if (find_option(s)) clashes.push_back(s);
  if (!clashes.empty()) {
    throw ArgumentError("argument " + action_name(spec).value_or("") +
                        (clashes.size() == 1
                             ? ": conflicting option string: "
                             : ": conflicting option strings: ") +
                        pytext::join(clashes, ", "));
  }
  // The position the action is about to take. The option strings are indexed under it before the
  // push_back, so nothing may be appended to actions in between.
  std::size_t index = actions.size();
  for (const auto& s : spec.option_strings) {
    option_index.emplace_back(s, index);
    // Set once and never cleared here; a single option such as "-1" changes how words like "-5"
    // are read for the whole parser.
    if (looks_negative_number(s)) has_negative_number_options = true;
  }
  actions.push_back(std::move(spec));
  return index;
}

}  // namespace detail

// Passes itself along so that add() can hand the new index back through adopt(), which each kind
// of container answers differently.
void ArgumentContainer::add_argument(std::vector<std::string> names,
                                     ArgumentOptions options) {
  core_->add(*this, is_exclusive_, std::move(names), std::move(options));
}

MutuallyExclusiveGroup& ArgumentContainer::add_mutually_exclusive_group(
    bool required) {
  // The index is taken before the push_back, so it names the new entry. The handle sits in a
  // deque, where adding more at the end leaves earlier references valid, so callers may keep the
  // one returned.
  std::size_t index = core_->exclusives.size();
  core_->exclusives.push_back({required, {}});
  return core_->exclusive_handles.emplace_back(core_, this, index);
}

void ArgumentGroup::adopt(std::size_t action) {
  // Reached by index because the vector of groups may reallocate when further groups are added.
  core_->groups[index_].actions.push_back(action);
}

void MutuallyExclusiveGroup::adopt(std::size_t action) {
  // Membership is recorded twice: the enclosing container lists the argument for the help, and the
  // exclusive set below ties it to its rivals.
  container_->adopt(action);
  core_->exclusives[index_].actions.push_back(action);
}

// The base starts with a null core because owned_core_ is not built yet at that point; core_ is
// set first thing in the body. The two standard groups must exist, in this order, before the help
// option is added, since adopt() picks them by the fixed positions 0 and 1.
ArgumentParser::ArgumentParser(ParserOptions options)
    : ArgumentContainer(nullptr, false),
      owned_core_(std::make_unique<ParserCore>()) {
  core_ = owned_core_.get();
  // The C library's short form of the program name, without its directory, stands in for an empty
  // prog.
  if (options.prog.empty()) options.prog = program_invocation_short_name;
  core_->options = std::move(options);
  core_->groups.push_back({"positional arguments", {}, {}});
  core_->groups.push_back({"options", {}, {}});
  if (core_->options.add_help)
    add_argument({"-h", "--help"}, {.action = Action::help,
                                    .default_value = Value(SUPPRESS),
                                    .help = "show this help message and exit"});
}

// Defined here, where ParserCore is a complete type, as the unique_ptr needs that to delete it.
ArgumentParser::~ArgumentParser() = default;

const std::string& ArgumentParser::prog() const { return core_->options.prog; }

void ArgumentParser::adopt(std::size_t action) {
  core_->groups[core_->actions[action].is_option() ? 1 : 0].actions.push_back(
      action);
}

ArgumentGroup& ArgumentParser::add_argument_group(std::string title,
                                                  std::string description) {
  std::size_t index = core_->groups.size();
  core_->groups.push_back({std::move(title), std::move(description), {}});
  return core_->group_handles.emplace_back(core_, index);
}

// Adds the subcommand choice as a required positional that skips add() and goes straight to
// record(). A parser holds at most one, recognised by its nargs kind.
void ArgumentParser::add_subcommands(SubcommandOptions o) {
  for (const auto& a : core_->actions)
    if (a.nargs && a.nargs->kind() == Nargs::Kind::parser)
      throw ArgumentError("cannot have multiple subparser arguments");
  ActionSpec spec;
  spec.dest = o.dest;
  spec.nargs = Nargs::parser();
  spec.required = true;
  spec.choices = std::move(o.choices);
  spec.metavar = std::move(o.metavar);
  spec.help = std::move(o.help);
  spec.entries = std::move(o.entries);
  // Group 0 holds the positionals. A title or a description alone is enough for a group of its
  // own, and a missing title becomes "subcommands".
  std::size_t group = 0;
  if (!o.title.empty() || !o.description.empty()) {
    group = core_->groups.size();
    core_->groups.push_back(
        {o.title.empty() ? "subcommands" : o.title, o.description, {}});
    // Nobody receives this handle; it keeps one handle for each titled group.
    core_->group_handles.emplace_back(core_, group);
  }
  std::size_t index = core_->record(std::move(spec));
  core_->groups[group].actions.push_back(index);
}

// Works in both directions: the stored copy serves arguments added later, the loop changes those
// already there. The order matters: an argument with default 1 added before set_defaults() of 2
// ends with 2, but one added afterwards with its own default 1 keeps 1.
void ArgumentParser::set_defaults(const Dict& defaults) {
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    const std::string key = defaults.key_at(i).str();
    core_->defaults.set(key, defaults.value_at(i));
    for (auto& a : core_->actions)
      if (a.dest == key) a.default_value = defaults.value_at(i);
  }
}

// Several arguments may share a dest, so those with a null default are passed over until one has a
// value. Then come the set_defaults() values, which may belong to no argument, and at last a null
// Value.
Value ArgumentParser::get_default(const std::string& dest) const {
  for (const auto& a : core_->actions)
    if (a.dest == dest && !a.default_value.is_null()) return a.default_value;
  return core_->defaults.get(dest, Value());
}

std::string ArgumentParser::format_usage() const {
  return detail::format_usage(*core_);
}
std::string ArgumentParser::format_help() const {
  return detail::format_help(*core_);
}
void ArgumentParser::error(const std::string& message) const {
  core_->error(message);
}

}  // namespace tolvar::cli
