#pragma once
// The testbed file the topology tests read: two devices in the order
// "R2", "R1", credentials at both levels, a topology, and values YAML
// types otherwise (an integer os, a lone group, "yes").

namespace tolvar::topology::testing {

inline constexpr const char* kLab = R"(testbed:
  name: lab1
  credentials:
    default: {username: admin, password: s3cret}
devices:
  R2:
    os: iosxe
    platform: cat9k
    type: router
    alias: edge
    groups: [core, all]
    connections:
      cli: {protocol: ssh, ip: 10.0.0.2}
    credentials:
      default: {username: admin, password: hunter2}
    custom: {role: pe}
    mgmt: 10.1.1.2
  R1:
    os: 15
    logical: yes
    groups: access
topology:
  R1:
    interfaces:
      Eth1/1: {link: l1}
)";

}  // namespace tolvar::topology::testing
