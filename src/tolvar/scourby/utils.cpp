/*
 * Prepares the inputs of a clean. Image options are gathered from parsed arguments into one
 * ImageSets, with JSON texts checked before they are stored. A device selection is split into
 * tokens and then turned into groups of names, and errors on that path quote the whole selection.
 * Cleaner definitions are edited in place so that device aliases become testbed names. These jobs
 * do not depend on one another.
 */
#include "tolvar/scourby/utils.hpp"

#include <memory>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/topology/testbed.hpp"

namespace tolvar::scourby::utils {
namespace {

using pytext::str_repr;

constexpr std::string_view kJsonOption = "--clean-image-json";
constexpr std::string_view kCategories[] = {"device", "os", "group",
                                            "platform"};

log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.scourby.utils");
  return instance;
}

// An append option holds one list of words per occurrence.
void append_words(const Namespace& args, std::string_view dest,
                  std::vector<std::string>& out) {
  // A null destination adds nothing. Words are appended in order, so [["a", "b"], ["c"]] adds a,
  // b, c, and the caller may fill one vector from several options. An occurrence that is not a
  // list counts as a single word.
  const Value value = args.get(dest, Value());
  if (value.is_null()) return;
  if (!value.is_list()) {
    throw TypeError("option destination " + std::string(dest) +
                    " must hold lists of words, not " + value.type_name());
  }
  for (const Value& occurrence : value.as_list()) {
    if (occurrence.is_list()) {
      for (const Value& word : occurrence.as_list()) out.push_back(word.str());
    } else {
      out.push_back(occurrence.str());
    }
  }
}

// Only the outer two levels are checked: {"os": {"x": "y"}} passes, while {"os": "y"} and {"host":
// {}} throw. What the inner names map to is passed on unchecked.
Dict parse_image_json(const std::string& text) {
  Value parsed = from_json(text, kJsonOption);
  if (!parsed.is_dict()) {
    throw ValueError(std::string(kJsonOption) + ": " + str_repr(text) +
                     " is not a JSON object");
  }
  for (std::size_t i = 0; i < parsed.as_dict().size(); ++i) {
    const Value& key = parsed.as_dict().key_at(i);
    bool known = false;
    for (std::string_view category : kCategories)
      known = known || (key.is_text() && key.as_text() == category);
    // The known names are spelled out in this message too, so a new category must be added both
    // here and in kCategories.
    if (!known) {
      throw ValueError(std::string(kJsonOption) + ": unknown key " +
                       key.repr() + " (known: device, os, group, platform)");
    }
    if (!parsed.as_dict().value_at(i).is_dict()) {
      throw ValueError(std::string(kJsonOption) + ": " + key.repr() +
                       " must map names to images");
    }
  }
  return parsed.as_dict();
}

using topology::testbed_of;

// One token of a selection text.
struct Token {
  enum class Kind { open, close, name } kind;
  std::string name;
};

class SelectionError : public ValueError {
 public:
  SelectionError(std::string_view selection, const std::string& problem)
      : ValueError("invalid device selection " + str_repr(selection) + ": " +
                   problem) {}
};

// Commas and blanks are equal and runs of them collapse, so "a, b", "a b" and "a,,b" give the same
// tokens.
bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',';
}

// Quoted text becomes one name with its separators and brackets kept, so "[r1, 'my dev']" gives
// open, r1, my dev, close. There is no escape character; a quote ends at the next one of the same
// kind.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_separator(c)) {
      ++i;
    } else if (c == '[') {
      tokens.push_back({Token::Kind::open, {}});
      ++i;
    } else if (c == ']') {
      tokens.push_back({Token::Kind::close, {}});
      ++i;
    } else if (c == '\'' || c == '"') {
      std::size_t end = text.find(c, i + 1);
      if (end == std::string_view::npos)
        throw SelectionError(text, std::string("unclosed quote ") + c);
      tokens.push_back(
          {Token::Kind::name, std::string(text.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      // c is none of the characters that stop this scan, so at least one character is taken and
      // the outer loop moves on.
      std::size_t end = i;
      while (end < text.size() && !is_separator(text[end]) &&
             text[end] != '[' && text[end] != ']' && text[end] != '\'' &&
             text[end] != '"') {
        ++end;
      }
      tokens.push_back(
          {Token::Kind::name, std::string(text.substr(i, end - i))});
      i = end;
    }
  }
  return tokens;
}

// The first token must be an opening bracket, which the caller checks. depth is 1 inside the outer
// brackets and 2 inside a group; a name at depth 1 forms a group of its own. "[a [b c]]" thus
// gives {a} and {b, c}, and "[]" gives no groups.
std::vector<std::vector<std::string>> parse_brackets(
    std::string_view text, const std::vector<Token>& tokens) {
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> group;
  int depth = 0;
  bool closed = false;
  for (const Token& token : tokens) {
    // A token after the outer bracket has closed is refused, which also keeps depth from going
    // below zero.
    if (closed) throw SelectionError(text, "text after the closing ']'");
    switch (token.kind) {
      case Token::Kind::open:
        if (depth == 2)
          throw SelectionError(text,
                               "groups are nested one level deep at most");
        ++depth;
        break;
      case Token::Kind::close:
        if (depth == 2) {
          if (group.empty()) throw SelectionError(text, "a group is empty");
          groups.push_back(std::move(group));
          // A moved-from vector has unspecified content, so it is cleared before the next group
          // starts.
          group.clear();
        } else {
          closed = true;
        }
        --depth;
        break;
      case Token::Kind::name:
        if (depth == 2) {
          group.push_back(token.name);
        } else {
          groups.push_back({token.name});
        }
        break;
    }
  }
  if (depth != 0) throw SelectionError(text, "unclosed '['");
  return groups;
}

}  // namespace

// Words from a deprecated destination come before those of the current one in the same list.
ImageSets get_image_sets(const Namespace& args) {
  ImageSets sets;
  append_words(args, "device_image_deprecated", sets.by_device);
  append_words(args, "device_image", sets.by_device);
  append_words(args, "os_image_deprecated", sets.by_os);
  append_words(args, "os_image", sets.by_os);
  append_words(args, "group_image", sets.by_group);
  append_words(args, "platform_image", sets.by_platform);
  std::vector<std::string> json_texts;
  append_words(args, "image_set", json_texts);
  // Each word must be a complete JSON object; the objects are kept apart in order, not merged.
  for (const std::string& text : json_texts)
    sets.json.push_back(parse_image_json(text));
  return sets;
}

void update_cleandefs_with_actual_device_names(const Value& testbed,
                                               List& cleandefs) {
  std::shared_ptr<topology::Testbed> tb = testbed_of(testbed);
  if (!tb) return;
  for (Value& definition : cleandefs) {
    if (!definition.is_dict()) continue;
    Value* devices = definition.as_dict().find("devices");
    if (devices == nullptr || !devices->is_list()) continue;
    for (Value& entry : devices->as_list()) {
      const std::string name = entry.str();
      // A real device name wins over an equal alias, and such an entry is left as it is.
      if (tb->device(name)) continue;
      bool found = false;
      for (const topology::DevicePtr& device : tb->devices()) {
        // The first device in testbed order with this alias wins. An entry that matches neither a
        // name nor an alias stays unchanged and is only logged.
        if (device->alias() == name) {
          logger().debug("Cleaner device " + str_repr(name) +
                         " is the alias of " + str_repr(device->name()) + ".");
          entry = device->name();
          found = true;
          break;
        }
      }
      if (!found) {
        logger().warning("A cleaner of class " +
                         str_repr(definition.as_dict().get("class").str()) +
                         " names device " + str_repr(name) +
                         ", which the testbed " + str_repr(tb->name()) +
                         " does not have.");
      }
    }
  }
}

// Brackets change the grouping: "a b" is one group {a, b}, while "[a b]" is two groups, {a} and
// {b}. A selection without names, such as "" or "[]", gives nullopt and a warning, while a
// malformed one throws.
std::optional<std::vector<std::vector<std::string>>> validate_clean_devices(
    std::string_view selection) {
  std::vector<Token> tokens = tokenize(selection);
  std::vector<std::vector<std::string>> groups;
  if (!tokens.empty() && tokens.front().kind == Token::Kind::open) {
    groups = parse_brackets(selection, tokens);
  } else if (!tokens.empty()) {
    std::vector<std::string> group;
    for (const Token& token : tokens) {
      if (token.kind != Token::Kind::name) {
        throw SelectionError(selection,
                             "brackets must enclose the whole selection");
      }
      group.push_back(token.name);
    }
    groups.push_back(std::move(group));
  }
  if (groups.empty()) {
    logger().warning("No devices were selected for clean: the selection " +
                     str_repr(selection) + " is empty.");
    return std::nullopt;
  }
  return groups;
}

// Each pass below swaps two dots for two underscores, so the length is kept and the loop must end:
// "a...b" in out becomes "a__.b".
std::string safe_file_part(std::string_view text) {
  std::string out = os::path::safe_name(text);
  // safe_name keeps ".." inside a longer name; none is left here.
  for (std::size_t at; (at = out.find("..")) != std::string::npos;)
    out.replace(at, 2, "__");
  return out;
}

}  // namespace tolvar::scourby::utils
