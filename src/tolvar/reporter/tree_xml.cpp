/*
 * Turns a result tree into XML with pugixml: a small document of counts, and a report that reaches
 * its sink in pieces. A node becomes one element named by its kind; put_own gives it fields and
 * times, and put_node adds the children by recursion. write_report_xml first saves a frame with
 * just the suite's own element, cuts it where a placeholder stands and prints the children between
 * the two halves. Frame and children are written separately, so their indentation and format flags
 * must agree.
 */
#include "tolvar/reporter/tree_xml.hpp"

#include <cctype>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "tolvar/pytext.hpp"

namespace tolvar::reporter::detail {

namespace {

const char* kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::testsuite:
      return "testsuite";
    case NodeKind::task:
      return "task";
    case NodeKind::plugin:
      return "plugin";
    case NodeKind::section:
      return "section";
  }
  return "section";
}

std::string xml_text(const std::string& text) {
  // XML 1.0 has no form for most control characters, escaped or not.
  std::string out = text;
  for (char& c : out) {
    // Plain char may be signed: without the cast the bytes of UTF-8 sequences would be negative,
    // fall below 0x20 and turn into question marks.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
  }
  return out;
}

bool is_xml_name(const std::string& name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return name.rfind("xml", 0) != 0;
}

std::optional<std::string> scalar_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::text:
      return value.as_text();
    case Value::Kind::boolean:
      return value.as_bool() ? "true" : "false";
    case Value::Kind::integer:
      return std::to_string(value.as_int());
    case Value::Kind::floating:
      return pytext::float_repr(value.as_float());
    default:
      return std::nullopt;
  }
}

// Scalars become attributes; mappings, lists and keys that are no XML
// name become <field name="...">JSON</field>.
void put_field(pugi::xml_node element, const char* field_tag, const Value& key,
               const Value& value) {
  if (value.is_null()) return;
  std::string name = key.is_text() ? key.as_text() : key.str();
  auto text = scalar_text(value);
  // A field exit_code with 3 becomes exit_code="3", but as an extra it becomes a child element, so
  // an extra cannot repeat an attribute that a field has set. The tag is wrapped in std::string
  // because comparing two char pointers would compare addresses.
  if (text && is_xml_name(name) && std::string(field_tag) == "field") {
    element.append_attribute(name.c_str()) = xml_text(*text).c_str();
    return;
  }
  pugi::xml_node field = element.append_child(field_tag);
  field.append_attribute("name") = xml_text(name).c_str();
  field.text() = xml_text(text ? *text : to_json(value)).c_str();
}

// The node's element, without its children's.
pugi::xml_node put_own(pugi::xml_node parent, const Node& node) {
  pugi::xml_node element = parent.append_child(kind_name(node.kind));
  for (std::size_t i = 0; i < node.fields.size(); ++i) {
    put_field(element, "field", node.fields.key_at(i), node.fields.value_at(i));
  }
  // A field of the same name wins: appending the attribute again would give the element a
  // duplicate, which is not well-formed XML.
  if (!node.fields.contains("starttime"))
    element.append_attribute("starttime") = iso_time(node.starttime).c_str();
  // An open node has no end yet, so it gets neither stoptime nor runtime here.
  if (!node.open) {
    if (!node.fields.contains("stoptime"))
      element.append_attribute("stoptime") = iso_time(node.stoptime).c_str();
    if (!node.fields.contains("runtime")) {
      element.append_attribute("runtime") =
          pytext::float_repr(node.runtime).c_str();
    }
  }
  for (std::size_t i = 0; i < node.extra.size(); ++i) {
    put_field(element, "extra", node.extra.key_at(i), node.extra.value_at(i));
  }
  return element;
}

void put_node(pugi::xml_node parent, const Node& node) {
  pugi::xml_node element = put_own(parent, node);
  for (const auto& child : node.children) put_node(element, *child);
}

constexpr const char* kIndent = "  ";

std::string save(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, kIndent, pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

// Where the suite's children go in the document of its own element: an
// element name no node kind has, and as text it cannot come from a value
// (a value's "<" is escaped).
constexpr const char* kChildrenMark = "children-go-here";

class SinkWriter : public pugi::xml_writer {
 public:
  explicit SinkWriter(const std::function<void(std::string_view)>& sink)
      : sink_(sink) {}
  void write(const void* data, std::size_t size) override {
    sink_(std::string_view(static_cast<const char*>(data), size));
  }

 private:
  const std::function<void(std::string_view)>& sink_;
};

}  // namespace

std::string summary_xml(const ResultTree& tree) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("summary");
  Dict counts = tree.summary();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    root.append_child(counts.key_at(i).as_text().c_str()).text() =
        std::to_string(counts.value_at(i).as_int()).c_str();
  }
  return save(doc);
}

// The document pugixml saves for the whole tree, but made and written one
// child of the suite at a time, so a large tree is never held twice.
void write_report_xml(const ResultTree& tree,
                      const std::function<void(std::string_view)>& sink) {
  const Node* suite = tree.root();
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("report");
  // Without children the whole tree is saved at once: cutting at a mark could leave a start and an
  // end tag where pugixml writes one self-closing tag. With no suite the report element stands
  // alone.
  if (!suite || suite->children.empty()) {
    if (suite) put_node(root, *suite);
    sink(save(doc));
    return;
  }
  put_own(root, *suite).append_child(kChildrenMark);
  const std::string frame = save(doc);
  // The mark sits two levels down, under report and the suite, so the search is for 2 * 2 = 4
  // spaces, the tag and its newline; the whole line goes, and the children bring their own
  // indentation.
  const std::string mark = std::string(2 * std::strlen(kIndent), ' ') + "<" +
                           kChildrenMark + " />\n";
  const std::size_t at = frame.find(mark);
  sink(std::string_view(frame).substr(0, at));
  SinkWriter writer(sink);
  for (const auto& child : suite->children) {
    pugi::xml_document part;
    put_node(part, *child);
    // Printing the node, not saving the document, keeps the XML declaration out of each part;
    // depth 2 matches the mark's indentation.
    part.first_child().print(writer, kIndent, pugi::format_default,
                             pugi::encoding_utf8, 2);
  }
  sink(std::string_view(frame).substr(at + mark.size()));
}

}  // namespace tolvar::reporter::detail
