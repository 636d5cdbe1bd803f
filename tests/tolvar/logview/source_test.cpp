// Where the viewer's files come from: a real run directory, with links
// and a named pipe in it, and real ZIP archives written with libzip.

#include "tolvar/logview/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"

namespace tolvar::logview {
namespace {

namespace fs = std::filesystem;
using test_support::expect_error;
using Status = Lookup::Status;

// All of a content, read in small steps from `offset`.
std::string read_all(const Content& content, std::uint64_t offset = 0) {
  // The three-byte buffer forces several reads even for short texts: "job\n" has four bytes, so it
  // needs at least two reads and then one that returns 0. A wrong offset between reads would show
  // up as repeated or lost bytes.
  std::string out;
  char buf[3];
  while (std::size_t n = content.read(offset, buf, sizeof buf)) {
    out.append(buf, n);
    offset += n;
  }
  return out;
}

// The list is taken by value, so sorting leaves the caller's copy alone. Tests compare sorted
// lists because names() is not held to an order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

class SourceTest : public test_support::TempDirTest {
 protected:
  // An archive of `members` (name, text); a name ending in "/" is a folder.
  fs::path archive(const std::vector<std::pair<std::string, std::string>>& members) {
    // The path is the same on every call, so a second archive in one test replaces the first.
    const fs::path path = at("run.zip");
    int err = 0;
    // ZIP_TRUNCATE drops what an earlier call left in run.zip; without it the members of one table
    // row would still be there in the next.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    for (const auto& [name, text] : members) {
      if (name.ends_with("/")) {
        EXPECT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
        continue;
      }
      // The final 0 tells libzip not to free the buffer, which belongs to the string in `members`.
      zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
      EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // The texts are read here, while `members` still holds them.
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }
};

TEST_F(SourceTest, ADirectoryListsItsFilesAndServesThemAsTheyAreNow) {
  const fs::path run = at("run-1");
  write("run-1/JobLog.demo", "job started\n");
  write("run-1/TaskLog.Task-1", "task one\n");
  write("run-1/testbed.static.yaml", "password: pw\n");
  write("run-1/sub/JobLog.nested", "nested\n");
  write("secret.txt", "outside\n");
  fs::create_symlink("TaskLog.Task-1", run / "TaskLog.inside");
  // The target is resolved from the link's own directory, so this one reaches the secret.txt
  // beside run-1.
  fs::create_symlink("../secret.txt", run / "TaskLog.escape");
  // This target stays inside the run and is itself listed, yet the link is expected to be
  // forbidden: staying in the directory is not enough for a link to be served.
  fs::create_symlink("testbed.static.yaml", run / "TaskLog.credentials");
  fs::create_symlink("absent", run / "TaskLog.dangling");
  // Nothing opens the writing end, so a plain blocking open for reading would wait forever. The
  // assertion matters because without a pipe the TaskLog.pipe row would pass merely as an absent
  // name.
  ASSERT_EQ(::mkfifo((run / "TaskLog.pipe").c_str(), 0600), 0);

  // The path runs through "..", and the title is still just the last name in it.
  auto source = open_directory(at("run-1/../run-1"));
  EXPECT_EQ(source->title(), "run-1");
  // Links only when they stay in the run under a name served.
  EXPECT_EQ(sorted(source->names()),
            (std::vector<std::string>{"JobLog.demo", "TaskLog.Task-1", "TaskLog.inside",
                                      "testbed.static.yaml"}));

  struct Row {
    const char* name;
    Status status;
    const char* text;
  };
  // Missing names, folders, dangling links and pipes are not_found; forbidden is for links whose
  // target exists but may not be reached this way.
  const Row rows[] = {
      {"JobLog.demo", Status::found, "job started\n"},
      {"TaskLog.inside", Status::found, "task one\n"},
      {"TaskLog.absent", Status::not_found, ""},
      {"sub", Status::not_found, ""},
      {"TaskLog.dangling", Status::not_found, ""},
      // A named pipe must not hang the open.
      {"TaskLog.pipe", Status::not_found, ""},
      {"TaskLog.escape", Status::forbidden, ""},
      {"TaskLog.credentials", Status::forbidden, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lookup lookup = source->open(row.name);
    EXPECT_EQ(lookup.status, row.status);
    // The empty text in the remaining rows is only a filler, so there is nothing to compare.
    if (row.status != Status::found) continue;
    EXPECT_EQ(lookup.content.size, std::string(row.text).size());
    EXPECT_EQ(read_all(lookup.content), row.text);
  }

  // A log that grows: what was opened reads on from where it is asked to,
  // and a new open sees the new size.
  Lookup log = source->open("JobLog.demo");
  ASSERT_EQ(log.status, Status::found);
  // The temporary stream closes at the end of this statement, which flushes the text before the
  // next read.
  std::ofstream(run / "JobLog.demo", std::ios::app) << "more\n";
  // Offset 4 skips "job ". The appended line must come through the content opened before the
  // append.
  EXPECT_EQ(read_all(log.content, 4), "started\nmore\n");
  // "job started\n" is 12 bytes and "more\n" is 5, which makes 17.
  EXPECT_EQ(source->open("JobLog.demo").content.size, 17u);
  write("run-1/TaskLog.Task-2", "two\n");
  // Four names were listed before; the file written after open_directory() makes five, so the
  // listing may not be fixed when the source is opened.
  EXPECT_EQ(sorted(source->names()).size(), 5u);
}

// Both failures must come from open_directory() itself, not from a later listing, and must keep
// the system's error number: 2 for a missing path, 20 for a path that is a plain file.
TEST_F(SourceTest, ADirectoryThatCannotBeOpenedIsNamedInTheError) {
  write("file", "x\n");
  expect_error([&] { open_directory(at("absent")); }, "FileNotFoundError",
               "[Errno 2] open run directory failed: No such file or directory: '" +
                   at("absent").string() + "'");
  expect_error([&] { open_directory(at("file")); }, "NotADirectoryError",
               "[Errno 20] open run directory failed: Not a directory: '" + at("file").string() +
                   "'");
}

TEST_F(SourceTest, AnArchiveServesItsTopLevelOrItsOneFolder) {
  struct Row {
    const char* name;
    // Members are in the order they are written; `names` must be in sorted order, since it is
    // compared with a sorted list.
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"members at the top",
       {{"JobLog.demo", "job\n"}, {"TaskLog.Task-1", "one\n"}, {"sub/", ""},
        {"sub/JobLog.nested", "nested\n"}},
       {"JobLog.demo", "TaskLog.Task-1"}},
      {"members in one folder",
       {{"run-1/", ""}, {"run-1/JobLog.demo", "job\n"}, {"run-1/TaskLog.Task-1", "one\n"},
        {"run-1/sub/JobLog.nested", "nested\n"}},
       {"JobLog.demo", "TaskLog.Task-1"}},
      // Two folders: neither is the run, and nothing is at the top.
      {"members in two folders",
       {{"a/JobLog.demo", "job\n"}, {"b/TaskLog.Task-1", "one\n"}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The source of the previous row is gone by now, so run.zip can be written again under the
    // same path.
    auto source = open_archive(archive(row.members));
    EXPECT_EQ(source->title(), "run.zip");
    EXPECT_EQ(sorted(source->names()), row.names);
    for (const std::string& name : row.names) {
      SCOPED_TRACE(name);
      Lookup lookup = source->open(name);
      ASSERT_EQ(lookup.status, Status::found);
      // The rows that serve names use the same two texts, so the name alone tells which one to
      // expect.
      const std::string text = name == "JobLog.demo" ? "job\n" : "one\n";
      EXPECT_EQ(lookup.content.size, text.size());
      EXPECT_EQ(read_all(lookup.content), text);
      // Offset 2 of "job\n" leaves "b\n". An offset past the end, as in the next check, gives an
      // empty text and no error.
      EXPECT_EQ(read_all(lookup.content, 2), text.substr(2));
      EXPECT_EQ(read_all(lookup.content, 100), "");
    }
    EXPECT_EQ(source->open("TaskLog.Task-9").status, Status::not_found);
    // Nested members stay out of reach even by their path below the served folder, as in the
    // second row, where that folder is run-1.
    EXPECT_EQ(source->open("sub/JobLog.nested").status, Status::not_found);
  }
}

TEST_F(SourceTest, AnArchiveThatCannotBeReadIsNamedInTheError) {
  write("JobLog.demo", "not a zip\n");
  expect_error([&] { open_archive(at("absent.zip")); }, "FileNotFoundError",
               "[Errno 2] open archive failed: No such file or directory: '" +
                   at("absent.zip").string() + "'");
  // The file exists but has no ZIP structure, so this is a ValueError and not a file error. The
  // words after the last colon are libzip's own.
  expect_error([&] { open_archive(at("JobLog.demo")); }, "ValueError",
               "archive " + at("JobLog.demo").string() +
                   " is not a readable ZIP archive: Not a zip archive");
}

}  // namespace
}  // namespace tolvar::logview
