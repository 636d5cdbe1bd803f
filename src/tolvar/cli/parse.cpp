// Parsing words as argparse's _parse_known_args does: each word classed as
// an option ('O'), an argument ('A') or the "--" marker ('-'), and the
// arguments matched to actions with argparse's nargs patterns over that
// class string, options and positionals consumed in turns.

#include <algorithm>
#include <map>
#include <regex>
#include <set>

#include "tolvar/cli/parser.hpp"
#include "tolvar/cli/parser_core.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/utils/parser.hpp"

namespace tolvar::cli {

using detail::ActionSpec;
using detail::ParserCore;
using utils::parser::SUPPRESS;

namespace {

// Only a text equal to the marker counts. A null default is not suppressed, so run still puts null
// in the namespace for it.
bool is_suppress(const Value& v) {
  return v.is_text() && v.as_text() == SUPPRESS;
}

// How parse_optional classed one option word. consume_optional works on its own copy and rewrites
// all three fields as it walks a cluster of short flags.
struct OptionMatch {
  std::optional<std::size_t> action;  // none: an option this parser lacks
  // The parser's own spelling, not the typed one: "--verb" found as an abbreviation is held here
  // as "--verbose". For an unknown option it is the whole word.
  std::string option_string;
  // Empty text and none differ: "--name=" carries "", which is passed on as an argument, while
  // "--name" carries none and looks to the following words.
  std::optional<std::string> explicit_arg;
};

// argparse's _get_nargs_pattern, over the word classes: 'A' an argument,
// 'O' an option, '-' the "--" marker.
std::string nargs_pattern(const ActionSpec& a) {
  std::string p;
  // Matches the same words as a count of one, but take_action then stores the bare value instead
  // of a list of one.
  if (!a.nargs) {
    p = "(-*A-*)";
  } else {
    switch (a.nargs->kind()) {
      case Nargs::Kind::optional:
        p = "(-*A?-*)";
        break;
      case Nargs::Kind::zero_or_more:
        p = "(-*[A-]*)";
        break;
      case Nargs::Kind::one_or_more:
        p = "(-*A[A-]*)";
        break;
      case Nargs::Kind::remainder:
        p = "([-AO]*)";
        break;
      case Nargs::Kind::parser:
        p = "(-*A[-AO]*)";
        break;
      case Nargs::Kind::exactly: {
        p = "(-*";
        // A count of 3 gives "(-*A-*A-*A-*)", so a "--" may stand before, between or after the
        // arguments.
        for (int i = 0; i < a.nargs->count(); ++i) p += i ? "-*A" : "A";
        p += "-*)";
        break;
      }
      case Nargs::Kind::invalid:
        p = "(-*A-*)";
        break;
    }
  }
  if (a.is_option()) {
    // options never take "--": drop "-*" and then any '-'
    std::string q;
    // For example "(-*A[A-]*)" becomes "(A[A]*)". An option's arguments therefore end at "--", and
    // the words behind the marker are left for positionals.
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '-' && i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        continue;
      }
      if (p[i] != '-') q += p[i];
    }
    p = q;
  }
  return p;
}

// re.match: anchored at the start, not at the end. Group lengths.
std::optional<std::vector<std::size_t>> match_prefix(const std::string& pattern,
                                                     const std::string& text) {
  std::regex re(pattern);
  std::smatch m;
  // Words beyond the match are no failure; they stay for a later turn or end up as extras. No
  // match at all returns nullopt, which differs from a match of length zero.
  if (!std::regex_search(text, m, re, std::regex_constants::match_continuous))
    return std::nullopt;
  std::vector<std::size_t> out;
  // Each nargs pattern holds exactly one group, so group i of a joined pattern belongs to the i-th
  // action in it, and its length is that action's word count.
  for (std::size_t i = 1; i < m.size(); ++i)
    out.push_back(static_cast<std::size_t>(m.length(i)));
  return out;
}

// The state of a single parse. run sets defaults, classes the words, lets options and positionals
// consume them in turns, and then checks what is missing. The members only accumulate and are not
// reset, so an object serves one call of run.
class Parse {
 public:
  Parse(const ParserCore& core, const std::vector<std::string>& words,
        Namespace& ns)
      : core_(core), words_(words), ns_(ns) {}

  std::vector<std::string> run();

 private:
  [[noreturn]] void fail(const ActionSpec& action,
                         const std::string& message) const {
    // An action without a name gets the bare message. Since fail is declared noreturn, core_.error
    // must leave by an exception or end the process.
    auto name = action_name(action);
    core_.error(name ? "argument " + *name + ": " + message : message);
  }
  std::optional<OptionMatch> parse_optional(const std::string& word) const;
  std::vector<OptionMatch> option_tuples(const std::string& word) const;
  std::size_t match_argument(const ActionSpec& action,
                             const std::string& pattern) const;
  Value value_of(const ActionSpec& action, const std::string& word) const;
  void check_value(const ActionSpec& action, const Value& value) const;
  void take_action(std::size_t action, std::vector<std::string> args);
  void perform(const ActionSpec& action, const Value& value);
  std::size_t consume_optional(std::size_t start);
  std::size_t consume_positionals(std::size_t start);

  // Parser, words and namespace are borrowed and must outlive this object. The namespace is
  // written while parsing runs, so a parse that fails midway can leave it partly filled.
  const ParserCore& core_;
  const std::vector<std::string>& words_;
  Namespace& ns_;
  // One class character for each word, so an index into this string is also an index into words_,
  // and a matched length is a number of words.
  std::string pattern_;
  // Keyed by word index. The ordering matters: run finds the next option with lower_bound and the
  // last one from the end of the map.
  std::map<std::size_t, OptionMatch> option_at_;
  std::vector<std::string> extras_;
  // Every action that was taken, even with its default; this is what the check for required
  // arguments reads.
  std::set<std::size_t> seen_;
  // The narrower set, leaving out actions that merely received their default. Exclusive groups are
  // judged by it.
  std::set<std::size_t> seen_non_default_;
  std::map<std::size_t, std::vector<std::size_t>> conflicts_;
  // Positionals still waiting for words, in declaration order; consume_positionals removes them
  // from the front.
  std::vector<std::size_t> positionals_;
  // Destinations still holding the default put there at the start, with
  // the action it came from: argparse converts only those defaults with the
  // argument's type, once parsing is done.
  std::map<std::string, std::size_t> default_from_;
};

// Returning nullopt makes the word an argument. The tests go from exact to loose: the full word,
// the part before "=", abbreviations and clusters, and only then the cases where a leading dash is
// still an argument. Classing happens before any action runs, so an ambiguous word is an error
// even where a remainder would have taken it.
std::optional<OptionMatch> Parse::parse_optional(
    const std::string& word) const {
  if (word.empty() || word[0] != '-') return std::nullopt;
  if (auto a = core_.find_option(word))
    return OptionMatch{a, word, std::nullopt};
  if (word.size() == 1) return std::nullopt;
  if (auto eq = word.find('='); eq != std::string::npos) {
    std::string opt = word.substr(0, eq);
    if (auto a = core_.find_option(opt))
      return OptionMatch{a, opt, word.substr(eq + 1)};
  }
  auto tuples = option_tuples(word);
  if (tuples.size() > 1) {
    std::string list;
    for (const auto& t : tuples)
      list += (list.empty() ? "" : ", ") + t.option_string;
    core_.error("ambiguous option: " + word + " could match " + list);
  }
  if (tuples.size() == 1) return tuples[0];
  // "-5" is an argument unless this parser has options that look like negative numbers; in that
  // case it goes on as an unknown option.
  if (detail::looks_negative_number(word) && !core_.has_negative_number_options)
    return std::nullopt;
  if (word.find(' ') != std::string::npos) return std::nullopt;
  // No action is attached, yet the word is still classed 'O'; consume_optional later moves it to
  // the extras.
  return OptionMatch{std::nullopt, word, std::nullopt};
}

// Needs a word of at least two characters beginning with '-', which parse_optional has ensured
// before it calls.
std::vector<OptionMatch> Parse::option_tuples(const std::string& word) const {
  std::vector<OptionMatch> out;
  if (word[1] == '-') {
    if (!core_.options.allow_abbrev) return out;
    std::string prefix = word;
    std::optional<std::string> explicit_arg;
    if (auto eq = word.find('='); eq != std::string::npos) {
      prefix = word.substr(0, eq);
      explicit_arg = word.substr(eq + 1);
    }
    // With "--verbose" and "--version" defined, "--ver=1" yields two entries and so the ambiguity
    // error, while "--verb=1" yields one, carrying "1".
    for (const auto& [s, i] : core_.option_index)
      if (s.starts_with(prefix)) out.push_back({i, s, explicit_arg});
  } else {
    std::string short_prefix = word.substr(0, 2);
    std::string short_explicit = word.substr(2);
    // A single dash can be read two ways: "-fo" is "-f" with the text "o", and also a prefix of
    // "-foo". If both options exist, both entries are returned and the word is ambiguous.
    for (const auto& [s, i] : core_.option_index) {
      if (s == short_prefix)
        out.push_back({i, s, short_explicit});
      else if (s.starts_with(word))
        out.push_back({i, s, std::nullopt});
    }
  }
  return out;
}

// Returns how many words the option takes from the front of the class string. Zero is a valid
// answer, given by flags and by optional arguments, so callers must not read it as failure.
std::size_t Parse::match_argument(const ActionSpec& action,
                                  const std::string& pattern) const {
  auto m = match_prefix(nargs_pattern(action), pattern);
  if (!m) {
    std::string msg;
    if (!action.nargs) {
      msg = "expected one argument";
    } else if (action.nargs->kind() == Nargs::Kind::optional) {
      msg = "expected at most one argument";
    } else if (action.nargs->kind() == Nargs::Kind::one_or_more) {
      msg = "expected at least one argument";
    } else {
      int n = action.nargs->count();
      msg = "expected " + std::to_string(n) +
            (n == 1 ? " argument" : " arguments");
    }
    fail(action, msg);
  }
  return (*m)[0];
}

Value Parse::value_of(const ActionSpec& action, const std::string& word) const {
  if (!action.type) return Value(word);
  try {
    return action.type->convert(word);
  } catch (const ArgumentTypeError& e) {
    // A converter that throws ArgumentTypeError supplies its own wording. The other types caught
    // below fall through to the generic "invalid ... value" message; anything else propagates.
    fail(action, e.what());
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  fail(action,
       "invalid " + action.type->name + " value: " + pytext::str_repr(word));
}

// Runs on the converted value, so choices must be given in the argument's type: with an integer
// type, "3" is compared as the number 3.
void Parse::check_value(const ActionSpec& action, const Value& value) const {
  if (action.choices.empty()) return;
  for (const auto& c : action.choices)
    if (c == value) return;
  std::string list;
  for (const auto& c : action.choices)
    list += (list.empty() ? "" : ", ") + c.repr();
  fail(action,
       "invalid choice: " + value.repr() + " (choose from " + list + ")");
}

// argparse's "is the default object" test, where Python compares identity:
// None, True and False are single objects, so equal ones count as the same.
bool same_object(const Value& a, const Value& b) {
  return (a.is_null() && b.is_null()) || (a.is_bool() && b.is_bool() && a == b);
}

void Parse::take_action(std::size_t index, std::vector<std::string> args) {
  const ActionSpec& action = core_.actions[index];
  seen_.insert(index);
  // One word (no nargs) is told apart from the other kinds by `one`.
  const bool one = !action.nargs;
  const auto kind = one ? Nargs::Kind::exactly : action.nargs->kind();
  if (kind != Nargs::Kind::parser && kind != Nargs::Kind::remainder) {
    // Only the first "--" goes. For a zero-or-more positional, the words "-- a -- b" arrive as a
    // whole and leave "a", "--", "b". Remainder and parser actions keep the marker.
    auto dd = std::find(args.begin(), args.end(), "--");
    if (dd != args.end()) args.erase(dd);
  }
  Value value;
  bool is_default = false;
  if (args.empty() && kind == Nargs::Kind::optional) {
    // An option given without its argument takes its const value, while an absent positional takes
    // its default.
    value = action.is_option() ? action.const_value : action.default_value;
    // A text default run through a type counts as a new value, because the conversion makes a new
    // object in Python; an unconverted default stays the default.
    is_default = action.is_option()
                     ? same_object(action.const_value, action.default_value)
                     : !(value.is_text() && action.type);
    // Only text is converted and checked here. A const or default of another kind is used as it
    // is.
    if (value.is_text()) {
      value = value_of(action, value.as_text());
      check_value(action, value);
    }
  } else if (args.empty() && kind == Nargs::Kind::zero_or_more &&
             !action.is_option()) {
    if (!action.default_value.is_null()) {
      value = action.default_value;
      is_default = true;
    } else {
      value = Value::list();
    }
    check_value(action, value);
  } else if (args.size() == 1 && (one || kind == Nargs::Kind::optional)) {
    value = value_of(action, args[0]);
    check_value(action, value);
  } else if (kind == Nargs::Kind::remainder) {
    List items;
    for (const auto& w : args) items.push_back(value_of(action, w));
    value = std::move(items);
  } else if (kind == Nargs::Kind::parser) {
    List items;
    for (const auto& w : args) items.push_back(value_of(action, w));
    // Only the first word is held to the choices; the words after it are kept unchecked. The
    // pattern demands at least one argument.
    check_value(action, items.at(0));
    value = std::move(items);
  } else {
    // Also reached by flags that take no words. Their value is then an empty list, which perform
    // ignores in favour of the const value.
    List items;
    for (const auto& w : args) items.push_back(value_of(action, w));
    for (const auto& v : items) check_value(action, v);
    value = std::move(items);
  }

  if (!is_default) {
    seen_non_default_.insert(index);
    // The clash is reported on the later of the two: with exclusive --a and --b, "--a --b" fails
    // on --b and names --a as the other.
    if (auto it = conflicts_.find(index); it != conflicts_.end())
      for (std::size_t other : it->second)
        if (seen_non_default_.count(other))
          fail(action, "not allowed with argument " +
                           action_name(core_.actions[other]).value_or("None"));
  }
  // The action stays recorded as seen, but nothing is written to the namespace.
  if (is_suppress(value)) return;
  // Thrown as soon as the option's turn comes, so help works even when required arguments are
  // absent. An error met earlier still wins.
  if (action.action == Action::help) throw HelpRequested(format_help(core_));
  if (action.action == Action::version)
    throw ParserExit(0, detail::expand_prog(action.version, core_.options.prog) + "\n");
  perform(action, value);
}

void Parse::perform(const ActionSpec& action, const Value& value) {
  // Matters when two actions share a destination. If --a supplied the text default and --b sets
  // the value, the final pass in run would otherwise write --a's default over it.
  default_from_.erase(action.dest);
  // Appending starts from what the namespace holds, a default included: a default of [1] and one
  // appended 2 give [1, 2]. Null starts an empty list, and any other kind is an error.
  auto items = [&]() -> List {
    Value current = ns_.get(action.dest, Value());
    if (current.is_null()) return {};
    if (current.is_list()) return current.as_list();
    throw AttributeError("'" + current.type_name() +
                         "' object has no attribute 'append'");
  };
  switch (action.action) {
    case Action::store:
      ns_.set(action.dest, value);
      break;
    case Action::store_const:
    case Action::store_true:
    case Action::store_false:
      ns_.set(action.dest, action.const_value);
      break;
    case Action::append: {
      List l = items();
      l.push_back(value);
      ns_.set(action.dest, std::move(l));
      break;
    }
    case Action::append_const: {
      List l = items();
      l.push_back(action.const_value);
      ns_.set(action.dest, std::move(l));
      break;
    }
    case Action::extend: {
      List l = items();
      if (value.is_list()) {
        for (const auto& v : value.as_list()) l.push_back(v);
      } else if (value.is_text()) {
        // list.extend over a text adds its characters, as in argparse
        for (char c : value.as_text()) l.push_back(Value(std::string(1, c)));
      }
      ns_.set(action.dest, std::move(l));
      break;
    }
    case Action::count: {
      Value current = ns_.get(action.dest, Value());
      // Counting continues from the default: with a default of 2, giving the flag twice ends at 4.
      std::int64_t n = current.is_null() ? 0 : current.as_int();
      ns_.set(action.dest, Value(n + 1));
      break;
    }
    // take_action throws for these two before it calls perform.
    case Action::help:
    case Action::version:
      break;
  }
}

// Takes the option at index start, which must be a key of option_at_, and returns the index of the
// first word it did not use.
std::size_t Parse::consume_optional(std::size_t start) {
  OptionMatch m = option_at_.at(start);
  // -xyz: every option of the cluster is found before any takes action
  std::vector<std::pair<std::size_t, std::vector<std::string>>> tuples;
  std::size_t stop = start + 1;
  while (true) {
    if (!m.action) {
      // Only the option word itself becomes an extra. The words after it keep their class and may
      // still go to positionals.
      extras_.push_back(words_[start]);
      return start + 1;
    }
    const ActionSpec& action = core_.actions[*m.action];
    if (m.explicit_arg) {
      // The attached text is tried as a single argument. An action that needs two or more fails
      // inside match_argument.
      std::size_t count = match_argument(action, "A");
      // Take "-xyz", where x and y are flags. x matches zero, so "-y" is looked up with "z" left
      // over; then "-z" is looked up with nothing left and may take the following words. Had y
      // wanted an argument, it would have received "z". The second-character test keeps "--flag=z"
      // out of this path, so that is an error.
      if (count == 0 && m.option_string[1] != '-' && !m.explicit_arg->empty()) {
        tuples.emplace_back(*m.action, std::vector<std::string>{});
        std::string next =
            std::string(1, m.option_string[0]) + (*m.explicit_arg)[0];
        std::string rest = m.explicit_arg->substr(1);
        if (auto a = core_.find_option(next)) {
          m.action = a;
          m.option_string = next;
          m.explicit_arg =
              rest.empty() ? std::nullopt : std::optional<std::string>(rest);
        } else {
          fail(action, "ignored explicit argument " +
                           pytext::str_repr(*m.explicit_arg));
        }
      } else if (count == 1) {
        stop = start + 1;
        tuples.emplace_back(*m.action,
                            std::vector<std::string>{*m.explicit_arg});
        break;
      } else {
        fail(action,
             "ignored explicit argument " + pytext::str_repr(*m.explicit_arg));
      }
    } else {
      std::size_t first = start + 1;
      std::size_t count = match_argument(action, pattern_.substr(first));
      stop = first + count;
      tuples.emplace_back(
          *m.action,
          std::vector<std::string>(words_.begin() + static_cast<long>(first),
                                   words_.begin() + static_cast<long>(stop)));
      break;
    }
  }
  // Runs after the whole cluster is resolved, so a bad letter late in the word leaves none of its
  // flags applied.
  for (auto& [a, args] : tuples) take_action(a, std::move(args));
  return stop;
}

// Gives words from start on to as many waiting positionals as fit, and returns the index after the
// last word used.
std::size_t Parse::consume_positionals(std::size_t start) {
  std::string selected = pattern_.substr(start);
  std::vector<std::size_t> counts;
  // The longest run of positionals that matches wins, and the regex shares out the words: a
  // zero-or-more followed by a single one splits "AAA" into 2 and 1.
  for (std::size_t n = positionals_.size(); n > 0; --n) {
    std::string p;
    for (std::size_t i = 0; i < n; ++i)
      p += nargs_pattern(core_.actions[positionals_[i]]);
    if (auto m = match_prefix(p, selected)) {
      counts = *m;
      break;
    }
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::vector<std::string> args(
        words_.begin() + static_cast<long>(start),
        words_.begin() + static_cast<long>(start + counts[i]));
    start += counts[i];
    take_action(positionals_[i], std::move(args));
  }
  // A positional matched with zero words is used up too and gets no second turn.
  positionals_.erase(positionals_.begin(),
                     positionals_.begin() + static_cast<long>(counts.size()));
  return start;
}

std::vector<std::string> Parse::run() {
  const auto& actions = core_.actions;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    // Values the caller already put in the namespace win over defaults. Among actions sharing a
    // destination, the first declared default is the one set.
    if (a.dest != SUPPRESS && !ns_.has(a.dest) &&
        !is_suppress(a.default_value)) {
      ns_.set(a.dest, a.default_value);
      default_from_[a.dest] = i;
    }
  }
  for (std::size_t i = 0; i < core_.defaults.size(); ++i) {
    std::string key = core_.defaults.key_at(i).str();
    // Parser-wide defaults only fill names that neither the caller nor an action's default has
    // set.
    if (!ns_.has(key)) ns_.set(key, core_.defaults.value_at(i));
  }

  for (const auto& group : core_.exclusives)
    for (std::size_t i = 0; i < group.actions.size(); ++i)
      for (std::size_t j = 0; j < group.actions.size(); ++j)
        if (i != j) conflicts_[group.actions[i]].push_back(group.actions[j]);

  for (std::size_t i = 0; i < words_.size(); ++i) {
    // Everything after the first "--" is an argument, whatever it looks like: "a -v -- -x" gives
    // "AO-A" if -v is an option.
    if (words_[i] == "--") {
      pattern_ += '-';
      pattern_.append(words_.size() - i - 1, 'A');
      break;
    }
    if (auto m = parse_optional(words_[i])) {
      option_at_[i] = std::move(*m);
      pattern_ += 'O';
    } else {
      pattern_ += 'A';
    }
  }

  for (std::size_t i = 0; i < actions.size(); ++i)
    if (!actions[i].is_option()) positionals_.push_back(i);

  std::size_t start = 0;
  std::optional<std::size_t> last_option;
  if (!option_at_.empty()) last_option = option_at_.rbegin()->first;
  // With two single positionals and a flag -v, "a -v b" is "AOA": the first positional takes a,
  // the flag moves start to 2, the loop ends, and the call after it gives b to the second. The
  // bound also guarantees that lower_bound finds an entry.
  while (last_option && start <= *last_option) {
    std::size_t next_option = option_at_.lower_bound(start)->first;
    if (start != next_option) {
      std::size_t end = consume_positionals(start);
      if (end > start) {
        start = end;
        // Remainder and parser positionals can swallow option words, so the next option has to be
        // looked up again.
        continue;
      }
      start = end;
    }
    // No positional wanted the words before the next option, so they become extras.
    if (!option_at_.count(start)) {
      extras_.insert(extras_.end(), words_.begin() + static_cast<long>(start),
                     words_.begin() + static_cast<long>(next_option));
      start = next_option;
    }
    start = consume_optional(start);
  }
  // Needed even when no words are left: positionals that accept zero words get their default
  // through take_action here.
  std::size_t stop = consume_positionals(start);
  extras_.insert(extras_.end(), words_.begin() + static_cast<long>(stop),
                 words_.end());

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& a = actions[i];
    if (seen_.count(i)) continue;
    if (a.required) {
      missing.push_back(action_name(a).value_or("None"));
    } else if (a.default_value.is_text()) {
      // Converts a text default only if it came from this action and is still in place. This
      // happens before the missing arguments are reported, so an invalid default is the error
      // shown first.
      auto it = default_from_.find(a.dest);
      if (it != default_from_.end() && it->second == i)
        ns_.set(a.dest, value_of(a, a.default_value.as_text()));
    }
  }
  if (!missing.empty()) {
    core_.error("the following arguments are required: " +
                pytext::join(missing, ", "));
  }

  for (const auto& group : core_.exclusives) {
    if (!group.required) continue;
    // A positional that only fell back to its default does not satisfy the group.
    bool present =
        std::any_of(group.actions.begin(), group.actions.end(),
                    [&](std::size_t a) { return seen_non_default_.count(a); });
    if (present) continue;
    std::string names;
    for (std::size_t a : group.actions)
      if (!actions[a].is_suppressed())
        names += (names.empty() ? "" : " ") +
                 action_name(actions[a]).value_or("None");
    core_.error("one of the arguments " + names + " is required");
  }
  // The move is explicit because extras_ is a member, which a plain return would copy.
  return std::move(extras_);
}

}  // namespace

// Words that nothing accepted are returned, not treated as an error. A fresh Parse is made for
// each call.
std::vector<std::string> ArgumentParser::parse_known_args(
    const std::vector<std::string>& words, Namespace& into) const {
  return Parse(*core_, words, into).run();
}

KnownArgs ArgumentParser::parse_known_args(
    const std::vector<std::string>& words) const {
  KnownArgs out;
  out.extras = parse_known_args(words, out.args);
  return out;
}

// The strict form: leftover words are an error, raised only after all actions have already written
// to the namespace.
void ArgumentParser::parse_args(const std::vector<std::string>& words,
                                Namespace& into) const {
  auto extras = parse_known_args(words, into);
  if (!extras.empty())
    error("unrecognized arguments: " + pytext::join(extras, " "));
}

Namespace ArgumentParser::parse_args(
    const std::vector<std::string>& words) const {
  Namespace ns;
  parse_args(words, ns);
  return ns;
}

}  // namespace tolvar::cli
