/*
 * Turns a parsed testbed mapping into a Testbed with its Device objects. The field helpers treat
 * an absent key and a null alike, and throw a ValueError that begins with the source and, for a
 * device, its name. The checks run in the constructors, so a shape error leaves no half-built
 * Testbed. devices_ holds the devices in input order, device_index_ maps names to positions in it,
 * and devices_value_ offers the same objects through getattr.
 */
#include "tolvar/topology/testbed.hpp"

#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"

namespace tolvar::topology {
namespace {

using pytext::str_repr;

// Null counts as a scalar too, so callers that need a real value must test for null as well.
bool is_scalar(const Value& v) {
  return !v.is_list() && !v.is_dict() && !v.is_object();
}

// What every shape error starts with: the input and, for a device, its name.
std::string where(std::string_view source, std::string_view device = {}) {
  std::string out(source);
  out += ": ";
  if (!device.empty()) out += "device " + str_repr(device) + ": ";
  return out;
}

// os, platform, type, alias: text as written; numbers and booleans in
// their text form (YAML reads "os: 15" as an integer).
Value text_field(const Dict& raw, std::string_view key, std::string_view source,
                 std::string_view device) {
  const Value* v = raw.find(key);
  if (!v || v->is_null()) return Value();
  if (!is_scalar(*v))
    throw ValueError(where(source, device) + str_repr(key) +
                     " must be text, not " + v->type_name());
  // A result that is not null is text, so the constructors may call as_text on it: an alias of 15
  // becomes "15".
  return v->is_text() ? *v : Value(v->str());
}

// An absent or null key gives an empty mapping, so "custom:" with nothing after it is accepted.
Dict mapping_field(const Dict& raw, std::string_view key,
                   std::string_view source, std::string_view device) {
  const Value* v = raw.find(key);
  if (!v || v->is_null()) return Dict();
  if (!v->is_dict())
    throw ValueError(where(source, device) + str_repr(key) +
                     " must be a mapping, not " + v->type_name());
  return v->as_dict();
}

// A single name may stand without a list: "groups: edge" gives {edge}. Numbers are converted only
// inside a list, so [15] gives "15" while a bare 15 throws.
std::vector<std::string> groups_field(const Dict& raw, std::string_view source,
                                      std::string_view device) {
  const Value* v = raw.find("groups");
  if (!v || v->is_null()) return {};
  if (v->is_text()) return {v->as_text()};
  if (!v->is_list())
    throw ValueError(where(source, device) +
                     "'groups' must be a list of names, not " + v->type_name());
  std::vector<std::string> out;
  for (const auto& g : v->as_list()) {
    if (!is_scalar(g) || g.is_null())
      throw ValueError(where(source, device) +
                       "'groups' must be a list of names, not a list holding " +
                       g.type_name());
    out.push_back(g.str());
  }
  return out;
}

// The mapping shares the Device objects with the vector, so both lead to the same instances.
Value dict_of_devices(const std::vector<DevicePtr>& devices) {
  Dict d;
  for (const auto& dev : devices) d.set(dev->name(), Value(dev));
  return Value(std::move(d));
}

}  // namespace

Device::Device(std::string name, Dict raw, std::string_view source)
    : name_(std::move(name)), raw_(std::move(raw)) {
  Value alias = text_field(raw_, "alias", source, name_);
  // With no alias the name takes its place, so a search by alias needs no special case for such
  // devices.
  alias_ = alias.is_null() ? name_ : alias.as_text();
  os_ = text_field(raw_, "os", source, name_);
  platform_ = text_field(raw_, "platform", source, name_);
  type_ = text_field(raw_, "type", source, name_);
  groups_ = groups_field(raw_, source, name_);
  // Unlike the text fields, this one is not converted: the text "true" is refused. Absent or null
  // leaves logical_ at its initial value.
  if (const Value* v = raw_.find("logical"); v && !v->is_null()) {
    if (!v->is_bool())
      throw ValueError(where(source, name_) +
                       "'logical' must be true or false, not " +
                       v->type_name());
    logical_ = v->as_bool();
  }
  connections_ = mapping_field(raw_, "connections", source, name_);
  credentials_ = mapping_field(raw_, "credentials", source, name_);
  custom_ = mapping_field(raw_, "custom", source, name_);
}

// The fixed fields come first, so a device written with "os: 15" answers with the text "15" here,
// while raw still holds the number. A key in raw_ with one of these names cannot take their place.
Value Device::getattr(std::string_view name) const {
  if (name == "name") return name_;
  if (name == "alias") return alias_;
  if (name == "os") return os_;
  if (name == "platform") return platform_;
  if (name == "type") return type_;
  if (name == "groups") {
    // Built anew on each call, so changing the returned list does not change the device.
    List l(groups_.begin(), groups_.end());
    return Value(std::move(l));
  }
  if (name == "logical") return logical_;
  if (name == "connections") return connections_;
  if (name == "credentials") return credentials_;
  if (name == "custom") return custom_;
  if (name == "raw") return raw_;
  // Keys of the device's own that have no field here (management
  // addresses, roles) are still reachable from job files.
  if (const Value* v = raw_.find(name)) return *v;
  return Object::getattr(name);
}

std::string Device::repr() const { return "<Device " + str_repr(name_) + ">"; }

Testbed::Testbed(Value raw_config, std::string_view source,
                 std::string default_name)
    : raw_config_(std::move(raw_config)) {
  if (raw_config_.is_null())
    throw ValueError(where(source) + "the testbed is empty");
  if (!raw_config_.is_dict())
    throw ValueError(where(source) + "a testbed is a mapping, not " +
                     raw_config_.type_name());
  // Refers into raw_config_, which must not be reassigned while the sections are read below.
  const Dict& top = raw_config_.as_dict();

  // The caller's default stands unless the testbed section has a name that is not null.
  name_ = std::move(default_name);
  if (const Value* section = top.find("testbed");
      section && !section->is_null()) {
    if (!section->is_dict())
      throw ValueError(where(source) + "'testbed' must be a mapping, not " +
                       section->type_name());
    const Dict& tb = section->as_dict();
    if (const Value* n = tb.find("name"); n && !n->is_null()) {
      if (!is_scalar(*n))
        throw ValueError(where(source) + "the testbed name must be text, not " +
                         n->type_name());
      name_ = n->str();
    }
    Value alias = text_field(tb, "alias", source, {});
    if (!alias.is_null()) alias_ = alias.as_text();
    credentials_ = mapping_field(tb, "credentials", source, {});
    custom_ = mapping_field(tb, "custom", source, {});
  }
  // Covers a missing section, a missing alias and an empty one. It must follow the section, which
  // may still change name_.
  if (alias_.empty()) alias_ = name_;

  if (const Value* devs = top.find("devices"); devs && !devs->is_null()) {
    if (!devs->is_dict())
      throw ValueError(where(source) +
                       "'devices' must be a mapping of device names to "
                       "mappings, not " +
                       devs->type_name());
    const Dict& d = devs->as_dict();
    for (std::size_t i = 0; i < d.size(); ++i) {
      std::string dev_name = d.key_at(i).str();
      const Value& body = d.value_at(i);
      // A device with nothing after its name is null and is refused, whereas a null 'devices'
      // section is skipped and gives a testbed without devices.
      if (!body.is_dict())
        throw ValueError(where(source) + "device " + str_repr(dev_name) +
                         " must be a mapping, not " + body.type_name());
      // Keys 1 and "1" are different YAML keys but one device name.
      if (!device_index_.emplace(dev_name, devices_.size()).second)
        throw ValueError(where(source) + "device " + str_repr(dev_name) +
                         " is given twice");
      // The device lands at the position just recorded in device_index_, so the two steps must
      // stay together and in this order: the first device is indexed as 0 while devices_ is still
      // empty.
      devices_.push_back(
          std::make_shared<Device>(dev_name, body.as_dict(), source));
    }
  }
  // Built after the loop so that it covers all devices; with none it is an empty mapping, not
  // null.
  devices_value_ = dict_of_devices(devices_);
  // Kept in whatever shape it was written; users of topology must check it themselves.
  if (const Value* t = top.find("topology")) topology_ = *t;
}

// Looks at names only: an alias gives nullptr unless it equals some device's name, so callers that
// accept aliases must search devices() as well.
DevicePtr Testbed::device(std::string_view name) const {
  auto it = device_index_.find(std::string(name));
  return it == device_index_.end() ? nullptr : devices_[it->second];
}

// Unlike in Device, other keys of the input are not looked up here; they are reached through
// raw_config.
Value Testbed::getattr(std::string_view name) const {
  if (name == "name") return name_;
  if (name == "alias") return alias_;
  if (name == "devices") return devices_value_;
  if (name == "topology") return topology_;
  if (name == "credentials") return credentials_;
  if (name == "custom") return custom_;
  if (name == "raw_config") return raw_config_;
  return Object::getattr(name);
}

std::string Testbed::repr() const {
  return "<Testbed " + str_repr(name_) + " with " +
         std::to_string(devices_.size()) +
         (devices_.size() == 1 ? " device>" : " devices>");
}

// Null means that there is no testbed and gives nullptr, which the caller must test for. A value
// of another kind throws, so a wrong argument is not mistaken for an absent testbed.
std::shared_ptr<Testbed> testbed_of(const Value& testbed) {
  if (testbed.is_null()) return nullptr;
  std::shared_ptr<Testbed> typed;
  if (testbed.is_object()) typed = std::dynamic_pointer_cast<Testbed>(testbed.as_object());
  if (!typed) throw TypeError("the testbed must be a Testbed, not " + testbed.type_name());
  return typed;
}

}  // namespace tolvar::topology
