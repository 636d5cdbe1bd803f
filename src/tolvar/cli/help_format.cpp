// The help and usage layout of argparse's HelpFormatter and its raw
// variants, with textwrap's line filling, so help texts read exactly as the
// Python tools they replace printed them. The layout's own lengths count
// bytes: option strings and metavars are ASCII.

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "tolvar/cli/parser_core.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/number.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/pytext/textwrap.hpp"
#include "tolvar/utils/parser.hpp"

namespace tolvar::cli::detail {
namespace {

using utils::parser::SUPPRESS;

using pytext::is_ascii_space;
using pytext::join;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Python's shutil.get_terminal_size().columns: COLUMNS, else the terminal
// on standard output, else 80.
long terminal_columns() {
  if (const char* env = std::getenv("COLUMNS")) {
    try {
      std::int64_t columns = pytext::parse_int(env);
      // Zero and negative values fall through to the terminal's own width.
      if (columns > 0) return static_cast<long>(columns);
    } catch (const ValueError&) {
      // Python takes a COLUMNS that int() cannot read as unset.
    }
  }
  winsize ws{};
  // The call fails when standard output is a pipe or a file, and a terminal that does not know its
  // size reports 0 columns; both end at 80.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

// argparse's _whitespace_matcher.sub(' ', text).strip()
std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool in_blank = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      in_blank = true;
      continue;
    }
    // A run of blanks is written only once a character follows it, and not before the first
    // character, so "  a \n b " gives "a b".
    if (in_blank && !out.empty()) out += ' ';
    in_blank = false;
    out += c;
  }
  return out;
}

// ---- the formatter --------------------------------------------------------

class Formatter {
 public:
  explicit Formatter(const ParserCore& core)
      : core_(core), prog_(core.options.prog), width_(terminal_columns() - 2) {
    // The help column lies at 24 at most and moves left on narrow terminals, though not below 4:
    // 80 columns give a width of 78 and a limit of 24, 30 columns give 28 and 8.
    max_help_position_ = std::min<long>(24, std::max<long>(width_ - 20, 4));
  }

  std::string usage_text(const std::string& prefix) const;
  std::string help() const;

 private:
  std::string metavar(const ActionSpec& a, const std::string& fallback) const;
  std::string format_args(const ActionSpec& a,
                          const std::string& fallback) const;
  std::string invocation(const ActionSpec& a) const;
  std::string actions_usage(const std::vector<std::size_t>& actions) const;
  std::string expand_help(const ActionSpec& a) const;
  std::vector<std::string> split_help(const std::string& text,
                                      long width) const;
  std::string fill_text(const std::string& text, long width,
                        const std::string& indent) const;
  std::string format_text(const std::string& text, long indent) const;
  std::string format_action(const ActionSpec& a, long indent,
                            long help_position) const;

  // Both references point into the caller's core, which must outlive the formatter.
  const ParserCore& core_;
  const std::string& prog_;
  long width_;
  long max_help_position_;
};

// An explicit metavar wins, then the choices written as {a,b}, then the fallback, which the
// callers take from dest.
std::string Formatter::metavar(const ActionSpec& a,
                               const std::string& fallback) const {
  if (a.metavar) return *a.metavar;
  if (!a.choices.empty()) {
    std::vector<std::string> names;
    for (const auto& c : a.choices) names.push_back(c.str());
    return "{" + join(names, ",") + "}";
  }
  return fallback;
}

// Shows in argparse's notation how many words an argument takes. With the metavar F: optional is
// [F], zero or more is [F ...], one or more is F [F ...], and exactly 2 is F F. A remainder drops
// the metavar altogether.
std::string Formatter::format_args(const ActionSpec& a,
                                   const std::string& fallback) const {
  std::string m = metavar(a, fallback);
  if (!a.nargs) return m;
  switch (a.nargs->kind()) {
    case Nargs::Kind::optional:
      return "[" + m + "]";
    case Nargs::Kind::zero_or_more:
      return "[" + m + " ...]";
    case Nargs::Kind::one_or_more:
      return m + " [" + m + " ...]";
    case Nargs::Kind::remainder:
      return "...";
    case Nargs::Kind::parser:
      return m + " ...";
    case Nargs::Kind::exactly: {
      std::vector<std::string> ms(static_cast<std::size_t>(a.nargs->count()),
                                  m);
      return join(ms, " ");
    }
    case Nargs::Kind::invalid:
      break;
  }
  return m;
}

// The left column of the help. A positional shows its bare metavar, without the nargs brackets. An
// option repeats its words after each spelling, so -o and --out with dest "out" give "-o OUT,
// --out OUT".
std::string Formatter::invocation(const ActionSpec& a) const {
  if (!a.is_option()) return metavar(a, a.dest);
  if (a.takes_no_words()) return join(a.option_strings, ", ");
  std::string args = format_args(a, pytext::ascii_upper(a.dest));
  std::vector<std::string> parts;
  for (const auto& s : a.option_strings) parts.push_back(s + " " + args);
  return join(parts, ", ");
}

// Builds what follows the program name. First it notes where exclusive groups need brackets and
// bars, then writes one part per action, then merges the two and tidies the brackets. The numbers
// in `actions` index core_.actions, while the keys of `inserts` are positions within `actions`.
std::string Formatter::actions_usage(
    const std::vector<std::size_t>& actions) const {
  std::set<std::size_t> in_group;
  std::map<std::size_t, std::string> inserts;
  for (const auto& group : core_.exclusives) {
    if (group.actions.empty()) continue;
    auto it = std::find(actions.begin(), actions.end(), group.actions[0]);
    if (it == actions.end()) continue;
    std::size_t start = static_cast<std::size_t>(it - actions.begin());
    std::size_t end = start + group.actions.size();
    // A group is drawn as one only when its members stand in a row here, in the group's order;
    // otherwise they show as ordinary arguments. The length test comes first because std::equal
    // would read past the end of `actions`.
    if (end > actions.size() ||
        !std::equal(group.actions.begin(), group.actions.end(), it))
      continue;
    in_group.insert(group.actions.begin(), group.actions.end());
    std::string open = group.required ? "(" : "[";
    std::string close = group.required ? ")" : "]";
    // Two groups can meet at one position. If the first covers positions 0 and 1 and the second, a
    // required one, starts at 2, the "]" already stored at 2 becomes "] (".
    inserts[start] = inserts.count(start) ? inserts[start] + " " + open : open;
    inserts[end] = inserts.count(end) ? inserts[end] + close : close;
    for (std::size_t i = start + 1; i < end; ++i) inserts[i] = "|";
  }

  std::vector<std::optional<std::string>> parts;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const ActionSpec& a = core_.actions[actions[i]];
    if (a.is_suppressed()) {
      // The empty part keeps positions in step with `actions`. One bar goes with the hidden
      // member: the one before it, or else the one after it. Hiding b in [a | b | c] drops the bar
      // at 1 and leaves [a | c].
      parts.emplace_back();
      if (auto f = inserts.find(i); f != inserts.end() && f->second == "|")
        inserts.erase(f);
      else if (auto g = inserts.find(i + 1);
               g != inserts.end() && g->second == "|")
        inserts.erase(g);
    } else if (!a.is_option()) {
      std::string part = format_args(a, a.dest);
      // The group's own brackets already say that the argument may be left out, so "[F]" becomes
      // "F" inside one.
      if (in_group.count(actions[i]) && part.size() >= 2 &&
          part.front() == '[' && part.back() == ']')
        part = part.substr(1, part.size() - 2);
      parts.emplace_back(part);
    } else {
      std::string part = a.option_strings[0];
      if (!a.takes_no_words())
        part += " " + format_args(a, pytext::ascii_upper(a.dest));
      // Only the first spelling of an option is shown. Members of a group get no brackets of their
      // own, since the group's stand around them.
      if (!a.required && !in_group.count(actions[i])) part = "[" + part + "]";
      parts.emplace_back(part);
    }
  }
  // Inserted from the last position to the first, because each insertion shifts all the parts
  // behind it.
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it)
    parts.insert(parts.begin() + static_cast<long>(it->first), it->second);

  std::string text;
  bool first = true;
  for (const auto& p : parts) {
    if (!p) continue;
    if (!first) text += ' ';
    text += *p;
    first = false;
  }

  // The clean-ups argparse does with re.sub, in its order.
  auto is_open = [](char c) { return c == '[' || c == '('; };
  auto is_close = [](char c) { return c == ']' || c == ')'; };
  // First pass: drop the blank after an opening bracket, which came from joining the parts, so "[
  // -a" becomes "[-a".
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    s += text[i];
    if (is_open(text[i]) && i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  text.swap(s);
  s.clear();
  // Second pass: the same for a blank before a closing bracket, so "-b ]" becomes "-b]".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && i + 1 < text.size() && is_close(text[i + 1])) {
      s += text[++i];
      continue;
    }
    s += text[i];
  }
  text.swap(s);
  s.clear();
  // Third pass: drop pairs with nothing between them. A group whose members are all suppressed has
  // become "[]" or "()" by now.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_open(text[i])) {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] == ' ') ++j;
      if (j < text.size() && is_close(text[j])) {
        i = j;
        continue;
      }
    }
    s += text[i];
  }
  text.swap(s);
  s.clear();
  // Fourth pass: round brackets with no bar inside mean nothing, as when a required group has one
  // visible member, so "(-a A)" becomes "-a A". In "(-a | -b)" no closing bracket lies between the
  // opening one and the bar, so the pair stays.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      std::size_t limit = text.find('|', i + 1);
      if (limit == std::string::npos) limit = text.size();
      std::size_t close = text.rfind(')', limit - 1);
      if (close != std::string::npos && close > i) {
        s += text.substr(i + 1, close - i - 1);
        i = close;
        continue;
      }
    }
    s += text[i];
  }
  // Removed brackets can leave blanks at either end.
  return std::string(pytext::strip(s));
}

// The wrappable parts of a usage: bracketed groups or single words.
std::vector<std::string> usage_parts(const std::string& t) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = t.size();
  while (i < n) {
    if (t[i] == '(' || t[i] == '[') {
      char close = t[i] == '(' ? ')' : ']';
      bool found = false;
      // A closing bracket ends the part only when a blank or the end of the text follows the whole
      // run of them. In "[-o [F]]" the run is "]]", so the option and its optional word stay
      // together and are not split between lines.
      for (std::size_t q = i + 1; q < n; ++q) {
        if (t[q] != close) continue;
        std::size_t r = q;
        while (r < n && t[r] == close) ++r;
        if (r == n || is_ascii_space(t[r])) {
          out.push_back(t.substr(i, r - i));
          i = r;
          found = true;
          break;
        }
      }
      // A bracket with no such end falls through and is read as the start of a plain word.
      if (found) continue;
    }
    if (!is_ascii_space(t[i])) {
      std::size_t r = i;
      while (r < n && !is_ascii_space(t[r])) ++r;
      out.push_back(t.substr(i, r - i));
      i = r;
      continue;
    }
    ++i;
  }
  return out;
}

// A usage text set by the caller is used as it is, without wrapping. The generated one is wrapped
// only when it does not fit on one line together with the prefix.
std::string Formatter::usage_text(const std::string& prefix) const {
  std::string usage;
  if (core_.options.usage) {
    usage = expand_prog(*core_.options.usage, prog_);
  } else if (core_.actions.empty()) {
    usage = prog_;
  } else {
    std::vector<std::size_t> optionals, positionals, all;
    for (std::size_t i = 0; i < core_.actions.size(); ++i)
      (core_.actions[i].is_option() ? optionals : positionals).push_back(i);
    // Options come before positionals, whatever order they were added in.
    all = optionals;
    all.insert(all.end(), positionals.begin(), positionals.end());
    std::string action_usage = actions_usage(all);
    usage = action_usage.empty() ? prog_ : prog_ + " " + action_usage;

    const long text_width = width_;
    if (static_cast<long>(prefix.size() + usage.size()) > text_width) {
      // Built again for options and positionals apart, so that they can start on separate lines.
      auto opt_parts = usage_parts(actions_usage(optionals));
      auto pos_parts = usage_parts(actions_usage(positionals));
      auto get_lines = [&](const std::vector<std::string>& parts,
                           const std::string& indent,
                           const std::string* first_prefix) {
        std::vector<std::string> lines, line;
        // Starts one short because each part below adds its length plus one blank, and the first
        // part on a line has no blank before it. The first line is measured from the prefix when
        // there is one.
        long line_len = static_cast<long>(first_prefix ? first_prefix->size()
                                                       : indent.size()) -
                        1;
        for (const auto& part : parts) {
          // A part wider than the line gets a line to itself instead of being cut; without the
          // test for an empty line, a blank line would come before it.
          if (line_len + 1 + static_cast<long>(part.size()) > text_width &&
              !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_len = static_cast<long>(indent.size()) - 1;
          }
          line.push_back(part);
          line_len += static_cast<long>(part.size()) + 1;
        }
        if (!line.empty()) lines.push_back(indent + join(line, " "));
        // The first line is printed right after the prefix, so it loses the indent that join put
        // before it.
        if (first_prefix && !lines.empty())
          lines[0] = lines[0].substr(indent.size());
        return lines;
      };
      std::vector<std::string> lines;
      // With a short enough name, the arguments start beside it and later lines align under the
      // first one: "usage: " and "tolvar" give an indent of 7 + 6 + 1 = 14. At a width of 78 the
      // limit is 58.5, so with this prefix a name of 51 bytes still fits and one of 52 does not.
      if (static_cast<double>(prefix.size() + prog_.size()) <=
          0.75 * static_cast<double>(text_width)) {
        std::string indent = spaces(prefix.size() + prog_.size() + 1);
        if (!opt_parts.empty()) {
          std::vector<std::string> parts{prog_};
          parts.insert(parts.end(), opt_parts.begin(), opt_parts.end());
          lines = get_lines(parts, indent, &prefix);
          auto more = get_lines(pos_parts, indent, nullptr);
          lines.insert(lines.end(), more.begin(), more.end());
        } else if (!pos_parts.empty()) {
          // With no options, the positionals take their place beside the name.
          std::vector<std::string> parts{prog_};
          parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
          lines = get_lines(parts, indent, &prefix);
        } else {
          lines = {prog_};
        }
      } else {
        // A long name stands alone on the first line, with the arguments below it, indented by the
        // prefix only. They share one line if they fit; otherwise options and positionals are
        // wrapped separately.
        std::string indent = spaces(prefix.size());
        std::vector<std::string> parts = opt_parts;
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(parts, indent, nullptr);
        if (lines.size() > 1) {
          lines = get_lines(opt_parts, indent, nullptr);
          auto more = get_lines(pos_parts, indent, nullptr);
          lines.insert(lines.end(), more.begin(), more.end());
        }
        lines.insert(lines.begin(), prog_);
      }
      usage = join(lines, "\n");
    }
  }
  return prefix + usage + "\n\n";
}

// The text that %(nargs)s gives in a help text, in argparse's notation; a fixed count is written
// in digits.
std::string nargs_text(const ActionSpec& a) {
  if (!a.nargs) return "None";
  switch (a.nargs->kind()) {
    case Nargs::Kind::optional:
      return "?";
    case Nargs::Kind::zero_or_more:
      return "*";
    case Nargs::Kind::one_or_more:
      return "+";
    case Nargs::Kind::remainder:
      return "...";
    case Nargs::Kind::parser:
      return "A...";
    case Nargs::Kind::exactly:
      return std::to_string(a.nargs->count());
    case Nargs::Kind::invalid:
      break;
  }
  return "None";
}

// The %(name)s fields argparse fills in help texts from the action.
std::string Formatter::expand_help(const ActionSpec& a) const {
  // An unknown name gives nullopt, and its text then stays as written. A known field without a
  // value gives null, which prints as None.
  auto field = [&](const std::string& name) -> std::optional<Value> {
    if (name == "prog") return Value(prog_);
    if (name == "dest") return Value(a.dest);
    if (name == "default") return a.default_value;
    if (name == "const") return a.const_value;
    if (name == "metavar") return a.metavar ? Value(*a.metavar) : Value();
    if (name == "help") return Value(a.help);
    if (name == "required") return Value(a.required);
    if (name == "nargs") return a.nargs ? Value(nargs_text(a)) : Value();
    if (name == "type") return a.type ? Value(a.type->name) : Value();
    if (name == "option_strings") {
      List l;
      for (const auto& s : a.option_strings) l.emplace_back(s);
      return Value(std::move(l));
    }
    if (name == "choices") {
      if (a.choices.empty()) return Value();
      std::vector<std::string> names;
      for (const auto& c : a.choices) names.push_back(c.str());
      return Value(join(names, ", "));
    }
    return std::nullopt;
  };
  const std::string& s = a.help;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A lone percent sign at the very end is kept as it is.
    if (s[i] != '%' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    if (s[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (s[i + 1] == '(') {
      auto close = s.find(')', i + 2);
      // Only plain s, r and d conversions are read, without flags or widths, and d prints as s
      // does. With a default of 80, "port (%(default)s)" becomes "port (80)".
      if (close != std::string::npos && close + 1 < s.size() &&
          (s[close + 1] == 's' || s[close + 1] == 'r' || s[close + 1] == 'd')) {
        auto v = field(s.substr(i + 2, close - i - 2));
        // The SUPPRESS marker must not reach the reader, so a field holding it is left unexpanded,
        // as an unknown one is.
        if (v && !(v->is_text() && v->as_text() == SUPPRESS)) {
          out += s[close + 1] == 'r' ? v->repr() : v->str();
          // Stops on the conversion letter; the loop's own step moves past it.
          i = close + 1;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> Formatter::split_help(const std::string& text,
                                               long width) const {
  // Only raw_text keeps the line breaks of argument help; the other formatters collapse the blanks
  // and wrap.
  if (core_.options.formatter == HelpFormatter::raw_text)
    return pytext::split_lines(text);
  return pytext::wrap(collapse_blanks(text), width);
}

std::string Formatter::fill_text(const std::string& text, long width,
                                 const std::string& indent) const {
  // Wider than the test in split_help: any formatter but plain keeps the lines of descriptions and
  // of the epilog. The lines come with their line ends, so none are added here.
  if (core_.options.formatter != HelpFormatter::plain) {
    std::string out;
    for (const auto& line : pytext::split_lines(text, true))
      out += indent + line;
    return out;
  }
  return pytext::fill(collapse_blanks(text), width, indent, indent);
}

std::string Formatter::format_text(const std::string& text, long indent) const {
  // Nothing at all, not even the blank line, so that help() can tell that a group has nothing to
  // show.
  if (text.empty()) return {};
  long text_width = std::max<long>(width_ - indent, 11);
  return fill_text(expand_prog(text, prog_), text_width,
                   spaces(static_cast<std::size_t>(indent))) +
         "\n\n";
}

// Puts the invocation at the left and the help at help_position. With an indent of 2 and a help
// position of 24, 20 columns are left for the invocation: one of 20 bytes shares its line with the
// help, one of 21 pushes the help to the next line.
std::string Formatter::format_action(const ActionSpec& a, long indent,
                                     long help_position) const {
  long help_width = std::max<long>(width_ - help_position, 11);
  // Can be zero or negative on a narrow terminal: an entry at indent 4 with a help position of 4
  // gives -2. The comparison below is therefore signed, and the cast to an unsigned size happens
  // only when the header fits.
  long action_width = help_position - indent - 2;
  std::string header = invocation(a);
  std::string out;
  long indent_first = 0;
  if (a.help.empty()) {
    out = spaces(static_cast<std::size_t>(indent)) + header + "\n";
  } else if (static_cast<long>(header.size()) <= action_width) {
    // Padded to action_width plus two blanks, which ends exactly at help_position, so indent_first
    // stays 0 and the help follows directly.
    out = spaces(static_cast<std::size_t>(indent)) + header +
          spaces(static_cast<std::size_t>(action_width) - header.size()) + "  ";
  } else {
    out = spaces(static_cast<std::size_t>(indent)) + header + "\n";
    indent_first = help_position;
  }
  if (!a.help.empty() && !collapse_blanks(a.help).empty()) {
    std::string help_text = expand_help(a);
    if (!help_text.empty()) {
      auto lines = split_help(help_text, help_width);
      // Keeps lines[0] valid when splitting gives no lines.
      if (lines.empty()) lines.emplace_back();
      out += spaces(static_cast<std::size_t>(indent_first)) + lines[0] + "\n";
      for (std::size_t i = 1; i < lines.size(); ++i)
        out +=
            spaces(static_cast<std::size_t>(help_position)) + lines[i] + "\n";
    }
  } else if (out.back() != '\n') {
    // A help of blanks alone has no text to print, so the padded header line still needs its end.
    out += "\n";
  }
  // Each subcommand is laid out as a positional of its own, two columns further in but with the
  // same help column. If the longest name, of 10 bytes, sets that column to 14, only 8 columns
  // remain for it here and its help drops to the next line.
  for (const auto& entry : a.entries) {
    ActionSpec sub;
    sub.dest = entry.name;
    // Set so that invocation() prints the name itself.
    sub.metavar = entry.name;
    sub.help = entry.help;
    out += format_action(sub, indent + 2, help_position);
  }
  return out;
}

std::string Formatter::help() const {
  // argparse measures every shown invocation at its section's indent
  // (entries too, at the same indent) to place the help column.
  long max_length = 0;
  for (std::size_t g = 0; g < core_.groups.size(); ++g) {
    for (std::size_t i : core_.groups[g].actions) {
      const ActionSpec& a = core_.actions[i];
      if (a.is_suppressed()) continue;
      long len = static_cast<long>(invocation(a).size());
      for (const auto& e : a.entries)
        len = std::max(len, static_cast<long>(e.name.size()));
      max_length = std::max(max_length, len + 2);
    }
  }
  // The 2 added to each length above is the section's indent, and the 2 here is the gap before the
  // help. A longest invocation of 10 puts the help at column 14; longer ones are held at the
  // limit, and those that do not fit get their help on the next line.
  const long help_position = std::min(max_length + 2, max_help_position_);

  std::string out = usage_text("usage: ");
  out += format_text(core_.options.description, 0);
  for (const auto& group : core_.groups) {
    std::string items = format_text(group.description, 2);
    for (std::size_t i : group.actions) {
      const ActionSpec& a = core_.actions[i];
      if (!a.is_suppressed()) items += format_action(a, 2, help_position);
    }
    // A group without a description or a visible argument is left out, title included.
    if (items.empty()) continue;
    // Sections add line ends freely here; the clean-up at the end merges the surplus.
    out += "\n";
    if (!group.title.empty()) out += group.title + ":\n";
    out += items + "\n";
  }
  out += format_text(core_.options.epilog, 0);

  // argparse's final clean-up: no more than one blank line in a row, no
  // blank lines at either end.
  std::string tidy;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n' && tidy.size() >= 2 && tidy[tidy.size() - 1] == '\n' &&
        tidy[tidy.size() - 2] == '\n')
      continue;
    tidy += out[i];
  }
  auto b = tidy.find_first_not_of('\n');
  // Nothing but line ends counts as no help at all.
  if (b == std::string::npos) return {};
  auto e = tidy.find_last_not_of('\n');
  return tidy.substr(b, e - b + 1) + "\n";
}

}  // namespace

std::string format_usage(const ParserCore& core) {
  std::string u = Formatter(core).usage_text("usage: ");
  // usage_text ends with a blank line, which a usage printed alone does not want. The search
  // cannot fail, because the prefix is always there.
  auto e = u.find_last_not_of('\n');
  return u.substr(0, e + 1) + "\n";
}

std::string format_help(const ParserCore& core) {
  return Formatter(core).help();
}

}  // namespace tolvar::cli::detail
