// Reading: libyaml's parser gives the events; the composing and the
// constructing follow Python's safe loader step by step (node graph first,
// then values), because its typing, merge keys and error cases are the
// contract, not libyaml's.

#include "tolvar/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/number.hpp"
#include "tolvar/pytext/utf8.hpp"
#include "tolvar/yaml/resolver.hpp"

namespace tolvar::yaml {
namespace {

using detail::ImplicitTag;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
// Python's composer recurses and dies of RecursionError somewhat below
// this depth; we recurse too, and stop here with a message rather than
// run out of stack.
constexpr int kMaxDepth = 1000;
// Aliases are expanded as copies, so a few lines can describe an exponential
// number of nodes; a budget turns such a document into an error instead of
// an exhausted machine. It is far above what a result file of 100,000
// sections holds.
constexpr std::size_t kMaxNodes = 5'000'000;

struct Mark {
  std::size_t line = 0;  // 0-based, as libyaml counts
  std::size_t column = 0;
};

struct Node;

// A cycle through aliases. Python builds a self-referencing list or dict;
// a Value cannot hold one, so it is an error unless the value is dropped.
class RecursiveAlias : public ValueError {
 public:
  using ValueError::ValueError;
};

// An edge of the node graph; one reached through an alias remembers where
// the alias was, to name it if it closes a cycle.
struct Ref {
  Node* node = nullptr;
  const std::string* alias = nullptr;  // the anchor's name, when via an alias
  Mark alias_mark{};
};

struct Node {
  enum class Kind { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  std::string tag;               // full tag after resolution
  bool tag_is_implicit = false;  // resolved from a plain scalar's text
  std::string value;             // scalars
  std::vector<Ref> items;        // sequences
  std::vector<std::pair<Ref, Ref>> pairs;  // mappings
  Mark start;
  bool constructing = false;
};

const char* kind_name(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::scalar: return "scalar";
    case Node::Kind::sequence: return "sequence";
    case Node::Kind::mapping: return "mapping";
  }
  return "node";
}

std::string implicit_tag_name(ImplicitTag tag) {
  switch (tag) {
    case ImplicitTag::str: return "tag:yaml.org,2002:str";
    case ImplicitTag::null: return "tag:yaml.org,2002:null";
    case ImplicitTag::boolean: return "tag:yaml.org,2002:bool";
    case ImplicitTag::integer: return "tag:yaml.org,2002:int";
    case ImplicitTag::floating: return "tag:yaml.org,2002:float";
    case ImplicitTag::timestamp: return "tag:yaml.org,2002:timestamp";
    case ImplicitTag::merge: return "tag:yaml.org,2002:merge";
    case ImplicitTag::value: return "tag:yaml.org,2002:value";
    case ImplicitTag::yaml: return "tag:yaml.org,2002:yaml";
  }
  return "tag:yaml.org,2002:str";
}

struct ValueHash {
  std::size_t operator()(const Value& v) const { return v.hash(); }
};

// Python's dict finds a key by identity before equality, so NaN keys are
// told apart by object: every ".nan" the safe loader makes is one shared
// object, any other NaN one object per node. nullptr for other keys.
const void* nan_identity(const Value& key, const Node& node) {
  if (!key.is_float() || !std::isnan(key.as_float())) return nullptr;
  static const char kShared = 0;
  if (node.kind == Node::Kind::scalar) {
    std::string text;
    for (char c : node.value)
      if (c != '_') text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.erase(0, 1);
    if (text == ".nan") return &kShared;
  }
  return &node;
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&event_); }
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }
  Mark start() const { return {event_.start_mark.line, event_.start_mark.column}; }

 private:
  yaml_event_t event_{};
};

std::string text_of(const yaml_char_t* p) {
  return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

class Reader {
 public:
  Reader(std::string_view text, std::string_view source) : text_(text), source_(source) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { yaml_parser_delete(&parser_); }

  Value read() {
    Node* root = compose_stream();
    if (!root) return Value();
    return construct(Ref{root}, 0);
  }

 private:
  std::string place(Mark at) const {
    return std::string(source_) + ":" + std::to_string(at.line + 1) + ":" +
           std::to_string(at.column + 1) + ": ";
  }

  [[noreturn]] void fail(Mark at, const std::string& problem) const {
    throw ValueError(place(at) + problem);
  }

  [[noreturn]] void fail_parser() const {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string problem = parser_.problem ? parser_.problem : "unknown error";
    if (parser_.error == YAML_READER_ERROR) {
      // libyaml gives a byte offset for encoding errors, not a mark.
      if (parser_.problem_value != -1) {
        char code[16];
        std::snprintf(code, sizeof code, "#x%04X", static_cast<unsigned>(parser_.problem_value));
        problem += std::string(" (") + code + ")";
      }
      fail(mark_at_offset(parser_.problem_offset), problem);
    }
    if (parser_.context) {
      problem += std::string(" (") + parser_.context + " at line " +
                 std::to_string(parser_.context_mark.line + 1) + ", column " +
                 std::to_string(parser_.context_mark.column + 1) + ")";
    }
    fail({parser_.problem_mark.line, parser_.problem_mark.column}, problem);
  }

  Mark mark_at_offset(std::size_t offset) const {
    Mark m;
    for (std::size_t i = 0; i < offset && i < text_.size();
         i += pytext::utf8_char_at(text_, i).size) {
      if (text_[i] == '\n') {
        ++m.line;
        m.column = 0;
      } else {
        ++m.column;
      }
    }
    return m;
  }

  void next(Event& event) {
    if (!yaml_parser_parse(&parser_, event.get())) fail_parser();
  }

  Node* compose_stream() {
    Event start;
    next(start);  // STREAM-START
    Event event;
    next(event);
    Node* root = nullptr;
    if (event->type == YAML_DOCUMENT_START_EVENT) {
      root = compose_document();
      Event after;
      next(after);
      if (after->type == YAML_DOCUMENT_START_EVENT)
        fail(after.start(), "expected a single document in the stream, but found another document");
    }
    return root;
  }

  Node* compose_document() {
    Event first;
    next(first);
    Node* root = compose_node(first, 0).node;
    Event end;
    next(end);  // DOCUMENT-END
    return root;
  }

  // Aliases may point at a node still being composed, as in Python: a
  // mapping that merges itself is fine; other cycles fail in construct().
  Ref compose_node(Event& event, int depth) {
    if (depth >= kMaxDepth)
      fail(event.start(), "nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    if (event->type == YAML_ALIAS_EVENT) {
      std::string name = text_of(event->data.alias.anchor);
      auto it = anchors_.find(name);
      if (it == anchors_.end()) fail(event.start(), "found undefined alias " + pytext::str_repr(name));
      return Ref{it->second, &it->first, event.start()};
    }
    const yaml_char_t* anchor_p = nullptr;
    switch (event->type) {
      case YAML_SCALAR_EVENT: anchor_p = event->data.scalar.anchor; break;
      case YAML_SEQUENCE_START_EVENT: anchor_p = event->data.sequence_start.anchor; break;
      case YAML_MAPPING_START_EVENT: anchor_p = event->data.mapping_start.anchor; break;
      default: fail(event.start(), "expected a node");
    }
    Node* node = nodes_.emplace_back(std::make_unique<Node>()).get();
    node->start = event.start();
    if (anchor_p) {
      std::string anchor = text_of(anchor_p);
      auto [it, added] = anchors_.emplace(anchor, node);
      if (!added) {
        fail(event.start(), "found duplicate anchor " + pytext::str_repr(anchor) +
                                " (first occurrence at line " +
                                std::to_string(it->second->start.line + 1) + ", column " +
                                std::to_string(it->second->start.column + 1) + ")");
      }
    }
    if (event->type == YAML_SCALAR_EVENT) {
      const auto& s = event->data.scalar;
      node->value.assign(reinterpret_cast<const char*>(s.value), s.length);
      std::string tag = text_of(s.tag);
      if (tag.empty() || tag == "!") {
        // Only plain scalars (or the non-specific "!") are typed by text.
        if (s.plain_implicit) {
          node->tag = implicit_tag_name(detail::resolve_plain(node->value));
          node->tag_is_implicit = true;
        } else {
          node->tag = implicit_tag_name(ImplicitTag::str);
        }
      } else {
        node->tag = tag;
      }
    } else if (event->type == YAML_SEQUENCE_START_EVENT) {
      node->kind = Node::Kind::sequence;
      std::string tag = text_of(event->data.sequence_start.tag);
      node->tag = tag.empty() || tag == "!" ? std::string(kTagPrefix) + "seq" : tag;
      for (;;) {
        Event child;
        next(child);
        if (child->type == YAML_SEQUENCE_END_EVENT) break;
        node->items.push_back(compose_node(child, depth + 1));
      }
    } else {
      node->kind = Node::Kind::mapping;
      std::string tag = text_of(event->data.mapping_start.tag);
      node->tag = tag.empty() || tag == "!" ? std::string(kTagPrefix) + "map" : tag;
      for (;;) {
        Event key;
        next(key);
        if (key->type == YAML_MAPPING_END_EVENT) break;
        Ref key_ref = compose_node(key, depth + 1);
        Event value;
        next(value);
        node->pairs.emplace_back(key_ref, compose_node(value, depth + 1));
      }
    }
    return Ref{node};
  }

  // Python's SafeConstructor.flatten_mapping: merged pairs go first, so
  // explicit keys win; it edits the node, as Python's does, so a mapping
  // reached again through an alias is already flat.
  void flatten_mapping(Node& node) {
    std::vector<std::pair<Ref, Ref>> merge;
    std::size_t index = 0;
    while (index < node.pairs.size()) {
      // Python drops the merge key before it recurses, which is what makes
      // a mapping merging itself terminate.
      Node* key = node.pairs[index].first.node;
      Node* value = node.pairs[index].second.node;
      if (key->tag == "tag:yaml.org,2002:merge") {
        node.pairs.erase(node.pairs.begin() + static_cast<std::ptrdiff_t>(index));
        if (value->kind == Node::Kind::mapping) {
          flatten_mapping(*value);
          merge.insert(merge.end(), value->pairs.begin(), value->pairs.end());
        } else if (value->kind == Node::Kind::sequence) {
          std::vector<Node*> submerge;
          for (const Ref& item : value->items) {
            Node* sub = item.node;
            if (sub->kind != Node::Kind::mapping)
              fail(sub->start, std::string("expected a mapping for merging, but found ") +
                                   kind_name(sub->kind));
            flatten_mapping(*sub);
            submerge.push_back(sub);
          }
          for (auto it = submerge.rbegin(); it != submerge.rend(); ++it)
            merge.insert(merge.end(), (*it)->pairs.begin(), (*it)->pairs.end());
        } else {
          fail(value->start,
               std::string("expected a mapping or list of mappings for merging, but found ") +
                   kind_name(value->kind));
        }
      } else if (key->tag == "tag:yaml.org,2002:value") {
        key->tag = "tag:yaml.org,2002:str";
        ++index;
      } else {
        ++index;
      }
    }
    if (!merge.empty()) node.pairs.insert(node.pairs.begin(), merge.begin(), merge.end());
  }

  // SafeConstructor.construct_scalar: a mapping with a "=" key stands for
  // that key's value.
  const std::string& scalar_text(const Node& node) {
    if (node.kind == Node::Kind::mapping) {
      for (const auto& [key, value] : node.pairs)
        if (key.node->tag == "tag:yaml.org,2002:value") return scalar_text(*value.node);
    }
    if (node.kind != Node::Kind::scalar)
      fail(node.start, std::string("expected a scalar node, but found ") + kind_name(node.kind));
    return node.value;
  }

  template <class Convert>
  auto convert(const Node& node, Convert&& fn) {
    const std::string& text = scalar_text(node);
    try {
      return fn(text);
    } catch (const ValueError& e) {
      fail(node.start, e.what());
    }
  }

  Value construct(const Ref& ref, int depth) {
    Node& node = *ref.node;
    if (node.constructing) {
      throw RecursiveAlias(place(ref.alias_mark) + "found recursive alias " +
                           pytext::str_repr(ref.alias ? *ref.alias : ""));
    }
    if (depth >= kMaxDepth)
      fail(node.start, "nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    // A document without aliases is bounded by the size of its file.
    if (++constructed_ > std::max(kMaxNodes, nodes_.size()))
      fail(node.start, "the document expands to more than " + std::to_string(kMaxNodes) +
                           " values (through aliases)");
    struct Guard {
      Node& node;
      explicit Guard(Node& n) : node(n) { node.constructing = true; }
      ~Guard() { node.constructing = false; }
    } guard(node);
    return construct_node(node, depth);
  }

  Value construct_node(Node& node, int depth) {
    const std::string& tag = node.tag;
    std::string_view name = tag;
    if (name.starts_with(kTagPrefix)) name.remove_prefix(kTagPrefix.size());
    else name = {};
    if (name == "str") return Value(scalar_text(node));
    if (name == "null") {
      scalar_text(node);
      return Value();
    }
    if (name == "bool") return Value(convert(node, detail::construct_bool));
    if (name == "int") {
      try {
        return Value(detail::construct_int(scalar_text(node)));
      } catch (const pytext::IntegerOutOfRange&) {
        return Value(scalar_text(node));  // a serial number, not a count
      } catch (const ValueError& e) {
        fail(node.start, e.what());
      }
    }
    if (name == "float") return Value(convert(node, detail::construct_float));
    // We have no date type: a timestamp stays the text it was.
    if (name == "timestamp") {
      const std::string& text = scalar_text(node);
      if (!node.tag_is_implicit && detail::resolve_plain(text) != detail::ImplicitTag::timestamp)
        fail(node.start, "not a timestamp: " + pytext::str_repr(text));
      return Value(text);
    }
    if (name == "binary")
      fail(node.start, "binary data (!!binary) cannot be read: only text values are");
    if (name == "seq") {
      if (node.kind != Node::Kind::sequence)
        fail(node.start, std::string("expected a sequence node, but found ") + kind_name(node.kind));
      List items;
      items.reserve(node.items.size());
      for (const Ref& item : node.items) items.push_back(construct(item, depth + 1));
      return Value(std::move(items));
    }
    if (name == "map") {
      if (node.kind == Node::Kind::mapping) flatten_mapping(node);
      if (node.kind != Node::Kind::mapping)
        fail(node.start, std::string("expected a mapping node, but found ") + kind_name(node.kind));
      return construct_mapping(node, depth);
    }
    fail(node.start, "could not determine a constructor for the tag " + pytext::str_repr(tag));
  }

  Value construct_mapping(const Node& node, int depth) {
    std::size_t n = node.pairs.size();
    List keys;
    keys.reserve(n);
    std::vector<const void*> nan_ids(n);
    std::vector<bool> replaced(n);
    std::unordered_map<Value, std::size_t, ValueHash> last;
    std::unordered_map<const void*, std::size_t> last_nan;
    for (std::size_t i = 0; i < n; ++i) {
      const Ref& key_ref = node.pairs[i].first;
      keys.push_back(construct(key_ref, depth + 1));
      if (keys[i].is_list() || keys[i].is_dict()) fail(key_ref.node->start, "found unhashable key");
      nan_ids[i] = nan_identity(keys[i], *key_ref.node);
      std::size_t* previous = nullptr;
      if (nan_ids[i]) {
        auto [it, added] = last_nan.emplace(nan_ids[i], i);
        if (!added) previous = &it->second;
      } else {
        auto [it, added] = last.emplace(keys[i], i);
        if (!added) previous = &it->second;
      }
      if (previous) {
        replaced[*previous] = true;
        *previous = i;
      }
    }
    Dict dict;
    std::unordered_map<const void*, std::size_t> nan_slot;  // identity -> index in dict
    for (std::size_t i = 0; i < n; ++i) {
      const Ref& value_ref = node.pairs[i].second;
      Value value;
      if (!replaced[i]) {
        value = construct(value_ref, depth + 1);
      } else {
        // A later equal key replaces this value, so Python's result holds
        // no cycle through it; its other errors still count.
        try {
          construct(value_ref, depth + 1);
        } catch (const RecursiveAlias&) {
        }
      }
      if (nan_ids[i]) {
        auto [it, added] = nan_slot.emplace(nan_ids[i], dict.size());
        if (!added) {
          dict.value_at(it->second) = std::move(value);
          continue;
        }
      }
      dict.set(std::move(keys[i]), std::move(value));
    }
    return Value(std::move(dict));
  }

  yaml_parser_t parser_{};
  std::string_view text_;
  std::string_view source_;
  std::vector<std::unique_ptr<Node>> nodes_;  // the graph may have cycles
  // Only one document is ever composed, so anchors live as long as the
  // Refs that point at their names.
  std::unordered_map<std::string, Node*> anchors_;
  std::size_t constructed_ = 0;
};

}  // namespace

Value load(std::string_view text, std::string_view source) {
  return Reader(text, source).read();
}

Value load_file(const std::filesystem::path& path) {
  return load(os::fs::read_input(path), path.string());
}

}  // namespace tolvar::yaml
