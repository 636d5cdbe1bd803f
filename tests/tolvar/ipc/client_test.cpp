/*
 * Runs an ipc::Client against a real server process and checks what comes back: values, errors,
 * ordering, and the exact text of refusals. The server keeps a list of events (opened and closed
 * connections, notes) that a client can ask for, and many tests read it to learn what the server
 * saw. Forked children use the inherited client and report through their exit code, where 0 means
 * that their checks passed and other numbers tell which one failed. A client must be connected
 * before its first request.
 */
#include "tolvar/ipc/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/ipc/server.hpp"
#include "tolvar/ipc/test_service.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::ipc {
namespace {

using namespace std::chrono_literals;
using testing::start_test_server;

// GoogleTest builds a new fixture for each test, so each one has a server of its own. The event
// list therefore starts without entries from other tests, and the tests can rely on counts and
// positions in it.
class IpcClient : public ::testing::Test {
 protected:
  void SetUp() override { server_ = start_test_server(); }

  ClientOptions options(bool forked = true) const {
    ClientOptions o;
    o.name = "test server";
    o.connect_timeout = 500ms;
    o.reply_timeout = 10s;
    o.forked = forked;
    return o;
  }

  // The server notices a closed connection on its own time.
  bool wait_for_event(Client& client, const std::string& event) {
    // Asks for the whole event list again on each try, for up to five seconds. The client passed
    // in must have a working connection of its own, apart from the one whose end is awaited.
    return test_support::wait_until(
        [&] {
          const Value events = client.request("events");
          for (const Value& e : events.as_list())
            if (e == Value(event)) return true;
          return false;
        },
        std::chrono::seconds(5));
  }

  ServerProcess server_;
};

TEST_F(IpcClient, RequestGetsTheValueBackInOrder) {
  Client client(server_.socketpath(), options());
  client.connect();
  // The keys are not in alphabetical order, so sorting them on either side would change the JSON
  // text compared below. The text value holds a line break, which must travel escaped because a
  // raw newline ends a request.
  Dict args{{"z", 1},
            {"a", nullptr},
            {"m", List{1.5, "two", Dict{{"k", true}}}},
            {"text", "line\nbreak \xc3\xa9"}};
  Value reply = client.request("echo", args);
  EXPECT_EQ(to_json(reply), to_json(Value(args)));  // key order kept too
}

TEST_F(IpcClient, ErrorRepliesThrowTheirKind) {
  Client client(server_.socketpath(), options());
  client.connect();
  struct Row {
    const char* kind;
    std::string expected_kind;
    std::string expected_what;
  };
  // Most kinds come back under their own name. A "std" failure has no such name and arrives as
  // RuntimeError. KeyError puts its key in quotes, as Python does: the text missing is sent and
  // 'missing' is expected.
  const Row rows[] = {
      {"KeyError", "KeyError", "'missing'"},
      {"ValueError", "ValueError", "bad value"},
      {"TypeError", "TypeError", "bad value"},
      {"RuntimeError", "RuntimeError", "bad value"},
      {"FileNotFoundError", "FileNotFoundError", "bad value"},
      {"std", "RuntimeError", "bad value"},
      {"AssertionError", "AssertionError", "bad value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    std::string text =
        std::string(row.kind) == "KeyError" ? "missing" : "bad value";
    try {
      client.request("fail", {{"kind", row.kind}, {"text", text}});
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.expected_kind);
      EXPECT_EQ(std::string(e.what()), row.expected_what);
    }
  }
  // The connection survives its errors.
  EXPECT_EQ(client.request("echo", {{"ok", 1}}), Value(Dict{{"ok", 1}}));
}

TEST_F(IpcClient, PostedRequestsGetNoReplyAndSyncTellsTheFirstError) {
  Client client(server_.socketpath(), options());
  client.connect();
  client.post("note", {{"text", "a"}});
  client.post("fail", {{"kind", "ValueError"}, {"text", "first"}});
  client.post("note", {{"text", "b"}});
  client.post("fail", {{"kind", "KeyError"}, {"text", "second"}});
  // A request after them gets its own reply, not one of theirs.
  EXPECT_EQ(client.request("echo", {{"n", 1}}), Value(Dict{{"n", 1}}));
  try {
    // Two posts failed, a ValueError and then a KeyError. sync() throws the earlier one and the
    // later one is dropped, which is why the second sync() below must return without throwing.
    client.sync();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  client.sync();  // told once
  const List events = client.request("events").as_list();
  // Entry 0 is this connection's own open event, followed by the two notes. The failed posts add
  // nothing to the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], Value("a"));  // in the order they were sent
  EXPECT_EQ(events[2], Value("b"));
}

// What another connection sees tells what reached the server.
TEST_F(IpcClient, HeldRequestsGoOutAtTheNextRequestOrAtRelease) {
  Client client(server_.socketpath(), options());
  client.connect();
  Client observer(server_.socketpath(), options());
  observer.connect();
  // Drops just the "open" entries. A "close" entry would stay in the result, so a comparison with
  // the expected notes also fails if some connection ended in the meantime.
  auto notes = [&] {
    List out;
    const Value events = observer.request("events");
    for (const Value& e : events.as_list())
      if (e.is_text() && e.as_text().rfind("open", 0) != 0) out.push_back(e);
    return out;
  };
  client.hold();
  client.post("note", {{"text", "a"}});
  client.post("note", {{"text", "b"}});
  EXPECT_EQ(notes(), List{});
  // A request has to wait for its reply, so the held posts go out ahead of it, in order. Holding
  // is not ended by this: note c, posted next, stays back until release().
  EXPECT_EQ(client.request("echo", {{"n", 1}}), Value(Dict{{"n", 1}}));
  EXPECT_EQ(notes(), (List{"a", "b"}));
  client.post("note", {{"text", "c"}});  // still held
  // The fork copies the client together with the unsent note c. If the child's release() sent that
  // copy, c would show up before the parent releases it, and a second time afterwards.
  os::Process child = os::fork_child([&]() -> int {
    client.release();  // the parent's held request is not the child's
    return 0;
  });
  EXPECT_EQ(child.wait(), (os::ExitStatus{0, 0}));
  EXPECT_EQ(notes(), (List{"a", "b"}));
  client.release();
  // The sync() makes sure that the server has handled c before the observer asks over its own
  // connection. Note d below has no such sync, so the test polls for it.
  client.sync();
  EXPECT_EQ(notes(), (List{"a", "b", "c"}));
  client.post("note", {{"text", "d"}});  // released: sent at once
  EXPECT_TRUE(wait_for_event(observer, "d"));
}

TEST_F(IpcClient, ForkedChildOpensItsOwnConnectionAndBothInterleave) {
  Client client(server_.socketpath(), options());
  client.connect();
  const Value parent_peer = client.request("peer");
  EXPECT_EQ(parent_peer.as_dict().at("pid"),
            Value(static_cast<std::int64_t>(::getpid())));

  // The pad grows from 0 to 299 bytes, so message lengths keep changing while both processes talk
  // at once. A reply that reached the wrong process would differ in who and pad.
  constexpr int kRounds = 300;
  os::Process child = os::fork_child([&]() -> int {
    Value peer = client.request("peer");
    if (peer.as_dict().at("pid") !=
        Value(static_cast<std::int64_t>(::getpid())))
      return 2;
    // A new pid alone does not prove a new connection, so the server's connection id must differ
    // from the parent's too.
    if (peer.as_dict().at("id") == parent_peer.as_dict().at("id")) return 3;
    for (int i = 0; i < kRounds; ++i) {
      Dict args{{"who", "child"},
                {"i", i},
                {"pad", std::string(static_cast<std::size_t>(i), 'c')}};
      if (client.request("echo", args) != Value(args)) return 4;
    }
    return 0;
  });
  for (int i = 0; i < kRounds; ++i) {
    Dict args{{"who", "parent"},
              {"i", i},
              {"pad", std::string(static_cast<std::size_t>(i), 'p')}};
    ASSERT_EQ(client.request("echo", args), Value(args));
  }
  auto status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
  // The child never touched the parent's stream: it is still in step.
  EXPECT_EQ(client.request("peer"), parent_peer);
}

// A process that waits for work connects ahead; its first request then
// goes over that connection.
TEST_F(IpcClient, AForkedChildCanOpenItsConnectionAhead) {
  Client client(server_.socketpath(), options());
  client.connect();
  // The child writes one byte once its connection is open, and the parent's read blocks until
  // then. Each side closes the end it does not use; if the child dies early, the read then returns
  // 0 instead of blocking for good.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  os::Process child = os::fork_child([&]() -> int {
    ::close(ready[0]);
    client.open_connection();
    if (!client.is_connected()) return 2;
    if (::write(ready[1], "r", 1) != 1) return 3;
    ::close(ready[1]);
    Value peer = client.request("peer");
    return peer.as_dict().at("pid") == Value(static_cast<std::int64_t>(::getpid())) ? 0 : 4;
  });
  ::close(ready[1]);
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ::close(ready[0]);
  // Open before the child asked anything.
  EXPECT_TRUE(wait_for_event(client, "open " + std::to_string(child.pid())));
  auto status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
}

TEST_F(IpcClient, WithoutForkedModeAChildIsRefusedAndSendsNothing) {
  Client client(server_.socketpath(), options(/*forked=*/false));
  client.connect();
  os::Process child = os::fork_child([&]() -> int {
    try {
      client.request("echo", {{"from", "child"}});
    } catch (const ConnectionError& e) {
      // Inside the child, getppid() is the process that opened the connection and getpid() the one
      // that is refused, so the message must name both in that order.
      std::string expected =
          "the connection to the test server at '" + server_.socketpath() +
          "' belongs to process " + std::to_string(::getppid()) + "; process " +
          std::to_string(::getpid()) + " may not use it (forked mode is off)";
      return std::string(e.what()) == expected ? 0 : 2;
    }
    return 3;
  });
  auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(client.request("echo", {{"from", "parent"}}),
            Value(Dict{{"from", "parent"}}));
  // One connection only: the child opened none of its own.
  int opened = 0;
  // The refusal could still have come after a connection was made. Counting the open entries rules
  // that out: a connection by the child would make it two.
  const Value events = client.request("events");
  for (const Value& e : events.as_list()) {
    if (e.as_text().rfind("open ", 0) == 0) ++opened;
  }
  EXPECT_EQ(opened, 1);
}

TEST_F(IpcClient, CloseCallbackTellsADeadPeerFromAClosedOne) {
  Client watcher(server_.socketpath(), options());
  watcher.connect();

  // The request makes the child open its own connection, and SIGKILL then ends it with no chance
  // to say goodbye. For a child with pid 4711 the server must note "close 4711 lost"; the second
  // child calls close() first and gives "close 4711 closed".
  os::Process killed = os::fork_child([&]() -> int {
    watcher.request("peer");
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  auto status = killed.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(wait_for_event(
      watcher, "close " + std::to_string(killed.pid()) + " lost"));

  os::Process polite = os::fork_child([&]() -> int {
    watcher.request("peer");
    watcher.close();
    return 0;
  });
  status = polite.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(wait_for_event(
      watcher, "close " + std::to_string(polite.pid()) + " closed"));
}

TEST_F(IpcClient, ServerDeathGivesConnectionError) {
  // connect() would wait this long for a server that starts; a server
  // that was up and is gone is never waited for.
  ClientOptions patient = options();
  // With thirty minutes allowed, any retry that waited for a server to start would hang the test,
  // so a quick failure shows that no such wait takes place.
  patient.connect_timeout = std::chrono::minutes(30);
  Client client(server_.socketpath(), patient);
  client.connect();
  ASSERT_EQ(::kill(server_.pid(), SIGKILL), 0);
  // Reaps the killed server first, so the request below cannot meet a process that is still dying.
  server_.stop();
  try {
    client.request("echo");
    FAIL() << "no ConnectionError";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[Errno 32] Broken pipe: the test server at '" +
                  client.socketpath() + "' is gone (sending 'echo')");
  }
  // The next request tries a new connection, which fails too, at once;
  // so does a forked child's first one.
  EXPECT_THROW(client.request("echo"), ConnectionError);
  // The child has no connection yet, so its first request must open one. That path must also fail
  // with ConnectionError and not wait as connect() does.
  os::Process child = os::fork_child([&]() -> int {
    try {
      client.request("echo");
    } catch (const ConnectionError&) {
      return 0;
    }
    return 1;
  });
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
}

TEST_F(IpcClient, UseBeforeConnectAndAfterCloseIsRefused) {
  Client client(server_.socketpath(), options());
  const std::string where = "the test server at '" + server_.socketpath() + "'";
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::string message;
  };
  // The rows share one client and depend on their order: the first needs it untouched, and the
  // second connects and closes it.
  const Row rows[] = {
      {"never connected", [] {}, "not connected to " + where},
      {"closed",
       [&] {
         client.connect();
         client.close();
       },
       "the connection to " + where + " is closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    try {
      client.request("echo");
      ADD_FAILURE() << "no error";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    EXPECT_FALSE(client.is_connected());
  }
}

TEST_F(IpcClient, OverlongRequestIsRefusedUnsent) {
  Client client(server_.socketpath(), options());
  client.connect();
  // The blob alone is kMaxLine bytes long, so the keys, quotes and braces around it push the
  // request over the limit. The size in the message counts the whole compact JSON text, not just
  // the blob.
  Dict args{{"blob", std::string(kMaxLine, 'b')}};
  const std::size_t size =
      to_json_compact(Dict{{"op", "echo"}, {"args", args}}).size();
  try {
    client.request("echo", args);
    FAIL() << "no ValueError";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "request 'echo' to the test server at '" + server_.socketpath() +
                  "' is " + std::to_string(size) +
                  " bytes, more than the limit of " + std::to_string(kMaxLine));
  }
  // Shows that no part of the refused request went out: leftover bytes would have spoiled this
  // one.
  EXPECT_EQ(client.request("echo", {{"small", 1}}), Value(Dict{{"small", 1}}));
}

TEST(IpcClientAddress, PathMustBeAbsoluteAndFit) {
  struct Row {
    const char* name;
    std::string path;
    std::string message;
  };
  // One slash and 120 letters make 121 bytes. A Linux sun_path has 108 bytes and one goes to the
  // closing null, which leaves 107. The constructor itself refuses the path, so this test needs no
  // server.
  const std::string long_path = "/" + std::string(120, 'x');
  const Row rows[] = {
      {"relative", "sock", "socket path 'sock' is not absolute"},
      {"empty", "", "socket path '' is not absolute"},
      {"too long", long_path,
       "socket path '" + long_path +
           "' is 121 bytes; a socket path holds at most 107"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      Client client(row.path);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

}  // namespace
}  // namespace tolvar::ipc
