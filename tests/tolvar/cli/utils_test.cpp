#include "tolvar/cli/utils.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/os/net.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
namespace {

// One HTTP exchange on loopback: reads the request head, sends `response`
// as given, closes. Served from a thread; this test process never forks
// while one runs.
class OneShotServer {
 public:
  explicit OneShotServer(std::string response) : listener_(test_support::listen_loopback(1)) {
    thread_ = std::thread(
        [this, response = std::move(response)] { serve(response); });
  }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;
  ~OneShotServer() {
    shutdown(listener_.fd.get(), SHUT_RDWR);  // wakes an accept nobody connected to
    thread_.join();
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(listener_.port) + path;
  }

 private:
  void serve(const std::string& response) {
    pollfd p{listener_.fd.get(), POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) return;
    int c = accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 30000) <= 0) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t n =
          send(c, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client gave up (size cap)
      sent += static_cast<std::size_t>(n);
    }
    close(c);
  }

  test_support::Listener listener_;
  std::thread thread_;
};

std::string http_response(const std::string& status, const std::string& body,
                          bool with_length = true) {
  std::string head = "HTTP/1.1 " + status + "\r\nConnection: close\r\n";
  if (with_length)
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

class LoadDict : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    setenv("no_proxy", "127.0.0.1", 1);
  }
  std::string write(std::string_view name, std::string_view text) const {
    return TempDirTest::write(name, text).string();
  }
};

TEST_F(LoadDict, ReadsEachForm) {
  struct Row {
    std::string name;
    std::string text;
    std::string json;
  } rows[] = {
      {"JSON object", R"( {"a": 1, "b": {"c": "x"}})",
       R"({"a": 1, "b": {"c": "x"}})"},
      {"base64 of JSON", "eyJrIjogWzEsIDJdfQ==", R"({"k": [1, 2]})"},
      {"URL-safe base64", "eyJ1IjogIj8_PiJ9", R"({"u": "??>"})"},
      {"key=value", "name=a=b", R"({"name": "a=b"})"},
      {"empty value", "empty=", R"({"empty": ""})"},
      {"value kept as text", "n=5", R"({"n": "5"})"},
      {"JSON file", write("m.json", R"({"x": [true, null]})"),
       R"({"x": [true, null]})"},
      {"YAML file", write("m.yaml", "a: 1\nb:\n  c: yes\n"),
       R"({"a": 1, "b": {"c": true}})"},
      {"file named like a pair", write("k=v", "{f: 1}"), R"({"f": 1})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_json(Value(load_dict_from_cli({row.text}))), row.json);
  }
}

TEST_F(LoadDict, MergesInOrderAndNestedMappingsMerge) {
  Dict d =
      load_dict_from_cli({R"({"a": {"x": 1, "y": 2}, "b": 1})",
                          write("more.yaml", "a:\n  y: 3\n  z: 4\nc: [1]\n"),
                          "b=2", R"({"c": {"now": "a mapping"}})"});
  EXPECT_EQ(
      to_json(Value(d)),
      R"({"a": {"x": 1, "y": 3, "z": 4}, "b": "2", "c": {"now": "a mapping"}})");
  EXPECT_TRUE(load_dict_from_cli({}).empty());
}

TEST_F(LoadDict, RefusesTextsOfNoFormAndContentThatIsNoMapping) {
  std::string list_file = write("list.yaml", "- 1\n- 2\n");
  struct Row {
    std::string name;
    std::string text;
    std::string message;
  } rows[] = {
      {"plain word", "justtext",
       "'justtext' is none of: a JSON object, base64 of a JSON object, an "
       "http(s) URL, an "
       "existing file, key=value"},
      {"JSON list", "[1, 2]",
       "'[1, 2]' is none of: a JSON object, base64 of a JSON object, an "
       "http(s) URL, an "
       "existing file, key=value"},
      {"missing file", dir().string() + "/absent.yaml",
       "'" + dir().string() +
           "/absent.yaml' is none of: a JSON object, base64 of a JSON object, "
           "an http(s) "
           "URL, an existing file, key=value"},
      {"empty key", "=x", "'=x': key=value with an empty key"},
      {"file of a list", list_file,
       "file '" + list_file + "' holds list, not a mapping"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      load_dict_from_cli({"a=1", row.text});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

TEST_F(LoadDict, BrokenJsonSaysWhereItBreaks) {
  try {
    load_dict_from_cli({R"({"a": 1 "b": 2})"});
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        R"('{"a": 1 "b": 2}': invalid JSON at byte 11: [json.exception.parse_error.101] )"
        R"(parse error at line 1, column 11: syntax error while parsing object - )"
        R"(unexpected string literal; expected '}')");
  }
}

TEST_F(LoadDict, FetchesUrls) {
  struct Row {
    std::string name;
    std::string response;
    std::string json;
  } rows[] = {
      {"JSON body", http_response("200 OK", R"({"meta": {"build": 7}})"),
       R"({"meta": {"build": 7}})"},
      {"YAML body", http_response("200 OK", "owner: me\nlist: [1, 2]\n"),
       R"({"owner": "me", "list": [1, 2]})"},
      {"201 is fine", http_response("201 Created", "{}"), "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OneShotServer server(row.response);
    EXPECT_EQ(to_json(Value(load_dict_from_cli({server.url("/meta.json")}))),
              row.json);
  }
}

TEST_F(LoadDict, RefusesWhatAUrlAnswersBadly) {
  std::string big(1024 * 1024 + 1, 'x');
  struct Row {
    std::string name;
    std::string response;
    std::string message;  // after "fetching <url>: "
  } rows[] = {
      {"not found", http_response("404 Not Found", "nope"), "HTTP status 404"},
      {"server error", http_response("500 Internal Server Error", "{}"),
       "HTTP status 500"},
      {"announced too big", http_response("200 OK", big),
       "the response is larger than 1 MiB"},
      {"too big without a length", http_response("200 OK", big, false),
       "the response is larger than 1 MiB"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OneShotServer server(row.response);
    try {
      load_dict_from_cli({server.url()});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "fetching " + server.url() + ": " + row.message);
    }
  }
  OneShotServer list_server(http_response("200 OK", "[1, 2]"));
  try {
    load_dict_from_cli({list_server.url()});
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "the response of " + list_server.url() +
                                         " holds list, not a mapping");
  }
}

TEST_F(LoadDict, UnreachableUrlIsAConnectionError) {
  // A port that was just free: nothing listens there.
  std::string port = std::to_string(os::net::pick_free_port("127.0.0.1"));
  std::string url = "http://127.0.0.1:" + port + "/";
  try {
    load_dict_from_cli({url});
    ADD_FAILURE() << "accepted";
  } catch (const ConnectionError& e) {
    std::string what = e.what();
    // curl's own text follows; its timing part varies
    std::string expected =
        "fetching " + url + ": Failed to connect to 127.0.0.1 port " + port;
    EXPECT_EQ(what.substr(0, expected.size()), expected) << what;
  }
}

}  // namespace
}  // namespace tolvar::cli
