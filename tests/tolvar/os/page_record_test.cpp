// The page record between real forked processes, over a file the test
// process mapped read-only before it forked them. fork() leaves a child
// none of that mapping's pages: each child maps them as it touches them.
#include "tolvar/os/page_record.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::os {
namespace {

// Large enough that the kernel's mapping around a fault (a folio, or a
// window of pages) leaves most of it unmapped.
constexpr std::size_t kPages = 2048;

class PageRecords : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    Fd file(::open(write("data", std::string(kPages * page_, 'x')).c_str(), O_RDONLY));
    ASSERT_TRUE(file.is_open());
    void* at = ::mmap(nullptr, kPages * page_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(at, MAP_FAILED);
    map_ = static_cast<const char*>(at);
  }
  void TearDown() override {
    if (map_) ::munmap(const_cast<char*>(map_), kPages * page_);
  }

  // The mapping's pages this process has mapped now: 'x' each, else '.'.
  std::string mapped() const {
    Fd pagemap(::open("/proc/self/pagemap", O_RDONLY));
    std::string out;
    for (std::size_t i = 0; i < kPages; ++i) {
      std::uint64_t entry = 0;
      auto page = reinterpret_cast<std::uintptr_t>(map_) / page_ + i;
      if (::pread(pagemap.get(), &entry, sizeof entry, static_cast<off_t>(page * sizeof entry)) !=
          sizeof entry)
        return "unreadable";
      out += (entry >> 63) ? 'x' : '.';
    }
    return out;
  }
  void touch(std::size_t page) const {
    volatile char c = map_[page * page_];
    (void)c;
  }
  // Runs `body` in a forked child, which writes what it says into `name`.
  std::string in_child(const std::string& name, const std::function<std::string()>& body) {
    Process child = fork_child([&] {
      fs::write_text(at(name), body());
      return 0;
    });
    EXPECT_EQ(child.wait(), (ExitStatus{0, 0}));
    return read(name);
  }

  std::size_t page_ = 0;
  const char* map_ = nullptr;
};

TEST_F(PageRecords, AChildForkedLaterHasMappedWhatTheFirstNoterTouched) {
  PageRecord record = PageRecord::create();
  const std::string none(kPages, '.');
  EXPECT_EQ(in_child("before", [&] {
              record.map_noted();
              return mapped();
            }),
            none);
  const std::string first = in_child("first", [&] {
    touch(3);
    touch(1500);
    std::string seen = mapped();
    record.note_mapped();
    return seen;
  });
  EXPECT_TRUE(record.is_noted());
  EXPECT_EQ(first[3], 'x');
  EXPECT_EQ(first[1500], 'x');
  EXPECT_EQ(first[kPages - 1], '.');  // touched by the second noter only
  // A second noter changes nothing: the first one's work stands.
  in_child("second", [&] {
    touch(kPages - 1);
    record.note_mapped();
    return mapped();
  });
  EXPECT_EQ(in_child("later", [&] {
              record.map_noted();
              return mapped();
            }),
            first);
}

// The work a child waits for may come while it maps: it stops there, and
// maps on while nothing has come.
TEST_F(PageRecords, MappingStopsOnceTheGivenDescriptorHasSomethingToRead) {
  PageRecord record = PageRecord::create();
  const std::string first = in_child("first", [&] {
    touch(3);
    touch(1500);
    record.note_mapped();
    return mapped();
  });
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd read_end(ends[0]), write_end(ends[1]);
  EXPECT_EQ(in_child("waiting", [&] {
              record.map_noted(read_end.get());
              return mapped();
            }),
            first);
  ASSERT_EQ(::write(write_end.get(), "t", 1), 1);
  EXPECT_EQ(in_child("come", [&] {
              record.map_noted(read_end.get());
              return mapped();
            }),
            std::string(kPages, '.'));
}

TEST_F(PageRecords, WithoutARecordNothingIsNotedOrMapped) {
  PageRecord record;
  record.note_mapped();
  EXPECT_FALSE(record.is_noted());
  EXPECT_EQ(in_child("later", [&] {
              record.map_noted();
              return mapped();
            }),
            std::string(kPages, '.'));
}

}  // namespace
}  // namespace tolvar::os
