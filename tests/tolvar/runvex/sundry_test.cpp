/*
 * Checks the runner's helper functions: the defaults and replacement of a runtime, text and regex
 * search in files, the emptying and merging of directories, and the reading of a results summary.
 * Many tests loop over a table of rows and name the current row with SCOPED_TRACE, so a failure
 * shows which case broke. Tests that need files build them in a temporary directory through the
 * SundryTest fixture, often writing the same file anew for each row. Errors are part of the tested
 * behaviour, so their types and often their exact texts are compared. The test of an unloaded
 * runner module depends on running before anything registers the modules, and it skips itself
 * otherwise.
 */
#include "tolvar/runvex/sundry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/builtin_modules.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/synchro.hpp"
#include "tolvar/runvex/tasks.hpp"

namespace tolvar::runvex {
namespace {

namespace fs = std::filesystem;

// The inherited write creates a file, with its parent directories where needed, and returns its
// path, while at only builds a path inside the temporary directory. Tests use at for things that
// must not exist yet.
class SundryTest : public test_support::TempDirTest {
 protected:
  static std::string read(const fs::path& path) {
    return os::fs::read_bytes(path);
  }
};

// --- Runtime defaults --------------------------------------------------------

// First, before anything registers the runner core's modules: ctest runs
// every test in a process of its own.
TEST(ResetGlobalRunvex, NeedsTheRunnerModuleLoaded) {
  // The registry belongs to the process and the test cannot empty it, so an earlier registration
  // makes this case impossible to set up. Skipping keeps a run of the whole program in one process
  // from failing.
  if (module::loaded().contains("tolvar.runvex.main")) {
    GTEST_SKIP() << "tolvar.runvex.main was registered by an earlier test";
  }
  Runtime* before = &global_runtime();
  try {
    reset_global_runvex();
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    // The text is the key in quotes, as Python prints a KeyError.
    EXPECT_EQ(e.text(), "'tolvar.runvex.main'");
  }
  // A failed reset must leave the current runtime in place, so that the program is never without
  // one.
  EXPECT_EQ(&global_runtime(), before);
}

TEST(ResetGlobalRunvex, ReplacesThePackageRuntimeEachCall) {
  // Registering the modules is what lets the reset succeed, as it needs the runner module to be
  // loaded.
  register_builtin_modules();
  Runtime* first = &global_runtime();
  // The marker shows that the replacement starts with arguments of its own and does not take over
  // those of the old runtime.
  first->args().set("marker", 1);
  reset_global_runvex();
  Runtime* second = &global_runtime();
  // The old pointers serve only for comparison. They must not be followed after a reset, since the
  // runtime they pointed to has been replaced.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->args().has("marker"));
  reset_global_runvex();
  EXPECT_NE(&global_runtime(), second);
  EXPECT_EQ(global_runtime().tasks().count(), 0);
}

// The order of the entries matters, because the test below compares keys by position. Only the job
// file varies between calls, and the submitter is looked up at run time since it depends on who
// runs the test.
Dict expected_defaults(Value jobfile) {
  // A default Value is null. It marks destinations that exist but are unset, which is not the same
  // as false for the flags or an empty list for rerun_tasks.
  Value no;
  return Dict{
      {"archive_dir", no},
      {"archive_name", no},
      {"bg_upload", false},
      {"branch", no},
      {"component", no},
      {"suite_name", no},
      {"test_suite", no},
      {"label", no},
      {"clean_devices", no},
      {"clean_files", no},
      {"clean_scope", "job"},
      {"html_logs", false},
      {"image", no},
      {"invoke_clean", false},
      {"source_id", no},
      {"job_uid", no},
      {"jobfile", jobfile},
      {"logical_testbed_file", no},
      {"loglevel", 20},
      {"mailhtml", false},
      {"meta", no},
      {"no_archive", false},
      {"no_archive_subdir", false},
      {"no_upload", false},
      {"no_upload_molda", false},
      {"no_upload_quenby", false},
      {"no_xml_report", false},
      {"nomail", false},
      {"release", no},
      {"rerun_condition",
       Value::list({"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"})},
      {"rerun_file", no},
      {"rerun_tasks", Value::list()},
      {"keepsake_dir", no},
      {"subject", no},
      {"submitter", os::login_name()},
      {"testbed_file", no},
      {"to_addrs", no},
      {"ledgex", false},
  };
}

TEST(InitRuntime, SetsTheDefaultsOfThirtyEightDestinations) {
  struct Row {
    const char* name;
    std::optional<std::string> jobfile;
    Value expected;
  };
  const Row rows[] = {
      {"without a job file", std::nullopt, Value()},
      {"with a job file", "/jobs/nightly.py", "/jobs/nightly.py"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Runtime runtime;
    init_runtime(runtime, row.jobfile);
    Dict expected = expected_defaults(row.expected);
    // This first checks the table itself: a key entered twice would leave fewer than 38 entries.
    // With the same count on the runtime's side, a surplus destination is noticed although the
    // loop walks only the expected ones.
    ASSERT_EQ(expected.size(), 38u);
    EXPECT_EQ(runtime.args().items().size(), 38u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::string& dest = expected.key_at(i).as_text();
      SCOPED_TRACE(dest);
      EXPECT_EQ(runtime.args().items().key_at(i), expected.key_at(i));
      EXPECT_EQ(runtime.args().get(dest), expected.value_at(i));
      // The kinds are compared as well, so that a 0 cannot pass for false even if the two compare
      // equal.
      EXPECT_EQ(runtime.args().get(dest).kind(), expected.value_at(i).kind());
    }
  }
}

// init_runtime overwrites the destinations in its table and leaves other arguments alone: the old
// testbed_file becomes null, while liveview_port keeps 8080. Options parsed earlier are therefore
// lost if they are in the table.
TEST(InitRuntime, ReplacesTableValuesAndKeepsTheRest) {
  Runtime runtime;
  runtime.args().set("testbed_file", "/old/testbed.yaml");
  runtime.args().set("liveview_port", 8080);
  init_runtime(runtime);
  EXPECT_EQ(runtime.args().get("testbed_file"), Value());
  EXPECT_EQ(runtime.args().get("liveview_port"), Value(8080));
  // These two have no default in the table, so code cannot count on them being present after
  // init_runtime alone.
  EXPECT_FALSE(runtime.args().has("archive_file"));
  EXPECT_FALSE(runtime.args().has("ledgex_directory"));
}

TEST(InitRuntime, EachCallStartsANewManagerAndMailReport) {
  Runtime runtime;
  init_runtime(runtime);
  // The address is kept only to tell the two managers apart after the second call.
  Synchro* first_manager = &runtime.synchro();
  EXPECT_TRUE(first_manager->running());
  SharedDict shared = runtime.synchro().dict();
  shared.set("k", "v");
  // The fallback is an empty text, so getting "v" back proves that the entry was stored and that
  // the manager really answers.
  EXPECT_EQ(shared.get("k", ""), Value("v"));

  ObjectRef first_report = runtime.mail_report().as_object();
  // The cast checks the concrete type of the contents, not just that something is there, and gives
  // a null pointer for any other type.
  auto* contents = dynamic_cast<datastructures::OrderableDict*>(
      first_report->getattr("contents").as_object().get());
  ASSERT_NE(contents, nullptr);
  EXPECT_TRUE(contents->empty());
  // The report and two arguments are changed on purpose, so that the second init_runtime has
  // something to clear. An untouched state would look fresh even if it had been reused.
  contents->set("section", "text");
  runtime.args().set("testbed_file", "/set/later.yaml");
  runtime.args().set("rerun_tasks", Value::list({"Task-1"}));

  init_runtime(runtime);
  EXPECT_NE(&runtime.synchro(), first_manager);
  EXPECT_TRUE(runtime.synchro().running());
  EXPECT_EQ(runtime.args().get("testbed_file"), Value());
  EXPECT_EQ(runtime.args().get("rerun_tasks"), Value::list());
  ObjectRef second_report = runtime.mail_report().as_object();
  EXPECT_NE(second_report, first_report);
  auto* fresh = dynamic_cast<datastructures::OrderableDict*>(
      second_report->getattr("contents").as_object().get());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->empty());
}

TEST(InitRuntime, RerunConditionIsOwnedByEachRuntime) {
  Runtime one, two;
  init_runtime(one);
  init_runtime(two);
  // The changed list is set back explicitly, so the test holds whether get hands out a copy or
  // shares the list. The second runtime was initialised before this change, so it would show
  // "PASSED" if both had been given one common default list.
  Value changed = one.args().get("rerun_condition");
  changed.as_list().push_back("PASSED");
  one.args().set("rerun_condition", changed);
  EXPECT_EQ(
      two.args().get("rerun_condition"),
      Value::list({"FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"}));
}

TEST(Placeholder, AcceptsEveryAttributeAndCallWithoutEffect) {
  Runtime runtime;
  init_runtime(runtime);
  ObjectRef report = runtime.mail_report().as_object();
  // Reading an attribute that was never set does not fail but yields another placeholder. Asking
  // again gives the same object, so something set on it through one reading can be found through
  // the next.
  Value subject = report->getattr("subject");
  ASSERT_TRUE(subject.is_object());
  EXPECT_EQ(subject.as_object()->type_name(), "Placeholder");
  EXPECT_EQ(report->getattr("subject").as_object(), subject.as_object());

  report->setattr("subject", "Nightly run");
  // Once an attribute is set, the stored value takes the place of the placeholder handed out
  // before.
  EXPECT_EQ(report->getattr("subject"), Value("Nightly run"));

  auto* send =
      dynamic_cast<Placeholder*>(report->getattr("send").as_object().get());
  ASSERT_NE(send, nullptr);
  // The arguments are accepted and ignored. The call without arguments further down returns the
  // same object, so the result does not depend on what was passed.
  Value result = send->call({1, "two"}, Dict{{"to", "nobody"}});
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.as_object()->type_name(), "Placeholder");
  EXPECT_EQ(send->call().as_object(), result.as_object());
}

// --- File search ------------------------------------------------------------

TEST_F(SundryTest, FileContainsStr) {
  // The file is read as text and every line end becomes a line feed before the search, while the
  // text searched for is taken as it stands. The bytes "a\r\nb\r\n" turn into "a\nb\n", so a text
  // with a carriage return is never found and one with plain line feeds is. An empty text is
  // contained in everything, even in an empty file.
  struct Row {
    const char* name;
    std::string bytes;
    std::string text;
    bool expected;
  };
  const Row rows[] = {
      {"empty text in an empty file", "", "", true},
      {"empty text in any file", "abc", "", true},
      {"plain substring", "one two three", "two th", true},
      {"case matters", "one two", "TWO", false},
      {"CRLF file, text with CR", "a\r\nb\r\n", "a\r\nb", false},
      {"CRLF file, text with LF", "a\r\nb\r\n", "a\nb\n", true},
      {"lone CR reads as LF", "a\rb", "a\nb", true},
      {"UTF-8 text", "gr\xc3\xbc\xc3\x9f dich", "\xc3\xbc\xc3\x9f", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_contains_str(write("file.txt", row.bytes), row.text),
              row.expected);
  }
}

TEST_F(SundryTest, FileContainsRegex) {
  struct Row {
    const char* name;
    std::string bytes;
    std::string pattern;
    // The exact word "unlimited" asks for at least one match. Any other value is compared with the
    // number of matches, kind included, so the text "2" does not equal two matches and "Unlimited"
    // equals no count at all.
    Value n_times;
    bool expected;
  };
  // Matches are counted without overlap and empty ones count too. In "aaaa" the pattern "aa"
  // matches at 0 and 2, which makes 2. The empty pattern matches "abc" at 0, 1, 2 and 3, which
  // makes 4. In "ab cd" the pattern \w* gives "ab", an empty match at 2, "cd" and an empty match
  // at the end, again 4. A count of 0 is a question of its own and is true when nothing matches.
  const Row rows[] = {
      {"no match, default", "abc", "x+", "unlimited", false},
      {"no match, zero times", "abc", "x+", 0, true},
      {"no match, zero as text", "abc", "x+", "0", false},
      {"match, capital Unlimited is a count", "abc", "b", "Unlimited", false},
      {"match, default", "abc", "b", "unlimited", true},
      {"exact count", "a1 b22 c333", "[0-9]+", 3, true},
      {"other count", "a1 b22 c333", "[0-9]+", 2, false},
      {"count as text", "a1 b22", "[0-9]+", "2", false},
      {"non-overlapping", "aaaa", "aa", 2, true},
      {"empty pattern, default", "", "", "unlimited", true},
      {"empty pattern, zero", "abc", "", 0, false},
      {"empty pattern matches between characters", "abc", "", 4, true},
      {"empty matches after a match", "ab cd", "\\w*", 4, true},
      {"dot does not match a line end", "a\nb", "a.b", "unlimited", false},
      {"CRLF read as LF", "a\r\nb", "a\\nb", 1, true},
      {"no CR left", "a\r\nb", "\\r", 0, true},
      {"no multi-line anchors", "x\ny", "^y", 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_contains_regex(write("file.txt", row.bytes), row.pattern,
                                  row.n_times),
              row.expected);
  }
  // Without a third argument one match is enough, as with "unlimited".
  EXPECT_TRUE(file_contains_regex(write("file.txt", "b"), "b"));
}

// Python's re.finditer, run live, is the oracle: each pattern's matches
// are counted by both over the same file.
TEST_F(SundryTest, FileContainsRegexCountsAsPythonsRe) {
  // The traceback sits between 2500 lines before it and 500 after it. The greedy part of the first
  // pattern runs to the end of the file and then has to come back over those 500 lines to the last
  // "Error", so a matcher with a small stack or step limit would fail here.
  std::string log;
  for (int i = 0; i < 2500; ++i) log += "line " + std::to_string(i) + ": all is well here\n";
  log += "Traceback (most recent call last):\n  File \"x.py\", line 1\nValueError: bad\n";
  for (int i = 0; i < 500; ++i) log += "after " + std::to_string(i) + "\n";
  struct Row {
    std::string text;
    std::string pattern;
  };
  // These rows cover points where regex engines differ. In "last\n" the pattern last$ matches
  // before the final line feed, but last\Z does not, as \Z stands only for the very end. In
  // "a\nb\n" a lone $ matches twice, before the last line feed and after it. Others check that
  // digits, word characters and case work beyond ASCII or with Python's own group syntax.
  const std::vector<Row> rows = {
      {log, "Traceback[\\s\\S]*Error"},
      {std::string(50000, 'x') + "ERROR\n", "x*ERROR"},
      {"last\n", "last$"},
      {"last\n", "last\\Z"},
      {"last", "last\\Z"},
      {"a\nb\n", "$"},
      {"x y\n", "\\b"},
      {"\u0663\u0664 12", "\\d+"},
      {"caf\u00e9 na\u00efve", "\\w+"},
      {"caf\u00e9", "\\u00e9"},
      {"abab", "(?P<p>ab)(?P=p)"},
      {"price: $5, cost: $6", "(?<=\\$)\\d"},
      {"ERROR error", "(?i)error"},
      {"a]b", "[]a]+"},
      {"a\\Zb", "[\\\\Z]"},
      {"axb", "x*"},
  };
  // The script prints a JSON list with one count for each row, in the order of the rows, so the
  // results can be matched by index. Passing the texts as JSON keeps line feeds and non-ASCII
  // characters intact.
  std::string script = "import json, re, sys\nrows = json.load(open(sys.argv[1]))\n"
                       "print(json.dumps([sum(1 for _ in re.finditer(p, t)) for t, p in rows]))\n";
  List cases;
  for (const Row& row : rows) cases.push_back(List{Value(row.text), Value(row.pattern)});
  fs::path data = write("cases.json", to_json(Value(cases)));
  // The -I switch isolates the interpreter from environment variables and the user's own packages,
  // so the counts come from the standard library alone.
  os::RunResult python = os::run({"/usr/bin/python3", "-I", "-c", script, data.string()});
  // A failed run stops the test here and shows Python's error output, since there would be no
  // counts to parse.
  ASSERT_EQ(python.status.code, 0) << python.err;
  Value counts = from_json(python.out);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].pattern);
    fs::path file = write("file.txt", rows[i].text);
    // The count is handed on as a number and so must be met exactly. Where Python finds nothing,
    // as for last\Z in "last\n", the first check turns into a test for no match and the second
    // expects false.
    const Value& expected = counts.as_list().at(i);
    EXPECT_TRUE(file_contains_regex(file, rows[i].pattern, expected)) << "Python counts " << expected.repr();
    EXPECT_EQ(file_contains_regex(file, rows[i].pattern), expected.as_int() > 0);
  }
  // Python's own re takes seconds over this one (it tries every start).
  EXPECT_FALSE(file_contains_regex(write("file.txt", std::string(50000, 'x') + "\n"), "x*ERROR"));
}

TEST_F(SundryTest, APatternThatWouldBacktrackWithoutEndIsAnErrorNamingIt) {
  // The "y" it needs comes after the x's, so no shortcut spares the matcher
  // its work (Python's re would take longer than anyone waits).
  fs::path file = write("file.txt", std::string(40, 'x') + "zy");
  try {
    // The 40 x's can be divided between the inner and outer repetition in exponentially many ways,
    // and the "z" after them makes every division fail. The search must give up with an error:
    // returning false would claim that the whole space had been searched.
    file_contains_regex(file, "(x+x+)+y");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // Only the start is compared, because what follows the pattern is the matcher's own wording.
    EXPECT_TRUE(std::string(e.what()).starts_with("pattern '(x+x+)+y': ")) << e.what();
  }
}

TEST_F(SundryTest, SearchErrorsPropagate) {
  fs::path missing = at("missing.txt");
  EXPECT_THROW(file_contains_str(missing, "x"), FileNotFoundError);
  EXPECT_THROW(file_contains_regex(missing, "x"), FileNotFoundError);
  // The bytes fc and df are letters in Latin-1, but fc cannot begin a character in UTF-8. Decoding
  // therefore fails before the search starts, and the caller gets an error instead of a false.
  fs::path latin1 = write("latin1.txt", "gr\xfc\xdf");
  EXPECT_THROW(file_contains_str(latin1, "x"), UnicodeDecodeError);
  try {
    file_contains_regex(write("file.txt", "abc"), "(a");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Invalid pattern '(a': "))
        << e.what();
  }
}

// --- empty_dir ---------------------------------------------------------------

TEST_F(SundryTest, EmptyDirDeletesFilesAndLinksToFilesOnly) {
  // The target lies outside the directory to be emptied, so the test can tell the removal of a
  // link from the removal of what it points to.
  fs::path target = write("outside/target.txt", "kept");
  fs::path dir = at("dir");
  write("dir/file.txt", "gone");
  write("dir/sub/inner.txt", "kept");
  fs::create_symlink(target, dir / "file_link");
  fs::create_symlink(at("outside"), dir / "dir_link");
  fs::create_symlink(at("nowhere"), dir / "dangling");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  ::testing::internal::CaptureStdout();
  // Just two entries qualify: the regular file and the link that leads to one. Subdirectories, a
  // link to a directory, a dangling link and a fifo are left without a message, so the directory
  // need not be empty afterwards.
  empty_dir(dir);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir))
    left.push_back(entry.path().filename().string());
  // A directory iterator has no fixed order, so the names are sorted before they are compared with
  // the list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"dangling", "dir_link", "fifo", "sub"}));
  EXPECT_EQ(read(dir / "sub/inner.txt"), "kept");
  EXPECT_EQ(read(target), "kept");
}

// An immutable file cannot be deleted, even by root; setting the flag
// needs CAP_LINUX_IMMUTABLE.
bool make_immutable(const fs::path& path, bool on) {
  // The flags are changed with ioctl, which needs an open descriptor. Reading is enough for that,
  // and it still works on a file that is already immutable.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The current flags are read first because the set call writes the complete set. Only the
  // immutable bit is switched, and the file's other flags stay as they were.
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(SundryTest, EmptyDirPrintsAnEntryItCannotDeleteAndGoesOn) {
  fs::path dir = at("dir");
  write("dir/a.txt", "a");
  fs::path stuck = write("dir/b.txt", "b");
  write("dir/c.txt", "c");
  // Without the needed capability, or on a file system that lacks these flags, there is no file
  // that resists deletion, so the test cannot be carried out.
  if (!make_immutable(stuck, true)) {
    GTEST_SKIP() << "cannot make a file immutable here";
  }
  ::testing::internal::CaptureStdout();
  empty_dir(dir);
  std::string out = ::testing::internal::GetCapturedStdout();
  // The flag is cleared before the checks so that the temporary directory can be removed even if
  // one of them fails.
  make_immutable(stuck, false);

  // The failure is printed in the style of a Python OSError and not thrown. The comparison covers
  // the whole output, so the entries that were deleted must print nothing.
  EXPECT_EQ(out, "[Errno 1] unlink failed: Operation not permitted: '" +
                     stuck.string() + "'\n");
  EXPECT_TRUE(fs::exists(stuck));
  // Both neighbours are checked because the order of the listing is unknown: whichever came after
  // the stuck file shows that the loop went on.
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "c.txt"));
}

TEST_F(SundryTest, EmptyDirOfAMissingDirectoryFails) {
  // A directory that cannot be listed at all is an error for the caller, unlike a single entry
  // that cannot be deleted.
  EXPECT_THROW(empty_dir(at("missing")), FileNotFoundError);
}

// --- copytree ----------------------------------------------------------------

TEST_F(SundryTest, CopytreeMergesIntoAnExistingDestination) {
  fs::path src = at("src");
  fs::path same = write("src/same.txt", "new content");
  ::chmod(same.c_str(), 0640);
  // The first entry is the access time and the second the modification time. Both lie in the past,
  // so a copy that did not carry the time over would show the current one and be noticed.
  struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, same.c_str(), times, 0), 0);
  write("src/sub/deep.txt", "deep");
  fs::path dst = at("dst");
  write("dst/same.txt", "old");
  write("dst/only_here.txt", "stays");

  copytree(src, dst);

  EXPECT_EQ(read(dst / "same.txt"), "new content");
  struct stat copied {};
  ASSERT_EQ(::stat((dst / "same.txt").c_str(), &copied), 0);
  // The access time is not checked: reading the source to copy it may
  // update it.
  EXPECT_EQ(copied.st_mtim.tv_sec, 1200000000);
  // The mask removes the file type and leaves the permission bits. 0640 differs from the 0644 that
  // a new file gets under a umask of 022, so the match shows that the mode was copied with the
  // content.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  // The destination is merged and not replaced: a file of the same name is overwritten, while
  // files found only there stay.
  EXPECT_EQ(read(dst / "only_here.txt"), "stays");
  EXPECT_EQ(read(dst / "sub/deep.txt"), "deep");
}

TEST_F(SundryTest, CopytreeFollowsLinksAndMakesPlainDirectories) {
  // New directories get 0777 without the bits of the umask. Fixing it at 022 makes the expected
  // mode 0755 on every machine, and the old value is put back right after the copy because the
  // umask belongs to the whole process.
  mode_t saved = ::umask(022);
  fs::path src = at("src");
  write("src/private/secret.txt", "s");
  ::chmod((src / "private").c_str(), 0700);
  fs::path target = write("elsewhere/file.txt", "target");
  write("elsewhere/nested/n.txt", "n");
  fs::create_symlink(target, src / "file_link");
  fs::create_symlink(at("elsewhere"), src / "dir_link");
  // Neither the destination nor its parents exist, so copytree has to create the whole chain.
  fs::path dst = at("new/parents/dst");

  // symlinks=true is handed down and changes nothing.
  copytree(src, dst, true);
  ::umask(saved);

  // symlink_status looks at the entry itself and does not follow links. With the ordinary status a
  // copied link would also pass as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / "file_link")));
  EXPECT_EQ(read(dst / "file_link"), "target");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dst / "dir_link")));
  EXPECT_EQ(read(dst / "dir_link/nested/n.txt"), "n");
  struct stat made {};
  ASSERT_EQ(::stat((dst / "private").c_str(), &made), 0);
  // The source directory has 0700, so 0755 shows that directories are newly made and do not take
  // over the source's mode. Content that was closed to others can therefore become readable in the
  // copy, unlike with files, whose mode is kept.
  EXPECT_EQ(made.st_mode & 07777, 0755u);
  EXPECT_EQ(read(dst / "private/secret.txt"), "s");
}

TEST_F(SundryTest, CopytreeCopiesAFileIntoADirectoryStandingInItsPlace) {
  // The name is a file in the source but a directory in the destination. The file is then placed
  // inside that directory under its own name, giving dst/name/name, and the directory's other
  // content is not touched.
  write("src/name", "file");
  write("dst/name/other.txt", "other");
  copytree(at("src"), at("dst"));
  EXPECT_EQ(read(at("dst/name/name")), "file");
  EXPECT_EQ(read(at("dst/name/other.txt")), "other");
}

TEST_F(SundryTest, CopytreeStopsAtTheFirstError) {
  struct Row {
    const char* name;
    // Each row sets up its own trouble inside a source directory that already holds a regular
    // file. The lambdas capture by reference so that they can use the fixture's at.
    std::function<void(const fs::path& src)> prepare;
    std::string kind;
    int error_code;
    std::string filename;  // relative to src
  };
  const Row rows[] = {
      {"dangling",
       [&](const fs::path& src) {
         fs::create_symlink(at("nowhere"), src / "dangling");
       },
       "FileNotFoundError", ENOENT, "dangling"},
      {"loop",
       [&](const fs::path& src) {
         // The link leads back to the source directory, so following it would copy the tree into
         // itself without end. The expected file name is down/up, the first point where the path
         // returns to src, and not a path many levels deeper.
         fs::create_directories(src / "down");
         fs::create_symlink(src, src / "down/up");
       },
       "OSError", ELOOP, "down/up"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's name goes into both directories, so what one row leaves behind cannot affect the
    // next.
    fs::path src =
        write(std::string("src-") + row.name + "/a.txt", "a").parent_path();
    row.prepare(src);
    fs::path dst = at(std::string("dst-") + row.name);
    try {
      copytree(src, dst);
      ADD_FAILURE() << "no error";
    } catch (const OSError& e) {
      // The handler catches the common base type, and kind tells the more specific error apart: a
      // missing target has a class of its own, while a loop is a plain OSError.
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(e.error_code(), row.error_code);
      EXPECT_EQ(e.filename(), (src / row.filename).string());
    }
    // Nothing is undone.
    EXPECT_TRUE(fs::is_directory(dst));
  }
}

// --- get_results_summary
// ------------------------------------------------------

Dict summary(std::initializer_list<std::pair<const char*, int>> counts) {
  // All nine counts begin at zero and the given ones are then overwritten, so a row lists only
  // what differs. This matches the function under test, which reports a count of zero for each
  // element it does not find.
  Dict out{{"passed", 0},  {"aborted", 0}, {"passx", 0},
           {"failed", 0},  {"blocked", 0}, {"skipped", 0},
           {"errored", 0}, {"unknown", 0}, {"never_ran", 0}};
  for (const auto& [name, count] : counts) out.set(name, count);
  return out;
}

TEST_F(SundryTest, ResultsSummaryReadsTheRootsCountChildren) {
  struct Row {
    const char* name;
    const char* xml;
    Dict expected;
  };
  // Only direct children of the root count, by their exact name. A namespace becomes part of the
  // name, so passed in urn:x is not the plain passed. The text is read as Python's int would read
  // it: blanks around it are dropped, and signs and 1_000 are allowed. Just the text before the
  // first child element is used, so 6<note>x</note>9 gives 6. If a name occurs twice, the later
  // element replaces the earlier count.
  const Row rows[] = {
      {"counts, blanks and strangers",
       "<summary><passed>3</passed><failed> 1 </failed><other>7</other>"
       "</summary>",
       summary({{"passed", 3}, {"failed", 1}})},
      {"any root name, all nine",
       "<r><never_ran>9</never_ran><unknown>8</unknown><errored>7</errored>"
       "<skipped>6</skipped><blocked>5</blocked><failed>4</failed>"
       "<passx>3</passx><aborted>2</aborted><passed>1</passed></r>",
       summary({{"passed", 1},
                {"aborted", 2},
                {"passx", 3},
                {"failed", 4},
                {"blocked", 5},
                {"skipped", 6},
                {"errored", 7},
                {"unknown", 8},
                {"never_ran", 9}})},
      {"the last one counts", "<r><passed>1</passed><passed>2</passed></r>",
       summary({{"passed", 2}})},
      {"deeper elements ignored", "<r><x><passed>5</passed></x></r>",
       summary({})},
      {"signs and Python digit groups",
       "<r><passed>+4</passed><failed>-2</failed><skipped>1_000</skipped>"
       "</r>",
       summary({{"passed", 4}, {"failed", -2}, {"skipped", 1000}})},
      {"text before a child element",
       "<r><passed>6<note>x</note>9</passed></r>", summary({{"passed", 6}})},
      {"CDATA", "<r><passed><![CDATA[12]]></passed></r>",
       summary({{"passed", 12}})},
      {"attributes ignored", "<r><passed kind='x'>2</passed></r>",
       summary({{"passed", 2}})},
      {"case matters", "<r><Passed>2</Passed></r>", summary({})},
      {"prefixed namespace", "<r xmlns:n='urn:x'><n:passed>2</n:passed></r>",
       summary({})},
      {"default namespace", "<r xmlns='urn:x'><passed>2</passed></r>",
       summary({})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dict got = get_results_summary(write("summary.xml", row.xml));
    // The keys are compared separately to check that all nine are present and named as expected,
    // including those whose count is zero.
    EXPECT_EQ(got.keys(), row.expected.keys());
    EXPECT_EQ(Value(got), Value(row.expected));
  }
}

TEST_F(SundryTest, ResultsSummaryErrors) {
  fs::path path = at("summary.xml");
  // A count that cannot be converted keeps Python's message and gets this suffix, which tells the
  // reader which element of which file was wrong. XML syntax errors name the file and the position
  // instead.
  const std::string where =
      " (element 'passed' of results summary " + path.string() + ")";
  struct Row {
    const char* name;
    const char* xml;
    std::string line;  // "Kind: message"
  };
  const Row rows[] = {
      {"empty element", "<r><passed/></r>",
       "TypeError: int() argument must be a string, a bytes-like object or a "
       "real number, not 'NoneType'" +
           where},
      {"blank text", "<r><passed> </passed></r>",
       "ValueError: invalid literal for int() with base 10: ' '" + where},
      {"not a number", "<r><passed>3.0</passed></r>",
       "ValueError: invalid literal for int() with base 10: '3.0'" + where},
      {"malformed", "<r>\n<passed>1</r>",
       "ValueError: results summary " + path.string() +
           ": line 2, column 11: Start-end tags mismatch"},
      {"no root", "",
       "ValueError: results summary " + path.string() +
           ": line 1, column 0: No document element found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same path, because the expected messages built above already contain
    // it.
    write("summary.xml", row.xml);
    try {
      get_results_summary(path);
      ADD_FAILURE() << "no error";
    } catch (const std::exception&) {
      // The line joins the error's type and its message, so one comparison covers both even though
      // the handler catches any standard exception.
      EXPECT_EQ(exception_line(std::current_exception()), row.line);
    }
  }
}

TEST_F(SundryTest, ResultsSummaryOfAMissingFileIsABareAssertion) {
  try {
    get_results_summary(at("missing.xml"));
    ADD_FAILURE() << "no error";
  } catch (const AssertionError&) {
    // The assertion has no message, so the line ends after the type name, without a colon.
    EXPECT_EQ(exception_line(std::current_exception()), "AssertionError");
  }
}

TEST_F(SundryTest, ResultsSummaryOfAFileWithoutReadPermissionIsAnAssertion) {
  // The content is a valid summary that would give nine zeros, so the permission is the only thing
  // that can make the call fail.
  fs::path locked = write("locked.xml", "<r/>");
  ::chmod(locked.c_str(), 0);
  // Root reads every file: an unprivileged user reads this one.
  std::string outcome = test_support::as_unprivileged(
      [&]() -> std::string {
        // The callback returns its outcome as text and makes no check itself, so the comparison
        // takes place in the test, outside the unprivileged call.
        try {
          get_results_summary(locked);
        } catch (const AssertionError&) {
          return "AssertionError";
        }
        return "no error";
      },
      locked.parent_path());
  EXPECT_EQ(outcome, "AssertionError");
}

TEST(SundryModule, RegistersEveryFunction) {
  // Each function is requested by name and exact signature, and its address is compared, so the
  // registry must hand out the function itself and not a wrapper. Default arguments are not part
  // of a function's type, which is why the later parameters of file_contains_regex and copytree
  // have to be spelled out although most calls above leave them away.
  const module::Module& sundry = module::load("tolvar.runvex.sundry");
  EXPECT_EQ(sundry.function<void(Runtime&, std::optional<std::string>)>(
                "init_runtime"),
            &init_runtime);
  EXPECT_EQ(sundry.function<void()>("reset_global_runvex"),
            &reset_global_runvex);
  EXPECT_EQ(sundry.function<bool(const fs::path&, std::string_view)>(
                "file_contains_str"),
            &file_contains_str);
  EXPECT_EQ(
      (sundry.function<bool(const fs::path&, std::string_view, const Value&)>(
          "file_contains_regex")),
      &file_contains_regex);
  EXPECT_EQ(sundry.function<void(const fs::path&)>("empty_dir"), &empty_dir);
  EXPECT_EQ((sundry.function<void(const fs::path&, const fs::path&, bool,
                                  const Value&)>("copytree")),
            &copytree);
  EXPECT_EQ(sundry.function<Dict(const fs::path&)>("get_results_summary"),
            &get_results_summary);
}

}  // namespace
}  // namespace tolvar::runvex
