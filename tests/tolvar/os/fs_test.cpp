/*
 * Runs the file operations on real files, links and pipes in a temporary directory and compares
 * contents, modes, times, listings and exact error texts. A test builds its tree through at(),
 * acts, then looks at the result with listing(), mode_of() or the operations themselves. Failures
 * go through error_line, which gives the error as "Kind: message", or "no error" when nothing was
 * thrown. Two tests change the umask, which belongs to the whole process, and put it back before
 * they end. Python serves as the reference for UTF-8 errors and for the command search.
 */
#include "tolvar/os/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::os::fs {
namespace {

using test_support::error_line;
using test_support::TempDirTest;


// The order of directory_iterator is unspecified, so the names are sorted before a test compares
// them. Hidden files and dangling links are listed too, which lets an exact comparison also show
// that no temporary file was left behind. It looks at one level only.
std::vector<std::string> listing(const Path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link gives its own mode and not its target's. The mask 07777 drops the file
// type and keeps the permission, setuid, setgid and sticky bits. If lstat fails, the test is
// marked failed and the zeroed struct gives mode 0.
mode_t mode_of(const Path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Fs : public TempDirTest {};

// The row names double as file names in the directory, and "missing" is never created. The link
// targets are relative, so they resolve from the directory that holds the link. "dangling" is the
// row that tells exists from lexists: the link is there, its target is not.
TEST_F(Fs, QuestionsFollowLinksOrNotAsNamed) {
  write_text(at("file"), "x");
  makedirs(at("dir"));
  symlink("file", at("link-file"));
  symlink("dir", at("link-dir"));
  symlink("missing", at("dangling"));
  write_text(at("locked"), "x", 0);
  const bool root = ::geteuid() == 0;  // root reads and writes mode 000 files
  // The columns stand in the order of the checks below, and a swapped pair would still compile
  // because they are all bool. isdir and isfile look through a link while islink does not, so
  // "link-file" is true for both isfile and islink.
  struct Row {
    const char* name;
    bool exists, lexists, isdir, isfile, islink, readable, writable;
  } rows[] = {
      {"file", true, true, false, true, false, true, true},
      {"dir", true, true, true, false, false, true, true},
      {"link-file", true, true, false, true, true, true, true},
      {"link-dir", true, true, true, false, true, true, true},
      {"dangling", false, true, false, false, true, false, false},
      {"locked", true, true, false, true, false, root, root},
      {"missing", false, false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path p = at(row.name);
    // Qualified, since argument-dependent lookup on a standard path would also find
    // std::filesystem::exists.
    EXPECT_EQ(fs::exists(p), row.exists);
    EXPECT_EQ(lexists(p), row.lexists);
    EXPECT_EQ(isdir(p), row.isdir);
    EXPECT_EQ(isfile(p), row.isfile);
    EXPECT_EQ(islink(p), row.islink);
    EXPECT_EQ(readable(p), row.readable);
    EXPECT_EQ(writable(p), row.writable);
  }
}

// A source of mode 0700 shows that copyfile leaves the mode behind. The expected 0644 is 0666 with
// the bits of umask 022 removed; the test does not set the umask itself, so it relies on running
// under that one.
TEST_F(Fs, CopyfileCopiesContentOnlyAndRefusesTheSameFile) {
  write_text(at("src"), "payload", 0700);
  EXPECT_EQ(copyfile(at("src"), at("dst")), at("dst"));
  EXPECT_EQ(read_bytes(at("dst")), "payload");
  EXPECT_EQ(mode_of(at("dst")),
            0644u);  // 0666 less the umask, not the source's mode
  symlink("src", at("alias"));
  std::string s = at("src").string(), a = at("alias").string(),
              d = dir().string();
  // The two paths differ as text and meet in one file through the link, so comparing names would
  // miss it. Opening the destination with truncation would then empty the source before it was
  // read.
  EXPECT_EQ(error_line([&] { copyfile(at("src"), at("alias")); }),
            "OSError: '" + s + "' and '" + a + "' are the same file");
  EXPECT_EQ(
      error_line([&] { copyfile(at("nope"), at("x")); }),
      "FileNotFoundError: [Errno 2] stat failed: No such file or directory: '" +
          at("nope").string() + "'");
  // A directory as destination is an error here, while copy2 puts the file inside it.
  EXPECT_EQ(
      error_line([&] { copyfile(at("src"), dir()); }),
      "IsADirectoryError: [Errno 21] open failed: Is a directory: '" + d + "'");
  // A blocking open of a named pipe for reading waits until a writer comes, so a copyfile that
  // opened before checking the type would hang here.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_line([&] { copyfile(at("fifo"), at("y")); }),
            "OSError: `" + at("fifo").string() + "` is a named pipe");
}

TEST_F(Fs, Copy2KeepsModeTimesAndCopiesIntoADirectory) {
  write_text(at("src"), "data");
  // chmod ignores the umask, so the source has exactly 0751 whatever the process runs with.
  ASSERT_EQ(::chmod(at("src").c_str(), 0751), 0);
  makedirs(at("into"));
  for (const Path& target : {at("copy"), at("into")}) {
    SCOPED_TRACE(target.string());
    // Each copy reads the source, which may move its access time.
    timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    // The first entry is the access time and the second the modification time. Both have
    // nanoseconds that are no round number of microseconds, so a copy that loses precision would
    // show.
    ASSERT_EQ(::utimensat(AT_FDCWD, at("src").c_str(), times, 0), 0);
    Path written = copy2(at("src"), target);
    // For a directory target the returned path is the file created inside it, into/src, and not
    // the directory that was passed.
    EXPECT_EQ(written, target == at("into") ? at("into") / "src" : at("copy"));
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st),
              0);  // before reading it moves the access time
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(read_bytes(written), "data");
  }
  // copymode carries over the mode alone, here from 0751 onto a file created with 0600.
  write_text(at("other"), "", 0600);
  copymode(at("src"), at("other"));
  EXPECT_EQ(mode_of(at("other")), 0751u);
}

// By default links are replaced by what they point to: a file link becomes a file and a directory
// link a whole copied directory. One link is relative and the other absolute, so both forms are
// resolved.
TEST_F(Fs, CopytreeFollowsLinksButStopsAtALoop) {
  makedirs(at("src/sub/deep"));
  write_text(at("src/top.txt"), "top");
  write_text(at("src/sub/deep/leaf.txt"), "leaf");
  makedirs(at("elsewhere"));
  write_text(at("elsewhere/far.txt"), "far");
  symlink("top.txt", at("src/link-to-file"));
  symlink(at("elsewhere"), at("src/link-to-dir"));

  copytree(at("src"), at("copy"));
  EXPECT_EQ(listing(at("copy")),
            (std::vector<std::string>{"link-to-dir", "link-to-file", "sub",
                                      "top.txt"}));
  EXPECT_FALSE(islink(at("copy/link-to-file")));
  EXPECT_EQ(read_bytes(at("copy/link-to-file")), "top");
  EXPECT_FALSE(islink(at("copy/link-to-dir")));
  EXPECT_EQ(read_bytes(at("copy/link-to-dir/far.txt")), "far");
  EXPECT_EQ(read_bytes(at("copy/sub/deep/leaf.txt")), "leaf");

  // A link back up the tree would recurse forever when followed.
  symlink("..", at("src/sub/deep/up"));
  // The link lies in src/sub/deep, so ".." is src/sub, which is still being copied when the link
  // is reached. The error gives the path of the link, not the directory it resolves to.
  EXPECT_EQ(error_line([&] { copytree(at("src"), at("looped")); }),
            "OSError: [Errno 40] copytree: link loop back to a directory being "
            "copied: '" +
                at("src/sub/deep/up").string() + "'");

  // Kept as links, the same tree copies fine.
  copytree(at("src"), at("as-links"), {.symlinks = true});
  // The text of the link is kept as it was written: ".." stays relative and so points inside the
  // new tree.
  EXPECT_EQ(readlink(at("as-links/sub/deep/up")), "..");
  EXPECT_EQ(readlink(at("as-links/link-to-file")), "top.txt");
}

// Merging into an existing directory is the default. A source file replaces the one of the same
// name, and a file that only the target has is left in place.
TEST_F(Fs, CopytreeMergesIgnoresAndCanRefuseAnExistingTarget) {
  makedirs(at("src/skip"));
  write_text(at("src/a"), "new");
  write_text(at("src/skip/b"), "b");
  makedirs(at("dst"));
  write_text(at("dst/a"), "old");
  write_text(at("dst/kept"), "kept");
  // When the predicate returns true for a directory, the whole subtree is left out: neither skip
  // nor skip/b reaches the target.
  copytree(at("src"), at("dst"),
           {.ignore = [](const Path& p) { return p.filename() == "skip"; }});
  EXPECT_EQ(listing(at("dst")), (std::vector<std::string>{"a", "kept"}));
  EXPECT_EQ(read_bytes(at("dst/a")), "new");
  // Without dirs_exist_ok the existing root is already an error, reported by the mkdir of the
  // target itself.
  EXPECT_EQ(error_line([&] {
              copytree(at("src"), at("dst"), {.dirs_exist_ok = false});
            }),
            "FileExistsError: [Errno 17] mkdir failed: File exists: '" +
                at("dst").string() + "'");
}

TEST_F(Fs, ListdirGivesTheNamesSortedOrNamesWhatItCannotList) {
  makedirs(at("d/sub"));
  write_text(at("d/b"), "");
  write_text(at("d/a"), "");
  symlink("nowhere", at("d/c-dangling"));
  // The dangling link is listed like the others, because only names are read and no target is
  // looked up.
  EXPECT_EQ(listdir(at("d")),
            (std::vector<std::string>{"a", "b", "c-dangling", "sub"}));
  // An empty directory gives an empty list, which keeps it apart from a missing one, which throws.
  EXPECT_EQ(listdir(at("d/sub")), std::vector<std::string>{});
  EXPECT_EQ(error_line([&] { listdir(at("missing")); }),
            "FileNotFoundError: [Errno 2] scandir failed: No such file or "
            "directory: '" +
                at("missing").string() + "'");
  EXPECT_EQ(error_line([&] { listdir(at("d/a")); }),
            "NotADirectoryError: [Errno 20] scandir failed: Not a directory: '" +
                at("d/a").string() + "'");
}

// The guard holds the directories that are being copied at the moment, from the root down. enter()
// adds one and leave() takes off the latest, so a directory may be visited twice in turn but not
// inside itself.
TEST_F(Fs, CopyLoopGuardRefusesOnlyADirectoryStillEntered) {
  makedirs(at("top/down"));
  symlink(at("top"), at("top/down/up"));
  CopyLoopGuard guard;
  // enter() hands back the stat result of the directory.
  EXPECT_TRUE(S_ISDIR(guard.enter(at("top")).st_mode));
  guard.enter(at("top/down"));
  // top/down/up is a new path, but it resolves to top, entered first. The guard therefore has to
  // compare the directories themselves and not their paths.
  EXPECT_EQ(error_line([&] { guard.enter(at("top/down/up")); }),
            "OSError: [Errno 40] copytree: link loop back to a directory being "
            "copied: '" +
                at("top/down/up").string() + "'");
  // This takes off top/down, so it can be entered again. Had the refused link been added, leave()
  // would have removed that instead and the next enter would fail.
  guard.leave();
  EXPECT_EQ(error_line([&] { guard.enter(at("top/down")); }), "no error");
  EXPECT_EQ(error_line([&] { guard.enter(at("top/missing")); }),
            "FileNotFoundError: [Errno 2] stat failed: No such file or "
            "directory: '" +
                at("top/missing").string() + "'");
}

// The tree holds one link to a directory and one to a file, both leading out to keep. Removing the
// links themselves is right, removing anything through them would destroy data outside the tree.
TEST_F(Fs, RmtreeRefusesALinkRootAndNeverFollowsInnerLinks) {
  makedirs(at("keep"));
  write_text(at("keep/precious"), "p");
  makedirs(at("tree/sub"));
  write_text(at("tree/sub/file"), "f");
  symlink(at("keep"), at("tree/sub/link-out"));
  symlink(at("keep/precious"), at("tree/file-link"));
  symlink(at("tree"), at("root-link"));

  // The refusal comes before anything is deleted, which the check on tree/sub confirms.
  EXPECT_EQ(error_line([&] { rmtree(at("root-link")); }),
            "OSError: Cannot call rmtree on a symbolic link");
  EXPECT_TRUE(isdir(at("tree/sub")));

  rmtree(at("tree"));
  EXPECT_FALSE(lexists(at("tree")));
  EXPECT_EQ(read_bytes(at("keep/precious")), "p");

  // A missing root is an error, so a caller that does not care whether the tree exists has to
  // check first.
  EXPECT_EQ(error_line([&] { rmtree(at("tree")); }),
            "FileNotFoundError: [Errno 2] lstat failed: No such file or "
            "directory: '" +
                at("tree").string() + "'");
  // A regular file as root fails when it is scanned as a directory, and the file stays.
  EXPECT_EQ(
      error_line([&] { rmtree(at("keep/precious")); }),
      "NotADirectoryError: [Errno 20] scandir failed: Not a directory: '" +
          at("keep/precious").string() + "'");
}

TEST_F(Fs, RmtreeErrorNamesTheEntryItCannotRemove) {
  // Root may remove from a read-only directory: an unprivileged user tries.
  std::string error = test_support::as_unprivileged(
      [&] {
        // Mode 0500 lets the owner list and enter the directory but not change its entries. The
        // scan therefore finds the file and the unlink is what fails.
        makedirs(at("tree/locked"));
        write_text(at("tree/locked/file"), "x");
        ::chmod(at("tree/locked").c_str(), 0500);
        // The text is kept in a variable because the mode has to be restored before the return.
        // With 0500 left in place, the same user could not clear the directory later.
        std::string text = error_line([&] { rmtree(at("tree")); });
        ::chmod(at("tree/locked").c_str(), 0700);
        return text;
      },
      dir());
  // The path is the file that could not be unlinked, two levels below the root given to rmtree.
  EXPECT_EQ(error, "PermissionError: [Errno 13] unlink failed: Permission denied: '" +
                       at("tree/locked/file").string() + "'");
}

// The second argument is exist_ok and is off by default. It forgives only an existing directory at
// the final path: a file there is still "File exists", and a file in the place of a parent is "Not
// a directory".
TEST_F(Fs, MakedirsCreatesParentsAndHonoursExistOk) {
  // The trailing slash adds an empty last component, which must not count as one more directory to
  // create.
  makedirs(at("a/b/c/"));
  EXPECT_TRUE(isdir(at("a/b/c")));
  makedirs(at("a/b"), true);
  EXPECT_EQ(error_line([&] { makedirs(at("a/b")); }),
            "FileExistsError: [Errno 17] mkdir failed: File exists: '" +
                at("a/b").string() + "'");
  write_text(at("a/file"), "");
  EXPECT_EQ(error_line([&] { makedirs(at("a/file"), true); }),
            "FileExistsError: [Errno 17] mkdir failed: File exists: '" +
                at("a/file").string() + "'");
  EXPECT_EQ(error_line([&] { makedirs(at("a/file/x"), true); }),
            "NotADirectoryError: [Errno 20] mkdir failed: Not a directory: '" +
                at("a/file/x").string() + "'");
}

// An error text names the system call, the reason and the path. The kind in front follows the
// errno: 2, 17 and 21 have kinds of their own, while 22 stays a plain OSError.
TEST_F(Fs, SmallFileOperationsNameCallAndPath) {
  makedirs(at("d"));
  std::string missing = at("missing").string();
  // The actions run later, in the loop, so they share the directory d and must not change what a
  // later row expects. The first row leaves d in place because Linux refuses to unlink a
  // directory.
  struct Row {
    const char* name;
    std::function<void()> action;
    std::string error;
  } rows[] = {
      {"remove a directory", [&] { fs::remove(at("d")); },
       "IsADirectoryError: [Errno 21] unlink failed: Is a directory: '" +
           at("d").string() + "'"},
      {"remove missing", [&] { fs::remove(at("missing")); },
       "FileNotFoundError: [Errno 2] unlink failed: No such file or directory: "
       "'" +
           missing + "'"},
      {"readlink of a non-link", [&] { readlink(at("d")); },
       "OSError: [Errno 22] readlink failed: Invalid argument: '" +
           at("d").string() + "'"},
      {"symlink over a file", [&] { symlink("x", at("d")); },
       "FileExistsError: [Errno 17] symlink failed: File exists: '" +
           at("d").string() + "'"},
      {"read missing", [&] { read_bytes(at("missing")); },
       "FileNotFoundError: [Errno 2] open failed: No such file or directory: "
       "'" +
           missing + "'"},
      {"write into missing dir", [&] { write_text(at("missing/f"), "x"); },
       "FileNotFoundError: [Errno 2] open failed: No such file or directory: "
       "'" +
           missing + "/f'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_line(row.action), row.error);
  }
  write_text(at("f"), "one");
  symlink("f", at("l"));
  EXPECT_EQ(readlink(at("l")), "f");
  // Removing a link takes away the link and leaves the file it points to.
  fs::remove(at("l"));
  EXPECT_FALSE(lexists(at("l")));
  EXPECT_TRUE(fs::exists(at("f")));
}

TEST_F(Fs, WriteTextTruncatesAndCreatesWithTheModeLessUmask) {
  // Fixes the umask so the expected mode does not depend on the environment: 0666 without the bits
  // of 022 is 0644.
  mode_t old = ::umask(022);
  write_text(at("f"), "a long first text", 0666);
  // The new text has 5 bytes and the old one 17. Without truncation the file would read "shortg
  // first text".
  write_text(at("f"), "short");
  ::umask(old);
  EXPECT_EQ(read_text(at("f")), "short");
  EXPECT_EQ(mode_of(at("f")), 0644u);
}

// read_text checks the bytes and read_bytes does not, so the same file passes one and fails the
// other.
TEST_F(Fs, ReadTextRejectsBytesThatAreNotUtf8AsPythonDoes) {
  // Positions count bytes from 0. In "ok\xe2\x82" the lead byte at 2 asks for two more and only
  // one follows, so the range is 2-3. After 0xed a second byte above 0x9f would make a surrogate,
  // and after 0xf4 one above 0x8f would pass U+10FFFF; both blame the lead byte.
  struct Row {
    const char* name;
    std::string bytes;
    std::string reason;  // Python's text after "'utf-8' codec can't decode "
  } rows[] = {
      {"lone continuation", "ab\x80",
       "byte 0x80 in position 2: invalid start byte"},
      {"overlong lead", "\xc0\xaf",
       "byte 0xc0 in position 0: invalid start byte"},
      {"bad continuation", "x\xe2\x28\xa1",
       "byte 0xe2 in position 1: invalid continuation byte"},
      {"surrogate", "\xed\xa0\x80",
       "byte 0xed in position 0: invalid continuation byte"},
      {"truncated at end", "ok\xe2\x82",
       "bytes in position 2-3: unexpected end of data"},
      {"one byte at end", "\xf0",
       "byte 0xf0 in position 0: unexpected end of data"},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "byte 0xf4 in position 0: invalid continuation byte"},
      {"ff", "\xff", "byte 0xff in position 0: invalid start byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(at("t"), row.bytes);
    EXPECT_EQ(read_bytes(at("t")), row.bytes);
    EXPECT_EQ(error_line([&] { read_text(at("t")); }),
              "UnicodeDecodeError: " + at("t").string() +
                  ": 'utf-8' codec can't decode " + row.reason);
    // Python says the same.
    RunResult python =
        run({"/usr/bin/python3", "-c",
             "import sys\ntry: open(sys.argv[1], 'rb').read().decode()\n"
             "except UnicodeDecodeError as e: print(e)",
             at("t").string()});
    // The newline comes from Python's print. This check keeps the expected texts tied to the
    // installed Python.
    EXPECT_EQ(python.out, "'utf-8' codec can't decode " + row.reason + "\n");
  }
  // Valid sequences of two and four bytes come back unchanged.
  write_text(at("good"), "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(read_text(at("good")), "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

// Writes go to a temporary file, and commit() puts it in the place of the target. An object
// destroyed without a commit removes its temporary file.
TEST_F(Fs, AtomicFileAppearsWholeOnCommitAndLeavesNothingOtherwise) {
  write_text(at("result"), "old");
  {
    AtomicFile file(at("result"), 0600);
    // The temporary file shares the directory of the target, since a rename replaces a file
    // atomically only within one filesystem.
    EXPECT_EQ(file.temp_path().parent_path(), dir());
    file.write("new ");
    file.write("content");
    EXPECT_EQ(read_bytes(at("result")), "old");  // untouched until commit
    EXPECT_EQ(mode_of(file.temp_path()), 0600u);
    file.commit(true);
    // After the commit there is no temporary file left to write to, so a late write is an error
    // that names the target.
    EXPECT_EQ(error_line([&] { file.write("more"); }),
              "ValueError: write to '" + at("result").string() +
                  "': the atomic file is already committed or discarded");
  }
  EXPECT_EQ(read_bytes(at("result")), "new content");
  EXPECT_EQ(mode_of(at("result")), 0600u);
  EXPECT_EQ(listing(dir()), std::vector<std::string>{"result"});

  {
    AtomicFile dropped(at("never"));
    dropped.write("partial");
  }
  {
    // The move hands over the temporary file. Both objects are destroyed without a commit, and
    // neither the target nor a temporary file may remain.
    AtomicFile moved_from(at("never"));
    AtomicFile moved = std::move(moved_from);
    moved.write("partial");
  }
  EXPECT_EQ(listing(dir()), std::vector<std::string>{"result"});

  // The temporary file is created in the constructor, so a missing directory shows at once. The
  // message gives the target path and not the temporary name.
  EXPECT_EQ(error_line([&] { AtomicFile(at("no/such/dir/f")); }),
            "FileNotFoundError: [Errno 2] mkstemp failed: No such file or "
            "directory: '" +
                at("no/such/dir/f").string() + "'");
}

// Under umask 0077 an ordinary creation with 0644 would end as 0600. Expecting 0644 shows that the
// mode is set without regard to the umask, unlike with write_text.
TEST_F(Fs, AtomicFileGetsTheModeItAsksForWhateverTheUmask) {
  struct Row {
    const char* name;
    std::optional<mode_t> mode;  // none: the default
    mode_t expected;
  };
  const Row rows[] = {
      {"default", std::nullopt, 0644},
      {"private", 0600, 0600},
      {"group readable", 0640, 0640},
  };
  mode_t old = ::umask(0077);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Path path = at(row.name);
    AtomicFile file = row.mode ? AtomicFile(path, *row.mode) : AtomicFile(path);
    file.write("x");
    file.commit();
    EXPECT_EQ(mode_of(path), row.expected);
    // The one-call form replaces an older file, mode and all.
    const Path whole = at(std::string(row.name) + " in one call");
    // The umask turns 0666 into 0600 for this older file. The default and group-readable rows thus
    // also show that its mode is not carried over.
    write_text(whole, "an older and longer text", 0666);
    if (row.mode) {
      write_atomic(whole, "new", *row.mode);
    } else {
      write_atomic(whole, "new");
    }
    EXPECT_EQ(read_bytes(whole), "new");
    EXPECT_EQ(mode_of(whole), row.expected);
  }
  ::umask(old);
}

// The listing proves that the temporary file is gone after a one-call write. A missing directory
// gives the same error as constructing an AtomicFile.
TEST_F(Fs, WriteAtomicLeavesNoTemporaryAndNamesAMissingDirectory) {
  write_atomic(at("f"), "new");
  EXPECT_EQ(read_bytes(at("f")), "new");
  EXPECT_EQ(listing(dir()), std::vector<std::string>{"f"});
  EXPECT_EQ(error_line([&] { write_atomic(at("no/such/dir/f"), "x"); }),
            "FileNotFoundError: [Errno 2] mkstemp failed: No such file or "
            "directory: '" +
                at("no/such/dir/f").string() + "'");
}

TEST_F(Fs, ReadInputReadsRegularFilesOnlyAndWithinItsLimit) {
  write_text(at("small"), "abc");
  ASSERT_EQ(::symlink(at("small").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  {
    // Sparse: 65 MiB of size, no disk used.
    Fd big(::open(at("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // The size is one MiB above the limit.
    ASSERT_EQ(::ftruncate(big.get(), off_t{65} << 20), 0);
  }
  EXPECT_EQ(read_input(at("small")), "abc");
  EXPECT_EQ(read_input(at("link")), "abc");
  // The type is judged before the content is read: /dev/zero never ends, and a pipe without a
  // writer could block. A directory can be opened, so its error comes from the read. The limit
  // applies to the size in bytes, and 3 bytes against a limit of 2 is refused.
  struct Row {
    std::string path;
    std::size_t limit;
    std::string error;
  };
  const Row rows[] = {
      {"/dev/zero", kInputLimit,
       "ValueError: '/dev/zero' is a character device, not a regular file"},
      {at("fifo").string(), kInputLimit,
       "ValueError: '" + at("fifo").string() + "' is a named pipe, not a regular file"},
      {at("big").string(), kInputLimit,
       "ValueError: '" + at("big").string() +
           "' is 65 MiB, larger than the 64 MiB an input may be"},
      {at("small").string(), 2,
       "ValueError: '" + at("small").string() +
           "' is 3 bytes, larger than the 2 bytes an input may be"},
      {dir().string(), kInputLimit,
       "IsADirectoryError: [Errno 21] read failed: Is a directory: '" + dir().string() + "'"},
      {at("missing").string(), kInputLimit,
       "FileNotFoundError: [Errno 2] open failed: No such file or directory: '" +
           at("missing").string() + "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(error_line([&] { read_input(row.path, row.limit); }), row.error);
  }
}

// A forked child has a copy of the object, but the temporary file on disk is shared with the
// parent. Destroying the copy must not delete it.
TEST_F(Fs, AtomicFileCopyInAForkedChildLeavesTheTemporaryAlone) {
  AtomicFile file(at("result"));
  file.write("parent's");
  AtomicFile* shared = &file;
  Process child = fork_child([shared] {
    // The move changes the child's memory only; the parent's object still owns the file and can
    // commit it.
    AtomicFile taken = std::move(*shared);  // destroyed here, in the child
    return 0;
  });
  // The parent waits before it looks, otherwise the file might be checked before the child has
  // destroyed its copy.
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), (ExitStatus{0, 0}));
  EXPECT_TRUE(fs::exists(file.temp_path()));
  file.commit();
  EXPECT_EQ(read_bytes(at("result")), "parent's");
}

// The fixtures differ in one point each: bin1/plain lacks the execute bit that bin2/plain has, and
// tool is executable in both. tool-dir is a directory, whose execute bit would satisfy a check of
// permissions alone.
TEST_F(Fs, WhichSearchesThePathAsShutilDoes) {
  makedirs(at("bin1"));
  makedirs(at("bin2"));
  makedirs(at("bin1/tool-dir"));
  write_text(at("bin1/plain"), "", 0644);
  write_text(at("bin2/plain"), "", 0755);
  write_text(at("bin2/tool"), "", 0755);
  write_text(at("bin1/tool"), "", 0755);
  std::string b1 = at("bin1").string(), b2 = at("bin2").string();
  // bin1 appears twice, so the search also meets a repeated directory.
  std::string search = b1 + ":" + b2 + ":" + b1;
  // A command with a slash is checked as a path and not searched for, so bin1/plain gives nothing
  // although bin2 has an executable plain.
  struct Row {
    const char* name;
    std::string command;
    std::optional<std::string> expected;
  } rows[] = {
      {"first directory wins", "tool", b1 + "/tool"},
      {"not executable is skipped", "plain", b2 + "/plain"},
      {"directory is skipped", "tool-dir", std::nullopt},
      {"missing", "nope", std::nullopt},
      {"slash: checked as is", b2 + "/tool", b2 + "/tool"},
      {"slash: not executable", b1 + "/plain", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(which(row.command, search), row.expected);
  }
  EXPECT_EQ(which("tool", ""), std::nullopt);
  RunResult python = run(
      {"/usr/bin/python3", "-c", "import shutil; print(shutil.which('sh'))"});
  // Python prints None when it finds nothing, so the empty result is turned into the same word.
  EXPECT_EQ(which("sh").value_or("None") + "\n", python.out);
}

}  // namespace
}  // namespace tolvar::os::fs
