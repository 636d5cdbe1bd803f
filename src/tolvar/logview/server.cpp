#include "tolvar/logview/server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tolvar/errors.hpp"
#include "tolvar/logview/callback.hpp"
#include "tolvar/logview/index_page.hpp"
#include "tolvar/logview/listing.hpp"
#include "tolvar/logview/source.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/secrets.hpp"

namespace tolvar::logview {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

bool is_ipv6_literal(const std::string& host) {
  return host.find(':') != std::string::npos;
}

void refuse(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

void serve_file(const Source& source, const std::string& name,
                httplib::Response& res) {
  auto kind = classify(name);
  if (!kind) return refuse(res, 404, "404 Not Found");
  Lookup lookup = source.open(name);
  switch (lookup.status) {
    case Lookup::Status::not_found:
      return refuse(res, 404, "404 Not Found");
    case Lookup::Status::forbidden:
      return refuse(res, 403, "403 Forbidden");
    case Lookup::Status::found:
      break;
  }
  // The size when opened: a log that grows meanwhile is served as it was
  // then, and shows more at the next request.
  Content content = std::move(lookup.content);
  const auto size = static_cast<std::size_t>(content.size);
  res.set_content_provider(
      size, std::string(content_type(*kind)),
      [content = std::move(content)](std::size_t offset, std::size_t length,
                                     httplib::DataSink& sink) {
        char buf[kChunk];
        try {
          std::size_t got = content.read(offset, buf, std::min(length, kChunk));
          // A file cut short under us: end the connection rather than
          // send less than the length announced.
          if (got == 0) return false;
          sink.write(buf, got);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      });
}

void handle(const Source& source, bool refresh, const httplib::Request& req,
            httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  if (req.path == "/") {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'");
    res.set_content(
        render_index(source.title(), make_listing(source.names()), refresh),
        "text/html; charset=utf-8");
    return;
  }
  // The path arrives percent-decoded, so "%2e%2e%2f" is caught here too.
  std::string name = req.path.substr(1);
  if (!is_plain_name(name)) return refuse(res, 403, "403 Forbidden");
  serve_file(source, name, res);
}

// Blocks SIGTERM and SIGINT in this thread, and so in every thread it
// starts, for as long as it lives; they are taken with sigtimedwait.
class BlockedStopSignals {
 public:
  BlockedStopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~BlockedStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedStopSignals(const BlockedStopSignals&) = delete;
  BlockedStopSignals& operator=(const BlockedStopSignals&) = delete;

  /// Whether a stop signal came within `timeout`.
  bool wait(std::chrono::milliseconds timeout) const {
    timespec ts{static_cast<time_t>(timeout.count() / 1000),
                static_cast<long>(timeout.count() % 1000) * 1000000L};
    return sigtimedwait(&set_, nullptr, &ts) > 0;
  }

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace

std::string shown_url(const ViewerOptions& options, int port) {
  if (!options.displayed_url.empty()) return options.displayed_url;
  std::string host = options.hostname.empty() ? options.host : options.hostname;
  if (is_ipv6_literal(host)) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/";
}

int serve(const ViewerOptions& options) {
  std::unique_ptr<Source> source = options.archive.empty()
                                       ? open_directory(options.directory)
                                       : open_archive(options.archive);
  const int port =
      options.port ? *options.port : os::net::pick_free_port(options.host);

  BlockedStopSignals stop_signals;
  // A client that goes away mid-response must not end the viewer.
  std::signal(SIGPIPE, SIG_IGN);

  httplib::Server server;
  server.set_address_family(is_ipv6_literal(options.host) ? AF_INET6 : AF_INET);
  // Without --reuse-port a second viewer on a busy port must fail, so not
  // the library's default (which always sets SO_REUSEPORT).
  const bool reuse_port = options.reuse_port;
  server.set_socket_options([reuse_port](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (reuse_port)
      setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  });
  server.set_keep_alive_timeout(2);
  const bool refresh = options.liveview;
  server.Get(".*", [&source, refresh](const httplib::Request& req,
                                      httplib::Response& res) {
    handle(*source, refresh, req, res);
  });
  server.set_exception_handler([](const httplib::Request&,
                                  httplib::Response& res,
                                  std::exception_ptr e) {
    res.status = 500;
    res.set_content("500 Internal Server Error: " + text_of(e) + "\n",
                    "text/plain; charset=utf-8");
  });

  errno = 0;
  if (!server.bind_to_port(options.host, port)) {
    int err = errno;
    throw OSError("cannot listen on " + options.host + ":" +
                  std::to_string(port) +
                  (err ? std::string(": ") + std::strerror(err) : ""));
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string url = shown_url(options, port);
  if (!options.quiet) {
    std::printf("Serving logs at %s\n", url.c_str());
    std::fflush(stdout);
  }
  if (options.ready_fd >= 0) {
    const std::string line = url + "\n";
    // A parent that stopped waiting is no reason to stop serving.
    [[maybe_unused]] ssize_t written =
        ::write(options.ready_fd, line.data(), line.size());
    ::close(options.ready_fd);
  }
  if (!options.callback_url.empty()) {
    std::string failure = detail::post_callback(
        options.callback_url, options.callback_token, url, options.job_uid);
    if (!failure.empty())
      std::fprintf(stderr, "tolvar logs view: the callback to %s failed: %s\n",
                   secrets::mask_url(options.callback_url).c_str(),
                   failure.c_str());
  }

  bool stopped_by_signal = false;
  while (server.is_running()) {
    if (stop_signals.wait(std::chrono::milliseconds(250))) {
      stopped_by_signal = true;
      break;
    }
  }
  server.stop();
  listener.join();
  if (!stopped_by_signal)
    throw RuntimeError("the log viewer on " + url + " stopped serving");
  return 0;
}

}  // namespace tolvar::logview
