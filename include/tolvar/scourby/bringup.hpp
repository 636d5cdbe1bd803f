#pragma once
// Dynamic-topology bring-up on this machine. A logical testbed is a testbed
// file whose devices say `logical: true`; BringUp launches each of them with
// the launch command of the clean file's bring-up settings, and gives the
// testbed of the launched topology, in which they are ordinary devices
// marked `custom: {launched: true, launcher: local}`.
//
// Bring-up settings (the value of the first entry of the clean file's
// "bringup" section):
//   launch:   [words]  run once per logical device, to its end (required
//                      when there are logical devices: nothing is ever
//                      marked launched without having been launched)
//   teardown: [words]  run once per launched device, last launched first
//   timeout:  seconds  for each of those commands (default 300)
//   clean:    mapping  clean-file content the launched topology needs
//                      (the just-in-time clean data)
// In the words "{device}", "{taskid}" and "{keepsake_dir}" are replaced.
//
// The state file, "bringup.state.yaml" in the run directory (with
// "_<taskid>" after "bringup" for a task), says what is up.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::scourby {

/// Whether the testbed file at `path` has a device with `logical: true`.
/// Throws as topology::loader::load_file does.
TOLVAR_API bool testbed_config_contains_logical_routers(
    const std::filesystem::path& path);

class TOLVAR_API BringUp {
 public:
  /// Keywords: logical_testbed_file and keepsake_dir (texts, required),
  /// taskid (text or null), testbed_file (path or URL, or null),
  /// bringup_clean_config (the settings above), debug; clean_config and
  /// runvex are accepted and not needed, other keywords are kept in
  /// extra_kwargs(). Throws ValueError for a missing or wrong keyword or
  /// setting, naming it.
  explicit BringUp(const Dict& kwargs);
  ~BringUp();
  BringUp(const BringUp&) = delete;
  BringUp& operator=(const BringUp&) = delete;

  /// Launches the logical devices and writes the state file. A failed
  /// launch leaves the devices launched before it up (exit() takes them
  /// down) and throws RuntimeError naming the device, or what reading the
  /// testbed files throws. Throws RuntimeError when already entered.
  void enter();
  /// Tears down what is up, last launched first, and records it in the
  /// state file; a second call does nothing. Every device is tried; then
  /// RuntimeError names those whose teardown failed.
  void exit();

  /// The launched topology's testbed content; empty before enter().
  const Dict& topology_config() const noexcept { return topology_config_; }
  /// The just-in-time clean data, or null.
  const Value& output_clean_config() const noexcept {
    return output_clean_config_;
  }
  /// The devices launched, in launch order (also after exit()).
  const std::vector<std::string>& launched() const noexcept {
    return launched_;
  }
  bool is_up() const noexcept { return is_up_; }
  const std::filesystem::path& state_file() const noexcept {
    return state_file_;
  }
  const Dict& extra_kwargs() const noexcept { return extra_; }

 private:
  void write_state(std::string_view status,
                   const std::vector<std::string>& failed = {}) const;
  std::vector<std::string> expand(const std::vector<std::string>& words,
                                  const std::string& device) const;

  std::string logical_testbed_file_;
  std::string keepsake_dir_;
  std::string taskid_;
  Value testbed_file_;
  std::vector<std::string> launch_;
  std::vector<std::string> teardown_;
  std::chrono::milliseconds timeout_{300000};
  Value jit_clean_;
  bool debug_ = false;
  Dict extra_;
  std::filesystem::path state_file_;

  bool entered_ = false;
  bool is_up_ = false;
  std::vector<std::string> launched_;
  Dict topology_config_;
  Value output_clean_config_;
};

}  // namespace tolvar::scourby
