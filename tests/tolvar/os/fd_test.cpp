#include "tolvar/os/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/os/fs.hpp"

namespace tolvar::os {
namespace {

class Fds : public test_support::TempDirTest {};

// Every writer of logs, result files and wire lines relies on this: all of
// the text or an error that names the file, never a silent short write.
TEST_F(Fds, WriteAllWritesEverythingOrNamesTheFile) {
  const std::string big(1 << 20, 'x');
  Fd pipe_end;  // keeps the other end of a pipe open for its row
  struct Row {
    const char* name;
    std::function<Fd()> open;
    std::string kind;  // empty: no error
    std::string message;
  };
  const Row rows[] = {
      {"a file takes it whole",
       [&] {
         return Fd(
             ::open(at("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
       },
       "", ""},
      {"a descriptor open for reading",
       [&] {
         fs::write_text(at("r"), "");
         return Fd(::open(at("r").c_str(), O_RDONLY | O_CLOEXEC));
       },
       "OSError", "[Errno 9] write failed: Bad file descriptor: 'the file'"},
      {"a full pipe that does not wait",
       [&] {
         int ends[2];
         EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
         pipe_end = Fd(ends[0]);
         return Fd(ends[1]);
       },
       "OSError",
       "[Errno 11] write failed: Resource temporarily unavailable: 'the "
       "file'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fd fd = row.open();
    ASSERT_TRUE(fd.is_open());
    if (row.kind.empty()) {
      write_all(fd.get(), big, "the file");
      EXPECT_EQ(fs::read_bytes(at("f")), big);
    } else {
      test_support::expect_error([&] { write_all(fd.get(), big, "the file"); },
                                 row.kind, row.message);
    }
  }
}

}  // namespace
}  // namespace tolvar::os
