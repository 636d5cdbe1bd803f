#include "tolvar/utils/zip.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/process.hpp"

// Python's zipfile is the other side: what we write it reads, and what it
// writes we read.
namespace tolvar::utils {
namespace {

using test_support::expect_error;

std::string python(const std::string& program) {
  os::RunResult r = os::run({"/usr/bin/python3", "-c", program});
  EXPECT_EQ(r.status, (os::ExitStatus{0, 0})) << r.err;
  return r.out;
}

class Zip : public test_support::TempDirTest {
 protected:
  // Writes "run.zip" with what `fill` adds.
  void write_zip(const std::function<void(ZipWriter&)>& fill) {
    os::Fd fd(
        ::open(at("run.zip").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.is_open());
    ZipWriter writer(fd.get(), "run.zip");
    fill(writer);
    writer.commit();
  }
  // A line for each member of "run.zip": its name and what `shown`, Python
  // over the member's ZipInfo `i` in the archive `z`, makes of it.
  std::string listed(const std::string& shown) {
    return python("import zipfile\n"
                  "with zipfile.ZipFile('" +
                  at("run.zip").string() +
                  "') as z:\n"
                  "    assert z.testzip() is None\n"
                  "    for i in z.infolist():\n"
                  "        print(i.filename, " +
                  shown + ")\n");
  }
};

TEST_F(Zip, WhatTheWriterWritesPythonReads) {
  write("run/a.txt", "first");
  write("run/d/\xc3\xa9.txt", "second");
  write_zip([&](ZipWriter& writer) {
    writer.add_file("a.txt", at("run/a.txt"));
    writer.add_directory("d");
    writer.add_file("d/\xc3\xa9.txt", at("run/d/\xc3\xa9.txt"));
  });
  EXPECT_EQ(listed("repr(z.read(i).decode())"),
            "a.txt 'first'\nd/ ''\nd/\xc3\xa9.txt 'second'\n");
}

// 0 is stored, 8 deflated.
TEST_F(Zip, ASmallFileIsStoredAndALargerOneDeflated) {
  const std::string large(4096, 'x');
  write("run/small.txt", "1..1\nok 1\n");
  write("run/large.txt", large);
  write_zip([&](ZipWriter& writer) {
    writer.add_file("small.txt", at("run/small.txt"));
    writer.add_file("large.txt", at("run/large.txt"));
  });
  EXPECT_EQ(listed("i.compress_type, len(z.read(i))"),
            "small.txt 0 10\nlarge.txt 8 4096\n");
}

TEST_F(Zip, TheReaderFindsAndReadsMembersWithinTheirLimit) {
  python(
      "import zipfile\n"
      "with zipfile.ZipFile('" +
      at("run.zip").string() +
      "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('rerun.results', 'x' * 1000)\n"
      "    z.writestr('run/', '')\n"
      "    z.writestr('run/TaskLog.t1', 'log')\n");
  ZipReader reader(at("run.zip"));
  EXPECT_EQ(reader.names(), (std::vector<std::string>{"rerun.results", "run/",
                                                      "run/TaskLog.t1"}));
  struct Row {
    const char* name;
    std::string member;
    std::size_t limit;
    std::optional<std::string> expected;  // none: not found, or over the limit
    bool found;
  };
  const Row rows[] = {
      {"at its limit", "rerun.results", 1000, std::string(1000, 'x'), true},
      {"one byte over its limit", "rerun.results", 999, std::nullopt, true},
      {"in a folder", "run/TaskLog.t1", 3, "log", true},
      {"a folder's member by its own name", "TaskLog.t1", 100, std::nullopt,
       false},
      {"another case", "RERUN.RESULTS", 100, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<std::uint64_t> index = reader.find(row.member);
    ASSERT_EQ(index.has_value(), row.found);
    if (index) EXPECT_EQ(reader.read(*index, row.limit), row.expected);
  }
}

TEST_F(Zip, WhatCannotBeReadAsAnArchiveSaysWhy) {
  write("text.zip", "not an archive");
  std::filesystem::create_directory(at("folder.zip"));
  struct Row {
    const char* name;
    std::string kind;
    std::string message;
  };
  const Row rows[] = {
      {"text.zip", "ValueError", "Not a zip archive"},
      {"folder.zip", "IsADirectoryError",
       "[Errno 21] read failed: Is a directory: '" + at("folder.zip").string() +
           "'"},
      {"gone.zip", "FileNotFoundError",
       "[Errno 2] open failed: No such file or directory: '" +
           at("gone.zip").string() + "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_error([&] { ZipReader reader(at(row.name)); }, row.kind,
                 row.message);
  }
}

TEST_F(Zip, AnArchiveThatCannotBeWrittenNamesIt) {
  write("run/a.txt", "first");
  write("run.zip", "");
  os::Fd fd(::open(at("run.zip").c_str(), O_RDONLY | O_CLOEXEC));
  ZipWriter writer(fd.get(), "run.zip");
  writer.add_file("a.txt", at("run/a.txt"));
  expect_error([&] { writer.commit(); }, "OSError",
               "cannot write archive run.zip: Write error: Invalid argument");
}

}  // namespace
}  // namespace tolvar::utils
