/*
 * Checks how a source file is described for a report: by the SHA-256 of its bytes, and by what git
 * knows of it. The git tests build a repository in the test folder through the fixture's git(),
 * then compare get_git_info() with the state just made. Where git has nothing to tell, the answer
 * is an empty Dict, not an error. The last two tests replace PATH for the whole process, so any
 * real git command has to run before the swap, and PATH is put back before the test ends.
 */
#include "tolvar/reporter/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::reporter::utils {
namespace {

namespace fs = std::filesystem;

class ReporterUtils : public test_support::TempDirTest {
 protected:
  // Trailing newlines are dropped, so that the output of rev-parse can be pasted straight into an
  // expected text.
  std::string git(const std::vector<std::string>& words) {
    // The identity is given on the command line because a commit fails on a machine where no user
    // is configured.
    std::vector<std::string> argv{"git", "-c", "user.name=Test", "-c",
                                  "user.email=t@example.com"};
    argv.insert(argv.end(), words.begin(), words.end());
    os::RunResult r = os::run(argv, {.cwd = dir(), .merge_stderr = true});
    // ASSERT_EQ can't be used in a function that returns a value, so after a failed command the
    // test goes on. The merged stderr puts git's own message in the report.
    EXPECT_EQ(r.status.code, 0) << r.out;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
};

TEST_F(ReporterUtils, SourceHashIsTheSha256OfTheFile) {
  struct Row {
    const char* name;
    std::string content;
    std::string digest;
  };
  // The third text is 56 bytes long. SHA-256 adds at least 9 bytes of padding, which makes 65 and
  // so needs a second 64-byte block.
  const Row rows[] = {
      {"empty", "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(source_hash(write("f", row.content)), row.digest);
  }
}

TEST_F(ReporterUtils, SourceHashAgreesWithSha256sumAroundBlockEdges) {
  // Lengths on both sides of a padding or block edge: 55 + 9 = 64 still fits one block while 56
  // spills into a second, and 119 + 9 = 128 fits two while 120 needs a third. The last three lie
  // around 65536, which is 1024 whole blocks.
  for (std::size_t n :
       {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 65535u, 65536u, 65537u}) {
    SCOPED_TRACE(n);
    std::string content;
    // Gives printable bytes from '!' to 'z' in a pattern that repeats after 90 bytes. As 90 is no
    // multiple of 64, neighbouring blocks differ, and a block skipped or read twice would change
    // the digest.
    for (std::size_t i = 0; i < n; ++i)
      content += static_cast<char>('!' + (i * 7) % 90);
    std::string path = write("edge", content);
    os::RunResult r = os::run({"sha256sum", path});
    ASSERT_EQ(r.status.code, 0);
    // sha256sum prints 64 hex digits and then the file name, so only the digits are compared.
    EXPECT_EQ(source_hash(path), r.out.substr(0, 64));
  }
}

TEST_F(ReporterUtils, SourceHashOfAMissingFileNamesIt) {
  std::string path = (dir() / "missing.py").string();
  try {
    source_hash(path);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "[Errno 2] open failed: No such file or directory: '" + path + "'");
  }
}

TEST_F(ReporterUtils, GitInfoOfATrackedFile) {
  // Naming the branch keeps the expected JSON independent of the machine's init.defaultBranch
  // setting.
  git({"init", "-q", "-b", "main"});
  git({"remote", "add", "origin", "https://example.invalid/jobs.git"});
  fs::create_directory(dir() / "jobs");
  std::string job = write("jobs/job.py", "print('hi')\n");
  git({"add", "jobs/job.py"});
  git({"commit", "-q", "-m", "first"});
  const std::string head = git({"rev-parse", "HEAD"});
  // git reports the top folder with symbolic links resolved, so the expected path must be resolved
  // too.
  const std::string top = fs::canonical(dir()).string();

  // The hash is handed in and comes back unchanged as file_hash, so any text will do here.
  Value info = get_git_info(job, "h4sh");
  EXPECT_EQ(to_json(info),
            "{\"repository\": \"" + top +
                "\", \"path\": \"jobs/job.py\", \"commit\": \"" + head +
                "\", \"branch\": \"main\", \"remote\": "
                "\"https://example.invalid/jobs.git\", \"modified\": false, "
                "\"file_hash\": \"h4sh\"}");

  // Changed on disk but not committed, which is what turns "modified" to true.
  write("jobs/job.py", "print('changed')\n");
  EXPECT_EQ(get_git_info(job, "h4sh").as_dict().at("modified"), Value(true));
}

TEST_F(ReporterUtils, GitInfoIsEmptyWhereGitKnowsNothing) {
  struct Row {
    const char* name;
    std::function<std::string()> prepare;
  };
  // The order of the rows matters, since they share one folder. The first two must run before the
  // third creates the repository, and the fourth relies on that repository. Each step is a
  // function so that it runs in the loop and not while the table is built.
  const Row rows[] = {
      {"outside a repository", [&] { return write("plain.py", "x"); }},
      {"missing file", [&] { return (dir() / "nothing.py").string(); }},
      {"untracked in a repository",
       [&] {
         git({"init", "-q", "-b", "main"});
         write("tracked.py", "t");
         git({"add", "tracked.py"});
         git({"commit", "-q", "-m", "c"});
         return write("untracked.py", "u");
       }},
      {"ignored in a repository",
       [&] {
         write(".gitignore", "ignored.py\n");
         return write("ignored.py", "i");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = row.prepare();
    EXPECT_EQ(get_git_info(path, "h"), Value(Dict()));
  }
}

TEST_F(ReporterUtils, GitInfoIsEmptyWithoutGit) {
  git({"init", "-q", "-b", "main"});
  std::string job = write("job.py", "x");
  git({"add", "job.py"});
  git({"commit", "-q", "-m", "c"});
  const char* old = std::getenv("PATH");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("PATH", dir().c_str(), 1);  // no git there
  Value info = get_git_info(job, "h");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(info, Value(Dict()));
}

// git is asked only where it may find a repository: a ".git" (a folder,
// or a worktree's file) in the file's folder or above it, or GIT_DIR.
TEST_F(ReporterUtils, GitRunsOnlyWhereARepositoryMayBe) {
  const fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  const fs::path marker = dir() / "git-ran";
  os::fs::write_text(bin / "git", "#!/bin/sh\n: > '" + marker.string() +
                                      "'\nexit 128\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  struct Row {
    const char* name;
    const char* folder;
    const char* git_entry;  // made in `folder`, a file or a folder
    bool git_dir_set;
    bool asked;
  };
  const Row rows[] = {
      {"no repository", "plain/deep", nullptr, false, false},
      {"a .git folder above", "repo/jobs", "repo/.git/", false, true},
      {"a worktree's .git file", "tree", "tree/.git", false, true},
      {"GIT_DIR names one", "elsewhere", nullptr, true, true},
  };
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", bin.c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker left by an earlier row would otherwise count for this one.
    fs::remove(marker);
    fs::create_directories(dir() / row.folder);
    if (row.git_entry) {
      std::string entry = row.git_entry;
      // A trailing slash asks for a folder: "repo/.git/" becomes a folder, "tree/.git" a file.
      if (entry.back() == '/') {
        fs::create_directories(dir() / entry);
      } else {
        write(entry, "gitdir: /nowhere\n");
      }
    }
    if (row.git_dir_set) ::setenv("GIT_DIR", "/nowhere", 1);
    std::string job = write(std::string(row.folder) + "/job.py", "x");
    EXPECT_EQ(get_git_info(job, "h"), Value(Dict()));
    ::unsetenv("GIT_DIR");
    EXPECT_EQ(fs::exists(marker), row.asked);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace tolvar::reporter::utils
