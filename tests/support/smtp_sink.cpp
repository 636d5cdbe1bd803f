/*
 * Starts a Python SMTP server as a child process and reads the messages it leaves as numbered JSON
 * files. The constructor returns after the child has printed its ready line, or after a recorded
 * test failure. Tests then deliver to settings() and look at the files' contents.
 */
#include "support/smtp_sink.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "tolvar/os/fs.hpp"
#include "tolvar/os/net.hpp"

namespace tolvar::test_support {

SmtpSink::SmtpSink(const std::filesystem::path& dir, const std::string& auth_user,
                   const std::string& auth_password)
    : dir_(dir), port_(os::net::pick_free_port("127.0.0.1")) {
  std::filesystem::create_directories(dir_);
  os::SpawnOptions options;
  options.argv = {"/usr/bin/python3", TOLVAR_SOURCE_DIR "/tests/support/smtp_sink.py",
                  std::to_string(port_), dir_.string()};
  if (!auth_user.empty()) {
    options.argv.insert(options.argv.end(), {"--auth-user", auth_user});
    // The password travels in the environment, which keeps it off the child's command line.
    options.env_update["SMTP_SINK_PASSWORD"] = auth_password;
  }
  options.std_in = os::Redirect::null();
  // wait_ready() reads this pipe, so it must be set before the spawn.
  options.std_out = os::Redirect::pipe();
  process_ = os::spawn(options);
  wait_ready();
}

utils::SmtpSettings SmtpSink::settings() const {
  return {.host = "127.0.0.1", .port = port_, .timeout = std::chrono::milliseconds(10'000)};
}

std::vector<Value> SmtpSink::messages() const {
  std::vector<Value> out;
  // Numbering starts at 1 and the first missing number ends the list: with 1.json and 2.json
  // present, the look for 3.json returns two messages.
  for (int n = 1;; ++n) {
    std::filesystem::path path = dir_ / (std::to_string(n) + ".json");
    if (!std::filesystem::exists(path)) return out;
    out.push_back(from_json(os::fs::read_text(path), path.string()));
  }
}

Value SmtpSink::only_message() const {
  std::vector<Value> all = messages();
  EXPECT_EQ(all.size(), 1u);
  // EXPECT_EQ does not stop the function, so an empty list needs this fallback before front().
  return all.empty() ? Value(Dict{}) : all.front();
}

void SmtpSink::wait_ready() {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A read may end inside the word, so the search runs over everything gathered: "rea" and then
  // "dy\n" still match.
  while (seen.find("ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << "SMTP sink did not start; said: " << seen;
    pollfd p{process_.stdout_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << "SMTP sink ended before it was ready; said: " << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

void collect_leaves(const Value& node, std::vector<Value>& out) {
  // A node with "parts" is a container and is not collected itself; its children are visited in
  // order.
  if (const Value* parts = node.as_dict().find("parts")) {
    for (const Value& part : parts->as_list()) collect_leaves(part, out);
  } else {
    out.push_back(node);
  }
}

}  // namespace

std::vector<Value> leaves(const Value& node) {
  std::vector<Value> out;
  collect_leaves(node, out);
  return out;
}

}  // namespace tolvar::test_support
