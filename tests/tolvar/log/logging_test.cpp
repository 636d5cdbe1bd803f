/*
 * Checks the path of a record from logger to handler to text: which level a logger applies, which
 * ancestors' handlers see the record, how it is formatted and what reaches the file or descriptor.
 * Loggers live in a process-wide hierarchy where asking for a name again gives the same object.
 * The logging tests therefore use names of their own and take off the handlers they add. The last
 * tests fork writers onto one file and read it back to check that records stay whole.
 */
#include "tolvar/log/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include "support/fd_capture.hpp"
#include "support/lines.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/support.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::log {
namespace {

using testing::Attached;
using test_support::FdCapture;
using test_support::lines_of;
using test_support::RecordingHandler;

class LoggingTest : public test_support::TempDirTest {};

TEST(Levels, NamesAndNumbers) {
  struct Row {
    const char* name;
    int level;
  } rows[] = {{"NOTSET", 0},   {"DEBUG", 10}, {"INFO", 20},
              {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(level_name(row.level), row.name);
    EXPECT_EQ(level_from_name(row.name), row.level);
  }
  // A number without a name gets a made-up one. The aliases below work from name to number only,
  // since 30 gives back "WARNING", not "WARN".
  EXPECT_EQ(level_name(25), "Level 25");
  EXPECT_EQ(level_from_name("WARN"), kWarning);
  EXPECT_EQ(level_from_name("FATAL"), kCritical);
  // Names are matched with their case, so "info" is unknown although "INFO" is 20.
  try {
    level_from_name("info");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown level: 'info'");
  }
}

// The order of the get_logger calls is what is tested. Descendants are made first, and each
// ancestor made later must slot in between them and their old parent.
TEST(Hierarchy, LaterAncestorsTakeOverTheirDescendants) {
  Logger& root = get_logger();
  EXPECT_EQ(&get_logger("root"), &root);
  EXPECT_EQ(root.name(), "root");
  EXPECT_EQ(root.parent(), nullptr);

  // No logger named "hier", "hier.a" or "hier.a.b" has been asked for yet, so the parent is the
  // root, not a placeholder for the gap.
  Logger& deep = get_logger("hier.a.b.c");
  Logger& sibling = get_logger("hier.ab");
  EXPECT_EQ(deep.parent(), &root);
  Logger& top = get_logger("hier");
  EXPECT_EQ(deep.parent(), &top);
  EXPECT_EQ(sibling.parent(), &top);
  Logger& mid = get_logger("hier.a.b");
  EXPECT_EQ(deep.parent(), &mid);
  EXPECT_EQ(mid.parent(), &top);
  // Made last, between two existing loggers: "hier.a.b" moves from "hier" to "hier.a", while
  // "hier.a.b.c" stays where it is.
  Logger& upper = get_logger("hier.a");
  EXPECT_EQ(mid.parent(), &upper);
  EXPECT_EQ(deep.parent(), &mid) << "a nearer parent is kept";
  EXPECT_EQ(sibling.parent(), &top) << "'hier.ab' is not below 'hier.a'";

  EXPECT_EQ(&get_logger("hier.a.b.c"), &deep);
  // get_child joins the names with a dot, so "hier" and "a.b" give "hier.a.b"; under the root the
  // child's name stands alone.
  EXPECT_EQ(&top.get_child("a.b"), &mid);
  EXPECT_EQ(&root.get_child("hier"), &top);
}

// A logger left at NOTSET takes its level from the closest ancestor that has one, looked up anew
// after every change. The root's WARNING is the last resort.
TEST(Hierarchy, EffectiveLevelComesFromTheNearestSetAncestor) {
  Logger& root = get_logger();
  EXPECT_EQ(root.level(), kWarning);
  Logger& top = get_logger("lev");
  Logger& leaf = get_logger("lev.x.y");
  EXPECT_EQ(leaf.get_effective_level(), kWarning);

  top.set_level(kDebug);
  EXPECT_EQ(leaf.get_effective_level(), kDebug);
  Logger& mid = get_logger("lev.x");  // made after the level was set
  EXPECT_EQ(mid.get_effective_level(), kDebug);
  mid.set_level("ERROR");
  EXPECT_EQ(leaf.get_effective_level(), kError);
  EXPECT_EQ(top.get_effective_level(), kDebug);

  // The leaf now works at ERROR, 40, taken from "lev.x". A record passes when its level is at
  // least that, so 30 is refused and 40 is let through.
  struct Row {
    const char* name;
    int level;
    bool enabled;
  } rows[] = {{"below", kWarning, false},
              {"equal", kError, true},
              {"above", kCritical, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(leaf.is_enabled_for(row.level), row.enabled);
  }

  // Clearing both levels makes the leaf fall back to the root again.
  mid.set_level(kNotSet);
  top.set_level(kNotSet);
  EXPECT_EQ(leaf.get_effective_level(), kWarning);
}

// The logger's level is tested once, where the record is made; after that each handler on the way
// up applies its own. "one" at INFO reaches the leaf and the top but not the middle handler, which
// starts at WARNING, and "two" at ERROR reaches all three.
TEST(Hierarchy, PropagationAndHandlerLevels) {
  Logger& top = get_logger("prop");
  Logger& mid = get_logger("prop.mid");
  Logger& leaf = get_logger("prop.mid.leaf");
  top.set_level(kDebug);
  auto at_top = std::make_shared<RecordingHandler>();
  auto at_mid = std::make_shared<RecordingHandler>();
  auto at_leaf = std::make_shared<RecordingHandler>();
  at_mid->set_level(kWarning);
  Attached a(top, at_top), b(mid, at_mid), c(leaf, at_leaf);

  leaf.info("one");
  leaf.error("two");
  // Stops records above "prop.mid" but not at it: "three" still reaches the middle handler and
  // misses the top one.
  mid.propagate = false;
  leaf.warning("three");
  mid.propagate = true;
  // Without a level on "prop" the root's WARNING holds for the leaf, so the last record is refused
  // before any handler sees it, even the leaf's own.
  top.set_level(kNotSet);
  leaf.info("dropped: WARNING is the root's level");

  EXPECT_EQ(at_leaf->messages(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(at_mid->messages(), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(at_top->messages(), (std::vector<std::string>{"one", "two"}));
}

TEST(Hierarchy, HandlersAreHeldOnce) {
  Logger& logger = get_logger("dedup");
  logger.set_level(kInfo);
  auto h = std::make_shared<RecordingHandler>();
  auto never_added = std::make_shared<RecordingHandler>();
  logger.add_handler(h);
  // Adding the same handler again changes nothing; otherwise "once" would be recorded twice.
  logger.add_handler(h);
  ASSERT_EQ(logger.handlers().size(), 1u);
  // Removing a handler the logger does not hold is no error and leaves the others alone.
  logger.remove_handler(never_added);
  ASSERT_EQ(logger.handlers().size(), 1u);
  logger.info("once");
  EXPECT_EQ(h->messages(), std::vector<std::string>{"once"});
  // The child holds no handler itself. has_handlers looks up through the ancestors, as a record
  // would travel, and stops where propagate is false.
  Logger& child = get_logger("dedup.child");
  EXPECT_TRUE(child.has_handlers());
  child.propagate = false;
  EXPECT_FALSE(child.has_handlers());
  child.propagate = true;
  logger.remove_handler(h);
  EXPECT_TRUE(logger.handlers().empty());
}

TEST_F(LoggingTest, ExceptionAndTracebackAppendTheCurrentError) {
  Logger& logger = get_logger("exc");
  auto h = std::make_shared<FileHandler>(dir() / "exc.log");
  h->set_formatter(
      std::make_shared<Formatter>("%(levelname)s:%(name)s:%(message)s"));
  Attached attached(logger, h);
  try {
    // The frame is added by hand so that the traceback text is fixed and does not depend on where
    // this test sits.
    ValueError e("bad value");
    e.add_frame({"job.py", 7, "main", "run()"});
    throw e;
  } catch (const std::exception&) {
    // exception() logs at ERROR and traceback() at the level it is given. Both find the error
    // being handled by themselves, so they must be called inside the catch block. The INFO one is
    // dropped because "exc" has no level and the root's is WARNING.
    logger.exception("failed");
    logger.traceback("noted", kWarning);
    logger.traceback("not shown", kInfo);
  }
  // No error is being handled any more, so the traceback is replaced by "NoneType: None"; the
  // message is still logged.
  logger.exception("outside");
  EXPECT_EQ(os::fs::read_bytes(dir() / "exc.log"),
            "ERROR:exc:failed\n"
            "Traceback (most recent call last):\n"
            "  File \"job.py\", line 7, in main\n"
            "    run()\n"
            "ValueError: bad value\n"
            "WARNING:exc:noted\n"
            "Traceback (most recent call last):\n"
            "  File \"job.py\", line 7, in main\n"
            "    run()\n"
            "ValueError: bad value\n"
            "ERROR:exc:outside\n"
            "NoneType: None\n");
}

// Times are formatted in local time, so the zone is set to UTC first and tzset makes the C library
// take it up. Without this the expected hours would depend on the machine.
TEST_F(LoggingTest, FormatterFields) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  LogRecord record;
  record.name = "a.b";
  record.levelno = kInfo;
  record.message = "hello";
  // 2026-12-19T04:31:02.123Z
  record.created = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1797654662123));
  record.process = 4242;
  record.pathname = "/src/tolvar/run/job.cpp";
  record.lineno = 17;

  // Flags, width and precision work as in printf: "%(message)-7.2s" cuts "hello" to "he" and pads
  // it on the right to seven characters. The creation time splits into 1797654662 seconds and 123
  // milliseconds, which asctime puts after a comma unless a date format is given.
  struct Row {
    const char* fmt;
    const char* datefmt;
    const char* expected;
  } rows[] = {
      {"%(message)s", "", "hello"},
      {"%(levelname)s:%(name)s:%(message)s", "", "INFO:a.b:hello"},
      {"[%(levelname)-8s][%(levelname)8s]", "", "[INFO    ][    INFO]"},
      {"%(levelno)03d %(process)d %(lineno)d", "", "020 4242 17"},
      {"%(pathname)s %(filename)s %(module)s", "",
       "/src/tolvar/run/job.cpp job.cpp job"},
      {"%(created).3f %(msecs)03d", "", "1797654662.123 123"},
      {"%(asctime)s", "", "2026-12-19 04:31:02,123"},
      {kFileFormat.data(), kFileDateFormat.data(),
       "2026-12-19T04:31:02: %INFO: hello"},
      {"100%% %(message).3s|%(message)-7.2s|", "", "100% hel|he     |"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fmt);
    EXPECT_EQ(Formatter(row.fmt, row.datefmt).format(record), row.expected);
  }
  // The error text follows on a new line by itself, though neither format names a field for it.
  record.exc_text = "Traceback (most recent call last):\nValueError: x";
  EXPECT_EQ(Formatter().format(record),
            "hello\nTraceback (most recent call last):\nValueError: x");
  EXPECT_EQ(file_formatter()->format(record),
            "2026-12-19T04:31:02: %INFO: hello\nTraceback (most recent call "
            "last):\nValueError: x");
}

// A format is checked in the constructor, so a mistake shows before any record is logged. Offsets
// count from 0: in "at %d" the '%' is at 3.
TEST(Formatter, BadFormatsNameTheFormatAndTheFault) {
  struct Row {
    const char* fmt;
    const char* message;
  } rows[] = {
      {"%(nope)s", "Formatter format '%(nope)s': unknown field 'nope'"},
      {"%(levelname)d",
       "Formatter format '%(levelname)d': conversion 'd' needs a number, "
       "and field 'levelname' is text"},
      {"%(message)x",
       "Formatter format '%(message)x': unsupported conversion 'x' for field "
       "'message'"},
      {"%(message)",
       "Formatter format '%(message)': field 'message' has no conversion"},
      {"at %d",
       "Formatter format 'at %d': '%' at offset 3 is not followed by '(field)' "
       "or '%'"},
      {"%(message",
       "Formatter format '%(message': missing ')' after '%(' at offset 0"},
      {"plain", "Formatter format 'plain': no %(field)s in it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fmt);
    try {
      Formatter f(row.fmt);
      // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

// The level must equal INFO for the bare form. It is not a threshold: DEBUG below it and 25 above
// it both get a prefix.
TEST(ScreenFormatter, BareMessageOnlyAtInfo) {
  struct Row {
    int level;
    const char* expected;
  } rows[] = {{kInfo, "msg"},
              {kDebug, "DEBUG: msg"},
              {kWarning, "WARNING: msg"},
              {kError, "ERROR: msg"},
              {kCritical, "CRITICAL: msg"},
              {25, "Level 25: msg"}};
  ScreenFormatter f;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    LogRecord record;
    record.levelno = row.level;
    record.message = "msg";
    EXPECT_EQ(f.format(record), row.expected);
  }
}

// The descriptor this process holds open on `path`, or -1.
int descriptor_of(const std::filesystem::path& path) {
  // Each entry here is a link from a descriptor number to the file it has open.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, an entry that can't be read is passed over instead of throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The paths are compared as written, so `path` must be absolute and free of symbolic links, as
    // the kernel reports it.
    if (!ec && target == path)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST_F(LoggingTest, FileHandlerOpensForAppendingAndCloseOnExec) {
  auto path = dir() / "f.log";
  { std::ofstream(path) << "kept\n"; }
  Logger& logger = get_logger("filehandler");
  logger.set_level(kInfo);
  auto h = std::make_shared<FileHandler>(path);
  EXPECT_EQ(h->path(), path);
  int fd = descriptor_of(path);
  ASSERT_GE(fd, 0);
  // Programs started by exec must not inherit the log file. O_APPEND makes the kernel put each
  // write at the current end of the file, even when another process has just made it longer.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_APPEND);

  Attached attached(logger, h);
  logger.info("multi\nline");
  // The handler stays on the logger after this. A closed handler drops records quietly and does
  // not open its file again.
  h->close();
  EXPECT_FALSE(h->is_open());
  logger.info("after close: dropped");
  EXPECT_EQ(os::fs::read_bytes(path), "kept\nmulti\nline\n");

  // Passing false empties the file on opening, before anything is written.
  FileHandler truncating(path, false);
  EXPECT_EQ(os::fs::read_bytes(path), "");
}

TEST_F(LoggingTest, FileHandlerOpenFailureNamesThePath) {
  // The directory "missing" is not created, so the open fails with errno 2.
  auto path = dir() / "missing" / "x.log";
  try {
    FileHandler h(path);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.what(), "[Errno 2] open failed: No such file or directory: '" +
                            path.string() + "'");
  }
}

// A failing handler must not break the code that logs: error() returns normally, and the failure
// and the message that was lost go to stderr instead.
TEST_F(LoggingTest, EmitErrorsAreReportedNotThrown) {
  Logger& logger = get_logger("emiterror");
  auto broken =
      std::make_shared<StreamHandler>(1000);  // not an open descriptor
  Attached attached(logger, broken);
  FdCapture err(STDERR_FILENO, dir() / "stderr");
  logger.error("lost");
  EXPECT_EQ(
      err.finish(),
      "--- Logging error ---\n"
      "Traceback (most recent call last):\n"
      "OSError: [Errno 9] write failed: Bad file descriptor: '<fd 1000>'\n"
      "Message: 'lost'\n");
}

TEST_F(LoggingTest, RecordsWithNoHandlerReachStderrFromWarningOn) {
  Logger& logger = get_logger("lastresort");
  // Keeps handlers on the root out of play, so the logger finds none at all.
  logger.propagate = false;
  // Lets the INFO record past the logger, so that what holds it back is the WARNING threshold of
  // the fallback to stderr.
  logger.set_level(kDebug);
  FdCapture err(STDERR_FILENO, dir() / "stderr");
  logger.info("not shown");
  logger.warning("shown");
  logger.critical("also shown");
  std::string text = err.finish();
  logger.propagate = true;
  EXPECT_EQ(text, "shown\nalso shown\n");
}

TEST_F(LoggingTest, StreamHandlerWritesWholeRecordsToItsDescriptor) {
  auto path = dir() / "stream.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Logger& logger = get_logger("stream");
  auto h = std::make_shared<StreamHandler>(fd);
  h->set_formatter(
      std::make_shared<Formatter>("%(name)s %(levelname)s %(message)s"));
  {
    Attached attached(logger, h);
    logger.log(kError, "first");
    logger.critical("second");
  }
  ::close(fd);
  EXPECT_EQ(os::fs::read_bytes(path), "stream ERROR first\nstream CRITICAL second\n");
}

// Records of a writer: "w<writer> r<index> n<length> " and `length` copies
// of one letter, some longer than a pipe buffer or a page.
std::string record_text(int writer, int index) {
  // Every tenth record is long: index 10 gives 4096 + 130 = 4226 letters, while index 1 gives 37.
  // The text depends on writer and index alone, so a reader can build it again and compare.
  int length =
      index % 10 == 0 ? 4096 + (index * 13) % 3000 : (index * 37) % 300;
  char head[64];
  std::snprintf(head, sizeof head, "w%d r%d n%d ", writer, index, length);
  // Writer 1 with index 10 gives 11, the letter 'l'. Neighbouring writers use different letters,
  // so mixed records do not look alike.
  return head + std::string(static_cast<std::size_t>(length),
                            static_cast<char>('a' + (writer + index) % 26));
}

// A parent and its forked children log into one file at the same time,
// either through the parent's handler or each through one it opens itself
// (as task processes append to the job log); after all have exited, every
// line must be whole and every record there once.
void write_from_many_processes(const std::filesystem::path& path,
                               bool children_open_their_own) {
  // With the parent as writer 0 there are nine writers, so 18000 records are expected.
  constexpr int kChildren = 8;
  constexpr int kRecords = 2000;
  Logger& logger =
      get_logger(children_open_their_own ? "forked.own" : "forked.shared");
  logger.set_level(kInfo);
  // Opened before the fork, so the children inherit this descriptor and share its file position
  // with the parent.
  auto h = std::make_shared<FileHandler>(path);
  Attached attached(logger, h);

  // Nothing is ever written to this pipe. The children wait in read until every write end is
  // closed, which is why each child first closes its own copy; otherwise it would wait for itself.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int writer = 1; writer <= kChildren; ++writer) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to leave through _exit, or it would go on forking and run the rest of the
    // tests as a second copy of the parent.
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // A negative result, such as an interrupted call, is tried again; end of file gives 0 and
      // lets the child go.
      while (::read(gate[0], &c, 1) < 0) {
      }
      // Drops the inherited handler so that the child writes through a file it opened itself, with
      // a position of its own.
      if (children_open_their_own) {
        logger.remove_handler(h);
        logger.add_handler(std::make_shared<FileHandler>(path));
      }
      for (int i = 0; i < kRecords; ++i) logger.info(record_text(writer, i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // everyone starts together
  for (int i = 0; i < kRecords; ++i) logger.info(record_text(0, i));
  // The file may be read only after every child has ended, or late records would count as missing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<std::pair<int, int>, int> seen;
  int broken = 0;
  std::string first_broken;
  for (const std::string& line : lines_of(os::fs::read_bytes(path))) {
    int writer = -1, index = -1, length = -1, consumed = 0;
    // The numbers are only used to build the expected record again, and the whole line must equal
    // it. The ranges are checked first, so record_text gets no index that a damaged line made up.
    // %n does not count towards the 3.
    bool whole = std::sscanf(line.c_str(), "w%d r%d n%d %n", &writer, &index,
                             &length, &consumed) == 3 &&
                 writer >= 0 && writer <= kChildren && index >= 0 &&
                 index < kRecords && line == record_text(writer, index);
    if (whole) {
      ++seen[{writer, index}];
    } else if (broken++ == 0) {
      first_broken = line.substr(0, 80);
    }
  }
  EXPECT_EQ(broken, 0) << "first broken line starts: " << first_broken;
  int missing = 0, repeated = 0;
  for (int writer = 0; writer <= kChildren; ++writer) {
    // A record found three times counts once as repeated, and one that was only found damaged
    // counts as missing.
    for (int i = 0; i < kRecords; ++i) {
      auto it = seen.find({writer, i});
      if (it == seen.end())
        ++missing;
      else if (it->second > 1)
        ++repeated;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
}

// All writers share one open file here.
TEST_F(LoggingTest, ForkedWritersThroughOneHandlerNeverInterleaveOrRepeat) {
  write_from_many_processes(dir() / "shared.log", false);
}

TEST_F(LoggingTest,
       WritersWithTheirOwnHandlersOnOneFileNeverInterleaveOrRepeat) {
  // Each child has a separate position in the file, so only appending keeps one writer from
  // overwriting another.
  write_from_many_processes(dir() / "shared.log", true);
}

}  // namespace
}  // namespace tolvar::log
