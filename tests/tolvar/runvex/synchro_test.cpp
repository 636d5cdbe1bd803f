/*
 * Checks a manager process that keeps dictionaries shared between processes, reached through
 * SharedDict handles. The tests start a Synchro, take handles from it, write and read through
 * them, some from forked children, and compare what the parent then sees. Later tests cover the
 * edges of the manager's life: sizes held for a while, ending, shutdown, use before start, and the
 * death of the starting process. A forked child can report back only by its exit status or a pipe,
 * so children return distinct non-zero codes.
 */
#include "tolvar/runvex/synchro.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/wait.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::runvex {
namespace {

using namespace std::chrono_literals;

TEST(Synchro, DictWrittenByForkedChildrenIsReadBackByTheParent) {
  Synchro synchro;
  synchro.start();
  SharedDict errors = synchro.dict();
  errors.set("parent", "first");

  constexpr int kChildren = 8;
  constexpr int kKeys = 25;
  std::vector<os::Process> children;
  for (int c = 0; c < kChildren; ++c) {
    children.push_back(os::fork_child([&, c]() -> int {
      for (int k = 0; k < kKeys; ++k) {
        // The writer's own pid is in the key, so the children never overwrite each other; the
        // parent rebuilds the same keys below from each child's pid().
        errors.set(std::to_string(::getpid()) + "-" + std::to_string(k),
                   Dict{{"child", c}, {"key", k}});
      }
      return errors.get("parent") == std::optional<Value>(Value("first")) ? 0
                                                                          : 2;
    }));
  }
  for (auto& child : children) {
    auto status = child.wait(30s);
    ASSERT_TRUE(status);
    // The first number is the exit code and the second the signal, so a child that read back a
    // wrong value would show as {2, 0}.
    EXPECT_EQ(*status, (os::ExitStatus{0, 0}));
  }

  // One key from the parent and 8 * 25 from the children make 201.
  EXPECT_EQ(errors.size(), std::size_t{1 + kChildren * kKeys});
  Dict items = errors.items();
  // Entries keep insertion order, and this one was set before the first fork, so it leads however
  // the children's writes interleave.
  EXPECT_EQ(items.key_at(0), Value("parent"));
  for (int c = 0; c < kChildren; ++c) {
    for (int k = 0; k < kKeys; ++k) {
      std::string key =
          std::to_string(children[c].pid()) + "-" + std::to_string(k);
      SCOPED_TRACE(key);
      ASSERT_TRUE(items.contains(std::string_view(key)));
      EXPECT_EQ(items.at(std::string_view(key)),
                Value(Dict{{"child", c}, {"key", k}}));
    }
  }
}

TEST(Synchro, GetSizeAndItems) {
  Synchro synchro;
  synchro.start();
  SharedDict d = synchro.dict();
  SharedDict other = synchro.dict();
  EXPECT_TRUE(d.valid());
  EXPECT_TRUE(d.empty());
  d.set("b", 1);
  d.set("a", List{nullptr, 2.5, "x"});
  d.set("b", "again");  // keeps its place
  other.set("only", true);

  struct Row {
    const char* name;
    std::string key;
    Value fallback;
    Value expected;
  };
  const Row rows[] = {
      {"present", "b", "unused", "again"},
      {"nested value", "a", nullptr, List{nullptr, 2.5, "x"}},
      {"absent gives the fallback", "zzz", 42, 42},
      {"absent with null fallback", "zzz", nullptr, nullptr},
      {"other mapping's key", "only", "fallback", "fallback"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(d.get(row.key, row.fallback), row.expected);
  }
  // Without a fallback the answer is an empty optional, which differs from a null Value.
  EXPECT_EQ(d.get("zzz"), std::nullopt);
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(to_json(Value(d.items())),
            R"({"b": "again", "a": [null, 2.5, "x"]})");
  EXPECT_EQ(other.size(), 1u);
}

// Sizes held are the manager's as they were when read, in the process
// that reads them; a write, here or after, is not missed.
TEST(Synchro, SizesHeldAnswerAsTheManagerDoes) {
  Synchro synchro;
  synchro.start();
  SharedDict written = synchro.dict();
  SharedDict by_child = synchro.dict();
  SharedDict unused = synchro.dict();
  written.set("a", 1);
  written.set("b", 2);
  os::Process child = os::fork_child([&]() -> int {
    by_child.set("x", true);
    return 0;
  });
  // The child must have ended before sizes are held, or its write could come after the reading and
  // by_child would count 0.
  ASSERT_TRUE(child.wait(30s));

  {
    Synchro::SizesHeld held(synchro);
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(by_child.size(), 1u);
    EXPECT_TRUE(unused.empty());

    // A forked child asks the manager: the parent's reading is not its own.
    os::Process late = os::fork_child([&]() -> int {
      unused.set("late", 1);
      return unused.size() == 1 ? 0 : 3;
    });
    auto status = late.wait(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (os::ExitStatus{0, 0}));

    // A write through the holder drops what was read.
    written.set("c", 3);
    EXPECT_EQ(written.size(), 3u);
    // The write went to another mapping, yet this size is fresh too: it was read as 0 above and
    // now shows the late child's key.
    EXPECT_EQ(unused.size(), 1u);
  }
  unused.set("more", 2);
  EXPECT_EQ(unused.size(), 2u);
}

// Ended, the manager answers no more and exits on its own; shutting down
// reaps it.
TEST(Synchro, AnEndedManagerExitsByItself) {
  Synchro synchro;
  synchro.start();
  SharedDict d = synchro.dict();
  d.set("k", 1);
  // Taken while the manager still runs; the disappearance of this directory is the later sign that
  // it cleaned up, seen without reaping it.
  const std::string dir = std::filesystem::path(synchro.socketpath()).parent_path();
  synchro.end();
  EXPECT_FALSE(synchro.running());
  EXPECT_THROW(d.size(), ConnectionError);
  EXPECT_TRUE(test_support::wait_until([&] { return !std::filesystem::exists(dir); })) << dir;
  synchro.shutdown();
  EXPECT_FALSE(synchro.running());
}

TEST(Synchro, UseOutsideItsLifeIsRefused) {
  SharedDict unbound;
  EXPECT_FALSE(unbound.valid());
  try {
    unbound.size();
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "this SharedDict refers to no shared mapping");
  }

  Synchro synchro;
  try {
    synchro.dict();
    FAIL() << "no error";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "the synchro manager is not started");
  }
  synchro.start();
  EXPECT_TRUE(synchro.running());
  SharedDict d = synchro.dict();
  synchro.shutdown();
  EXPECT_FALSE(synchro.running());
  EXPECT_THROW(d.set("k", 1), ConnectionError);
}

TEST(Synchro, ManagerDiesWithTheProcessThatStartedIt) {
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  os::Process starter = os::fork_child([&]() -> int {
    ::close(pipefd[0]);
    // On the heap and never deleted, so no destructor runs when the lambda returns and only the
    // starter's death can end the manager.
    auto* synchro = new Synchro;  // never shut down: the process just ends
    synchro->start();
    std::string path = synchro->socketpath();
    return ::write(pipefd[1], path.data(), path.size()) ==
                   static_cast<ssize_t>(path.size())
               ? 0
               : 2;
  });
  ::close(pipefd[1]);
  std::string path;
  char buf[256];
  ssize_t n;
  // Reading stops at end of file, which needs the parent's own write end closed first, as done
  // above.
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    path.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  // Once the starter is reaped its death is certain, so the wait below measures only the manager's
  // reaction.
  ASSERT_TRUE(starter.wait(10s));
  ASSERT_FALSE(path.empty());

  // SIGTERM from the parent's death: the manager removes its socket on the
  // way out.
  struct stat st;
  EXPECT_TRUE(test_support::wait_until([&] { return ::stat(path.c_str(), &st) != 0; }, 5s))
      << path;
}

}  // namespace
}  // namespace tolvar::runvex
