#pragma once
// A loaded testbed: its devices in file order, its links as written, and
// the whole content it was read from. Job files and templates walk it by
// attribute (testbed.devices.R1.os); C++ callers use the typed accessors.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::topology {

/// One device of a testbed. Attributes: name, alias, os, platform, type,
/// groups, logical, connections, credentials, custom and raw (the device's
/// mapping as written); any other key of that mapping answers too.
/// repr() and str() never show credentials.
class TOLVAR_API Device : public Object {
 public:
  /// Reads the device's mapping; `source` names the file in errors.
  /// Throws ValueError naming the source, the device and the key when a
  /// field has the wrong shape.
  Device(std::string name, Dict raw, std::string_view source);

  const std::string& name() const noexcept { return name_; }
  /// The alias, or the name when none is given.
  const std::string& alias() const noexcept { return alias_; }
  /// Null when not given.
  const Value& os() const noexcept { return os_; }
  const Value& platform() const noexcept { return platform_; }
  const Value& type() const noexcept { return type_; }
  const std::vector<std::string>& groups() const noexcept { return groups_; }
  bool is_logical() const noexcept { return logical_; }
  const Dict& connections() const noexcept { return connections_; }
  const Dict& credentials() const noexcept { return credentials_; }
  const Dict& custom() const noexcept { return custom_; }
  const Dict& raw() const noexcept { return raw_; }

  std::string type_name() const override { return "Device"; }
  Value getattr(std::string_view name) const override;
  bool truthy() const override { return true; }
  std::string str() const override { return name_; }
  std::string repr() const override;

 private:
  std::string name_;
  std::string alias_;
  Value os_;
  Value platform_;
  Value type_;
  std::vector<std::string> groups_;
  bool logical_ = false;
  Dict connections_;
  Dict credentials_;
  Dict custom_;
  Dict raw_;
};

using DevicePtr = std::shared_ptr<Device>;

/// A testbed. Attributes: name, alias, devices (a mapping of name to
/// Device, in file order), topology (as written; null when absent),
/// credentials and custom (of the "testbed" section), raw_config (the
/// whole content). Always true in a truth test; str() is the name.
class TOLVAR_API Testbed : public Object {
 public:
  /// Reads a whole testbed content. `source` names the input in errors
  /// ("path/tb.yaml", a URL, "<mapping>"); `default_name` is the name when
  /// the content gives none. Throws ValueError naming the source (and the
  /// device) when the content has the wrong shape.
  Testbed(Value raw_config, std::string_view source, std::string default_name);

  const std::string& name() const noexcept { return name_; }
  const std::string& alias() const noexcept { return alias_; }
  const std::vector<DevicePtr>& devices() const noexcept { return devices_; }
  /// nullptr when the testbed has no such device.
  DevicePtr device(std::string_view name) const;
  const Value& topology() const noexcept { return topology_; }
  const Dict& credentials() const noexcept { return credentials_; }
  const Dict& custom() const noexcept { return custom_; }
  /// Plain data (no objects), as read: the YAML writer can dump it.
  const Value& raw_config() const noexcept { return raw_config_; }

  std::string type_name() const override { return "Testbed"; }
  Value getattr(std::string_view name) const override;
  bool truthy() const override { return true; }
  std::string str() const override { return name_; }
  std::string repr() const override;

 private:
  std::string name_;
  std::string alias_;
  std::vector<DevicePtr> devices_;
  // Position in devices_ by name: look-ups stay constant-time with
  // hundreds of thousands of devices.
  std::unordered_map<std::string, std::size_t> device_index_;
  Value devices_value_;  // the same devices as a mapping, for getattr
  Value topology_;
  Dict credentials_;
  Dict custom_;
  Value raw_config_;
};

using TestbedPtr = std::shared_ptr<Testbed>;

/// The Testbed a Value holds (job.testbed, runtime.testbed): null for
/// null; TypeError naming the kind for anything else.
TOLVAR_API std::shared_ptr<Testbed> testbed_of(const Value& testbed);

}  // namespace tolvar::topology
