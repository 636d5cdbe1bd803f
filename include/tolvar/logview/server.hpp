#pragma once
// The log viewer's HTTP server: serves one run (a directory or an archive)
// until SIGTERM or SIGINT.

#include <filesystem>
#include <optional>
#include <string>

#include "tolvar/api.hpp"

namespace tolvar::logview {

/// Set by a parent that waits for the viewer to be up: the number of an
/// inherited descriptor, to which the viewer writes the URL it announces
/// and a line end once it serves, then closes it.
inline constexpr const char* kReadyFdVariable = "TOLVAR_LOGVIEW_READY_FD";

struct ViewerOptions {
  /// Exactly one of the two is set.
  std::filesystem::path directory{};
  std::filesystem::path archive{};
  /// The run is still going on: the index reloads itself.
  bool liveview = false;
  /// The address bound; "localhost" binds the IPv4 loopback.
  std::string host = "localhost";
  /// nullopt: a port free at start.
  std::optional<int> port{};
  /// SO_REUSEPORT, so a viewer can take over the port of one still ending.
  bool reuse_port = false;
  /// Shown instead of the host in the URL.
  std::string hostname{};
  /// Shown instead of the whole URL.
  std::string displayed_url{};
  /// POSTed {"url", "job_uid"} once at start, with `callback_token` as a
  /// Bearer token when not empty.
  std::string callback_url{};
  std::string callback_token{};
  std::string job_uid{};
  /// Do not print the URL.
  bool quiet = false;
  /// When open, gets the URL and a line end once serving, then is closed.
  int ready_fd = -1;
};

/// The URL the viewer announces: displayed_url, else
/// "http://<hostname or host>:<port>/".
TOLVAR_API std::string shown_url(const ViewerOptions& options, int port);

/// Opens the run, binds, prints "Serving logs at <url>" (unless quiet),
/// tells ready_fd, calls the callback, and serves until SIGTERM or SIGINT;
/// returns 0 then.
/// Blocks those two signals in the calling thread (and the server's
/// threads) while it runs. Throws the errors of open_directory and
/// open_archive, and OSError naming the host and port when it cannot bind.
TOLVAR_API int serve(const ViewerOptions& options);

}  // namespace tolvar::logview
