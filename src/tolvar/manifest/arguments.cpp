/*
 * Turns job arguments from a manifest or from command-line words into dictionaries, and a
 * dictionary into shell text. normalize_arguments and parse_cli_args both pass option names
 * through argument_key, so one option has one key whichever source it came from.
 * combine_cli_args_and_script_arguments compares keys as they stand and therefore needs both
 * inputs in that form. generate_argument_string normalizes and checks once more, then quotes each
 * value it writes.
 */
#include <cctype>

#include "tolvar/errors.hpp"
#include "tolvar/manifest/manifest.hpp"
#include "tolvar/manifest/shell.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"

namespace tolvar::manifest {

namespace {

// argparse's test: "-1" and "-.5" are values, not options.
bool is_negative_number(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  std::size_t i = 1;
  while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])))
    ++i;
  if (i == word.size()) return true;
  if (word[i] != '.') return false;
  // Remembers where the fraction starts, so that at least one digit must follow the point: "-.5"
  // is a number, "-5." is not.
  std::size_t digits_from = ++i;
  while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])))
    ++i;
  return i == word.size() && i > digits_from;
}

// A lone "-" counts as a value. "--" counts as an option and is then refused by argument_key,
// because nothing is left after its dashes.
bool is_option_word(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !is_negative_number(word);
}

// The recursion goes one level deep: elements are checked with in_list set, which refuses a
// further list. Null passes here and is dropped later by append_option.
void check_value(const std::string& key, const Value& value, bool in_list) {
  if (value.is_dict() || value.is_object())
    throw TypeError("argument '" + key + "': a " + value.type_name() +
                    " is no argument value");
  if (value.is_list()) {
    if (in_list)
      throw TypeError("argument '" + key +
                      "': a list inside a list is no argument value");
    for (const Value& element : value.as_list())
      check_value(key, element, true);
  }
}

void add_entries(Dict& into, const Dict& mapping) {
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    std::string key = argument_key(mapping.key_at(i));
    check_value(key, mapping.value_at(i), false);
    into.set(std::move(key), mapping.value_at(i));
  }
}

std::string spelling(const std::string& key, ArgumentStyle style) {
  if (key.size() == 1) return "-" + key;
  if (style == ArgumentStyle::current) return "--" + key;
  std::string legacy = "-" + key;
  // The loop also turns the leading dash into '_', so the line after it puts that dash back:
  // "batch-size" becomes "_batch_size", then "-batch_size".
  for (char& c : legacy)
    if (c == '-') c = '_';
  legacy[0] = '-';
  return legacy;
}

void append_option(std::string& out, const std::string& option,
                   const Value& value) {
  // Null and false leave no trace in the output, not even the option name.
  if (value.is_null() || (value.is_bool() && !value.as_bool())) return;
  if (!out.empty()) out += ' ';
  out += option;
  if (value.is_bool()) return;  // a flag
  out += ' ';
  out += shell_quote(value.str());
}

}  // namespace

std::string argument_key(const Value& name) {
  if (!name.is_text())
    throw ValueError("argument name " + name.repr() + " is not text");
  std::string_view text = name.as_text();
  std::string_view bare = text;
  // At most two dashes go. "---x" leaves "-x", which fails the test for a leading letter or digit.
  for (int dashes = 0; dashes < 2 && bare.starts_with('-'); ++dashes)
    bare.remove_prefix(1);
  bool valid = !bare.empty() && pytext::is_ascii_alnum(bare[0]);
  for (char c : bare)
    valid = valid && (pytext::is_ascii_alnum(c) || c == '-' || c == '_');
  if (!valid)
    throw ValueError("argument name " + pytext::str_repr(text) +
                     " is not an option name (letters, digits, '-' and '_', "
                     "starting with a letter or digit)");
  std::string key(bare);
  // Folding '_' into '-' makes the result stable: "--batch_size" gives "batch-size", and a second
  // pass changes nothing.
  for (char& c : key)
    if (c == '_') c = '-';
  return key;
}

NormalizedArguments normalize_arguments(const Value& arguments) {
  NormalizedArguments out;
  if (arguments.is_null()) return out;
  if (arguments.is_dict()) {
    add_entries(out.arguments, arguments.as_dict());
    return out;
  }
  if (!arguments.is_list())
    throw TypeError("arguments must be a mapping or a list, not " +
                    arguments.type_name());
  for (const Value& element : arguments.as_list()) {
    if (element.is_dict()) {
      add_entries(out.arguments, element.as_dict());
    } else if (element.is_text() || element.is_number() || element.is_bool()) {
      // Words are kept in list order and not parsed, so the text "--fast" in a list stays a word
      // and never becomes an option.
      out.extra_words.push_back(element.str());
    } else {
      throw TypeError("arguments list: a " + element.type_name() +
                      " is neither a mapping of options nor a word");
    }
  }
  return out;
}

Dict parse_cli_args(const std::vector<std::string>& words) {
  Dict out;
  auto add = [&out](std::string key, Value value) {
    if (Value* seen = out.find(key)) {
      // A repeated option collects its values: "--x 1 --x 2" first stores "1", then wraps it as a
      // list and appends "2".
      if (!seen->is_list()) *seen = Value::list({*seen});
      seen->as_list().push_back(std::move(value));
    } else {
      out.set(std::move(key), std::move(value));
    }
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!is_option_word(word))
      throw ValueError("command-line word " + pytext::str_repr(word) +
                       " is neither an option nor an option's value; words "
                       "for the end of the job command line go after '--'");
    std::size_t eq = word.find('=');
    std::string key = argument_key(Value(word.substr(0, eq)));
    // The split is at the first '=', so "--x=a=b" gives "a=b", and a value attached this way may
    // begin with a dash.
    if (eq != std::string::npos) {
      add(std::move(key), Value(word.substr(eq + 1)));
    } else if (i + 1 < words.size() && !is_option_word(words[i + 1])) {
      // Advancing i consumes the value, or the loop would refuse it as a stray word. "--offset -1"
      // works because "-1" is no option word.
      add(std::move(key), Value(words[++i]));
    } else {
      add(std::move(key), Value(true));
    }
  }
  return out;
}

Dict combine_cli_args_and_script_arguments(const Dict& cli_args,
                                           const Dict& script_arguments) {
  Dict out = script_arguments;
  // A command-line value replaces the script's value whole; lists under the same key are not
  // joined.
  for (std::size_t i = 0; i < cli_args.size(); ++i)
    out.set(cli_args.key_at(i), cli_args.value_at(i));
  return out;
}

std::string generate_argument_string(const Dict& arguments,
                                     ArgumentStyle style) {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string key = argument_key(arguments.key_at(i));
    const Value& value = arguments.value_at(i);
    check_value(key, value, false);
    std::string option = spelling(key, style);
    // A list repeats its option, so x with [1, 2] gives "-x 1 -x 2", and an empty list gives
    // nothing.
    if (value.is_list()) {
      for (const Value& element : value.as_list())
        append_option(out, option, element);
    } else {
      append_option(out, option, value);
    }
  }
  return out;
}

}  // namespace tolvar::manifest
