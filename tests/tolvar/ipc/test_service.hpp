/*
 * Lets each connection act on one shared list of events. on_open logs the new peer and makes a
 * TestSession that refers back to its TestService, so notes and closings from one session show up
 * in the "events" answer of another. start_test_server hands ServerProcess a factory for the
 * service instead of a finished object.
 */
#pragma once
// A small service for the ipc tests: it echoes, fails on request, tells
// who its peer is and keeps a log of opened and closed connections and of
// the notes it was sent; "expect" is refused until a note it names came,
// over any connection.

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/server.hpp"

namespace tolvar::ipc::testing {

class TestService : public Service {
 public:
  std::unique_ptr<Session> on_open(const Peer& peer) override;
  List events;
};

class TestSession : public Session {
 public:
  // The session keeps a reference to the service, so the service must outlive it.
  TestSession(TestService& service, Peer peer)
      : service_(service), peer_(peer) {}

  Value on_message(const std::string& op, const Dict& args) override {
    if (op == "echo") return args;
    if (op == "peer")
      return Dict{{"pid", peer_.pid},
                  {"id", static_cast<std::int64_t>(peer_.id)}};
    if (op == "events") return service_.events;
    if (op == "note") {
      service_.events.push_back(args.at("text"));
      return nullptr;
    }
    // Answers at once either way: a note not yet in the list gives a ValueError, not a wait.
    if (op == "expect") {
      for (const Value& event : service_.events)
        if (event == args.at("text")) return nullptr;
      throw ValueError("no note " + args.at("text").repr());
    }
    if (op == "hang") {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return nullptr;
    }
    // Both "kind" and "text" are read before the choice. A kind that matches no name here ends as
    // an AssertionError; "std" raises an exception from the standard library.
    if (op == "fail") {
      const std::string kind = args.at("kind").as_text();
      const std::string text = args.at("text").as_text();
      if (kind == "KeyError") throw KeyError(text);
      if (kind == "ValueError") throw ValueError(text);
      if (kind == "TypeError") throw TypeError(text);
      if (kind == "RuntimeError") throw RuntimeError(text);
      if (kind == "FileNotFoundError") throw FileNotFoundError(text);
      if (kind == "std") throw std::logic_error(text);
      throw AssertionError(text);
    }
    throw ValueError("test service: unknown operation '" + op + "'");
  }

  // True for "expect" alone, whose result hangs on a note that another connection may still have
  // to send.
  bool depends_on_others(const std::string& op) const override {
    return op == "expect";
  }

  void on_close(bool lost) override {
    service_.events.push_back("close " + std::to_string(peer_.pid) +
                              (lost ? " lost" : " closed"));
  }

 private:
  TestService& service_;
  Peer peer_;
};

// Defined after TestSession because make_unique needs the complete type.
inline std::unique_ptr<Session> TestService::on_open(const Peer& peer) {
  events.push_back("open " + std::to_string(peer.pid));
  return std::make_unique<TestSession>(*this, peer);
}

// The name is set here, over whatever the caller put in options.
inline ServerProcess start_test_server(ServerOptions options = {}) {
  options.name = "test server";
  return ServerProcess::start([] { return std::make_unique<TestService>(); },
                              options);
}

}  // namespace tolvar::ipc::testing
