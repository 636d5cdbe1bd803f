/*
 * Checks the life of a TempDir: how its directory is created, who owns it, and when it is removed.
 * The fixture points $TMPDIR at a fresh base directory, so what the tests create lands there, and
 * restores the variable afterwards. Ownership is then moved, released, dropped or copied by a
 * fork, and the file system shows whether the directory is still present.
 */
#include "tolvar/os/tempdir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::os {
namespace {

// Points $TMPDIR at a directory of this test for its duration.
class TempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored as an optional because an unset variable must be unset again later, which differs
    // from setting it to an empty text.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    // Created before TMPDIR is changed, so the base itself goes to the usual place.
    base_ = TempDir::create("tempdir-base-");
    ::setenv("TMPDIR", base_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::filesystem::path& base() const { return base_.path(); }

 private:
  std::optional<std::string> old_;
  TempDir base_;
};

TEST_F(TempDirs, CreatesAPrivateUniqueDirectoryUnderTmpdir) {
  TempDir a = TempDir::create("job-");
  TempDir b = TempDir::create("job-");
  EXPECT_NE(a.path(), b.path());
  for (const TempDir* dir : {&a, &b}) {
    EXPECT_EQ(dir->path().parent_path(), base());
    EXPECT_EQ(dir->path().filename().string().rfind("job-", 0), 0u);
    // Four characters of "job-" plus the six that mkdtemp fills in.
    EXPECT_EQ(dir->path().filename().string().size(), 4u + 6u);
    struct stat st {};
    ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(TempDirs, DestructorRemovesTheTreeButNotWhatLinksPointTo) {
  fs::write_text(base() / "outside", "keep");
  std::filesystem::path made;
  {
    TempDir dir = TempDir::create();
    made = dir.path();
    fs::makedirs(made / "a/b");
    fs::write_text(made / "a/b/file", "x");
    // Removing the tree must delete the link itself; following it would destroy "outside", which
    // lies beyond the tree.
    fs::symlink(base() / "outside", made / "a/link");
  }
  EXPECT_FALSE(fs::lexists(made));
  EXPECT_EQ(fs::read_bytes(base() / "outside"), "keep");
}

TEST_F(TempDirs, ReleaseKeepsItAndRemoveIsExplicit) {
  std::filesystem::path kept;
  {
    TempDir dir = TempDir::create();
    kept = dir.release();
    EXPECT_FALSE(dir.owns());
  }
  EXPECT_TRUE(fs::isdir(kept));

  TempDir dir = TempDir::create();
  std::filesystem::path path = dir.path();
  dir.remove();
  EXPECT_FALSE(fs::lexists(path));
  EXPECT_FALSE(dir.owns());
  dir.remove();  // nothing left to do
}

TEST_F(TempDirs, MovingAssignsOwnershipAndDropsThePrevious) {
  TempDir first = TempDir::create();
  TempDir second = TempDir::create();
  std::filesystem::path first_path = first.path(), second_path = second.path();
  // The directory that first held is removed during the assignment, since nothing else would own
  // it afterwards; second is left owning nothing.
  first = std::move(second);
  EXPECT_FALSE(fs::lexists(first_path));
  EXPECT_EQ(first.path(), second_path);
  EXPECT_FALSE(second.owns());
}

TEST_F(TempDirs, AForkedCopyLeavesTheDirectoryAlone) {
  TempDir dir = TempDir::create();
  TempDir* shared = &dir;
  // The child moves from its own copy of dir, so a destructor runs there with the same path but
  // must not delete the parent's directory.
  Process child = fork_child([shared] {
    TempDir taken = std::move(*shared);  // destroyed in the child
    return 0;
  });
  ASSERT_EQ(child.wait(std::chrono::seconds(30)), (ExitStatus{0, 0}));
  EXPECT_TRUE(fs::isdir(dir.path()));
}

TEST_F(TempDirs, PrefixMustBeAFileName) {
  try {
    TempDir::create("a/b");
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "temporary directory prefix 'a/b' must be a file name, without '/'");
  }
}

TEST_F(TempDirs, MissingTmpdirIsFileNotFound) {
  ::setenv("TMPDIR", (base() / "gone").c_str(), 1);
  try {
    TempDir::create("x-");
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    // The path in the message still ends in XXXXXX, because mkdtemp failed before it could fill in
    // a name.
    EXPECT_EQ(std::string(e.what()),
              "[Errno 2] mkdtemp failed: No such file or directory: '" +
                  (base() / "gone/x-XXXXXX").string() + "'");
  }
}

}  // namespace
}  // namespace tolvar::os
