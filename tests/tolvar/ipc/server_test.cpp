/*
 * Starts real server processes and checks their life from start to stop: where the socket lives,
 * how the process ends, who may stop it, and what bad input or a foreign user gets. ServerProcess
 * forks the service and owns both the process and its private directory, and stop() ends the one
 * and removes the other. Tests that need to break the line protocol use a raw socket; the others
 * go through Client.
 */
#include "tolvar/ipc/server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/unprivileged.hpp"
#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/ipc/client.hpp"
#include "tolvar/ipc/test_service.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/os/tempdir.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/server.hpp"
#include "tolvar/runvex/synchro.hpp"

namespace tolvar::ipc {
namespace {

using namespace std::chrono_literals;
using testing::start_test_server;

// Short waits, so that a test which expects a failed connection or a missing reply ends soon. With
// forked off, a client stays tied to the process that connected it.
ClientOptions quick(bool forked = true) {
  ClientOptions o;
  o.name = "test server";
  o.connect_timeout = 200ms;
  o.reply_timeout = 5000ms;
  o.forked = forked;
  return o;
}

// lstat() does not follow links, so even a dangling symbolic link left at the path counts as
// existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ServerProcess, SocketLivesInAPrivateDirectory) {
  ServerProcess server = start_test_server();
  struct stat dir;
  ASSERT_EQ(::stat(server.directory().c_str(), &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly 0700
  // with none of them set.
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(dir.st_uid, ::geteuid());
  struct stat sock;
  ASSERT_EQ(::stat(server.socketpath().c_str(), &sock), 0);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(server.socketpath().rfind(server.directory() + "/", 0), 0u);
  EXPECT_EQ(server.socketpath().front(), '/');  // never the abstract namespace
  // Strictly less, because the path needs room for its closing null in sun_path.
  EXPECT_LT(server.socketpath().size(), sizeof(sockaddr_un{}.sun_path));
  EXPECT_NE(server.directory().find("/tolvar-"), std::string::npos);
}

TEST(ServerProcess, LongTmpdirFallsBackToTmp) {
  os::TempDir holder = os::TempDir::create("tolvar-ipc-test-");
  // A hundred letters on top of the holder's own path leave too little of the 107 usable bytes for
  // a server directory and a socket name, though the directory itself is valid and writable.
  std::string base = (holder.path() / std::string(100, 'd')).string();
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0) << std::strerror(errno);
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv(), which may invalidate the pointer from getenv(). Later on, old serves
  // just to tell whether the variable was set at all, so that an unset TMPDIR is unset again and
  // not left empty.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  std::string dir;
  {
    ServerProcess server = start_test_server();
    dir = server.directory();
    Client client(server.socketpath(), quick());
    client.connect();
    EXPECT_EQ(client.request("echo", {{"a", 1}}), Value(Dict{{"a", 1}}));
  }
  old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(dir.rfind("/tmp/tolvar-", 0), 0u) << dir;
}

TEST(ServerProcess, StopShutsDownReapsAndTidiesUp) {
  ServerProcess server = start_test_server();
  EXPECT_TRUE(server.running());
  // Both paths are copied while the server is up, to look for them after stop() has removed them.
  const std::string dir = server.directory();
  const std::string path = server.socketpath();
  auto status = server.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(dir));
  Client client(path, quick());
  EXPECT_THROW(client.connect(), ConnectionError);
}

TEST(ServerProcess, SigtermEndsTheServerCleanly) {
  ServerProcess server = start_test_server();
  const std::string dir = server.directory();
  // The signal goes straight to the process, not through stop(). The expected status is exit code
  // 0 with no signal, so the server must catch SIGTERM and leave by itself; stop() still collects
  // that status.
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  auto status = server.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
  EXPECT_FALSE(exists(dir));
}

TEST(ServerProcess, HungServerIsKilledAndReapedWithinTheBounds) {
  ServerOptions options;
  options.stop_timeout = 200ms;
  ServerProcess server = start_test_server(options);
  const std::string dir = server.directory();
  ClientOptions co = quick();
  co.reply_timeout = 200ms;
  Client client(server.socketpath(), co);
  client.connect();
  try {
    // This operation keeps the server in a busy loop. The client gives up after its own 200 ms,
    // and stop() then has a server that reacts neither to a request nor to SIGTERM, so it must go
    // on to SIGKILL after stop_timeout.
    client.request("hang");
    FAIL() << "no TimeoutError";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "no reply from the test server at '" +
                                         server.socketpath() +
                                         "' to 'hang' within 200 ms");
  }
  auto status = server.stop();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);  // SIGTERM waits behind the busy loop
  EXPECT_FALSE(server.running());
  EXPECT_FALSE(exists(dir));  // the owner tidies up after a killed server
}

TEST(ServerProcess, OnlyTheOwnerStopsIt) {
  ServerProcess server = start_test_server();
  // The child inherits a copy of the ServerProcess object. In that copy running() is false and
  // stop() gives no status, and neither touches the parent's server. Exit codes 2 to 5 tell which
  // check failed.
  os::Process child = os::fork_child([&]() -> int {
    if (server.running()) return 2;  // not this process's to watch
    if (server.stop()) return 3;
    // Nor may it ask the server to end.
    Client client(server.socketpath(), quick());
    client.connect();
    try {
      client.request("shutdown");
    } catch (const PermissionError& e) {
      std::string expected = "test server: shutdown refused: process " +
                             std::to_string(::getpid()) +
                             " does not own the server";
      return std::string(e.what()) == expected ? 0 : 4;
    }
    return 5;
  });
  auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(server.running());
  Client client(server.socketpath(), quick());
  client.connect();
  EXPECT_EQ(client.request("echo", {{"still", "here"}}),
            Value(Dict{{"still", "here"}}));
}

TEST(ServerProcess, StartReportsAChildThatFails) {
  struct Row {
    const char* name;
    ServerProcess::ServiceFactory factory;
    std::string message;
  };
  // The factory runs in the forked server process. An exception there has to travel back to
  // start() with its kind and text, while _exit(3) sends nothing back and leaves just the exit
  // status to report.
  const Row rows[] = {
      {"factory throws",
       []() -> std::unique_ptr<Service> {
         throw ValueError("no service today");
       },
       "the test server did not start: ValueError: no service today"},
      {"child exits", []() -> std::unique_ptr<Service> { ::_exit(3); },
       "the test server exited before it accepted connections (exit status 3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions options;
    options.name = "test server";
    try {
      ServerProcess::start(row.factory, options);
      ADD_FAILURE() << "started";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

TEST(ServerProcess, OverlongLineClosesOnlyThatConnection) {
  ServerOptions options;
  options.max_line = 1024;
  ServerProcess server = start_test_server(options);

  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server.socketpath().c_str());
  ASSERT_EQ(
      ::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // 2000 bytes against a limit of 1024, and no newline. The server has to act on the length alone,
  // as the end of this line never comes.
  std::string line(2000, 'x');
  ASSERT_EQ(::send(raw, line.data(), line.size(), MSG_NOSIGNAL), 2000);
  char buf[16];
  EXPECT_EQ(::recv(raw, buf, sizeof buf, 0), 0);  // closed without a reply
  ::close(raw);

  Client client(server.socketpath(), quick());
  client.connect();
  EXPECT_EQ(client.request("echo", {{"n", 1}}), Value(Dict{{"n", 1}}));
}

// Stops `pid` and returns once it is stopped, not only signalled.
void stop_process(pid_t pid) {
  // ASSERT and FAIL return from the function without a value, so this helper has to be void.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  bool stopped = test_support::wait_until([&] {
    // The state letter follows the process name, which stands in parentheses and may itself hold
    // spaces or a ")". Searching from the end finds the real closing one: in "4711 (a) b) T 1" the
    // text two places after the last ")" is "T", which means stopped.
    std::string text = os::fs::read_bytes(stat);
    return text.substr(text.rfind(')') + 2, 1) == "T";
  });
  if (!stopped) FAIL() << "process " << pid << " did not stop";
}

// The server is stopped while both peers write, so it reads the two lines
// in one round: the later peer's first, as it connected first.
TEST(ServerProcess, ARequestThatNamesWhatAnotherPeerSentFirstFindsIt) {
  ServerProcess server = start_test_server();
  Client later(server.socketpath(), quick(false));
  later.connect();
  // The reply proves that the server has accepted this connection before the other one is made,
  // which fixes the order in which they connected.
  later.request("echo");
  Client first(server.socketpath(), quick(false));
  first.connect();
  first.request("echo");
  stop_process(server.pid());
  first.post("note", {{"text", "opened"}});
  later.post("expect", {{"text", "opened"}});
  // This one must fail, which proves that "expect" really checks. sync() throws the first error,
  // so had the note "opened" not been found, the message would name that instead.
  later.post("expect", {{"text", "never sent"}});
  ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
  try {
    later.sync();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "no note 'never sent'");  // the first one passed
  }
  EXPECT_EQ(first.request("events").as_list().back(), Value("opened"));
}

TEST(ServerProcess, BadRequestLinesGetErrorReplies) {
  ServerProcess server = start_test_server();
  // Client builds well-formed requests by itself, so the malformed lines are written by hand. All
  // rows use this one connection, so an error reply must leave it open for the next row.
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, server.socketpath().c_str());
  ASSERT_EQ(
      ::connect(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Row {
    const char* name;
    std::string line;
    std::string reply;
  };
  const Row rows[] = {
      {"no op", "{\"args\":{}}\n",
       R"({"ok":false,"kind":"ValueError","error":"test server: a request is a mapping with a text 'op'"})"},
      {"args not a mapping", "{\"op\":\"echo\",\"args\":[1]}\n",
       R"({"ok":false,"kind":"ValueError","error":"test server: the 'args' of request 'echo' are not a mapping"})"},
      {"no args", "{\"op\":\"echo\"}\n", R"({"ok":true,"value":{}})"},
      {"null args", "{\"op\":\"echo\",\"args\":null}\n",
       R"({"ok":true,"value":{}})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(::send(raw, row.line.data(), row.line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.line.size()));
    std::string got;
    char c;
    while (::recv(raw, &c, 1, 0) == 1 && c != '\n') got += c;
    EXPECT_EQ(got, row.reply);
  }
  ::close(raw);
}

// Each service process of a run serves its own user only. The directory
// and the socket are opened up here, so that only the server's own check
// of the peer stands between another user and the service.
TEST(ServerProcess, APeerOfAnotherUserIsRefusedByEveryServiceOfARun) {
  if (!test_support::can_drop_privileges())
    GTEST_SKIP() << "needs root, to connect as another user";
  ServerProcess test_server = start_test_server();
  os::TempDir run_dir = os::TempDir::create("tolvar-peer-test-");
  reporter::ReportServer report_server(run_dir.path());
  report_server.start_server();
  runvex::Synchro synchro;
  synchro.start();
  struct Row {
    const char* name;
    std::string socketpath;
    const char* op;
  };
  // Each operation is one that its service knows, so that a peer who got past the check would be
  // served and not merely told of an unknown request.
  const Row rows[] = {
      {"test service", test_server.socketpath(), "echo"},
      {"report server", report_server.socketpath(), "start_testsuite"},
      {"synchro manager", synchro.socketpath(), "dict"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = std::filesystem::path(row.socketpath).parent_path().string();
    // Connecting needs search permission on the directory and write permission on the socket. With
    // both granted, a refusal can no longer come from the file system.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(row.socketpath.c_str(), 0777), 0);
    std::string outcome = test_support::as_unprivileged([&]() -> std::string {
      Client client(row.socketpath, quick());
      try {
        // A failure here counts as a different outcome and fails the test, since it would mean
        // that the server's peer check was never reached. The refusal has to show at the first
        // request, as a lost connection.
        client.connect();
      } catch (const ConnectionError& e) {
        return std::string("cannot connect: ") + e.what();
      }
      try {
        client.request(row.op, Dict{{"name", "intruder"}});
      } catch (const ConnectionError&) {
        return "refused";
      }
      return "served";
    });
    EXPECT_EQ(outcome, "refused");
    ::chmod(dir.c_str(), 0700);
  }
  // Nothing of the intruder's reached the report.
  reporter::ReportClient owner(report_server.socketpath());
  owner.connect();
  // The refused requests carried the name "intruder", so finding it in the report would mean that
  // one was carried out in spite of the refusal.
  EXPECT_EQ(to_json(owner.get_report()).find("intruder"), std::string::npos);
  owner.close();
}

}  // namespace
}  // namespace tolvar::ipc
