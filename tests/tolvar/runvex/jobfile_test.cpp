// Job files in the embedded interpreter of the test process: what they may
// import, what their main() is handed, and how a job file that cannot run
// says so.

#include "tolvar/runvex/jobfile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/errors.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace {

using test_support::expect_error;

class JobFile : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    job_.name = "nightly";
    runtime_.set_job(&job_);
  }

  Runtime runtime_;
  Job job_{runtime_};
};

TEST_F(JobFile, MainGetsTheRuntimeAndTheWordsTheJobCommandDidNotKnow) {
  const std::string file = write("job.py",
                                 "import sys\n"
                                 "import tolvar.runvex\n"
                                 "from tolvar.runvex import run, Task, runtime as published\n"
                                 "from tolvar.runvex import sundry\n"
                                 "def main(runtime):\n"
                                 "    with open(sys.argv[0] + '.seen', 'w') as out:\n"
                                 "        out.write('%r\\n' % (sys.argv[1:],))\n"
                                 "        out.write('%s %s\\n' % (runtime.job.name, "
                                 "runtime is published))\n"
                                 "        out.write('%s %s\\n' % (callable(run), callable(Task)))\n")
                               .string();
  runtime_.job_file_words() = {"--lab", "west", "extra"};
  run_job_file(runtime_, file);
  EXPECT_EQ(read("job.py.seen"),
            "['--lab', 'west', 'extra']\n"
            "nightly True\n"
            "True True\n");
}

// sys.argv[0] is the job file as the user named it on the command line.
TEST_F(JobFile, SysArgvStartsWithTheJobFileAsGiven) {
  const std::string file =
      write("named.py",
            "import sys\n"
            "def main(runtime):\n"
            "    open(" + Value(at("argv0").string()).repr() + ", 'w').write(sys.argv[0])\n")
          .string();
  runtime_.args().set("jobfile", "jobs/../named.py");
  run_job_file(runtime_, file);
  EXPECT_EQ(read("argv0"), "jobs/../named.py");
}

TEST_F(JobFile, AJobFileThatCannotRunSaysWhy) {
  const std::string missing = at("missing.py").string();
  expect_error([&] { run_job_file(runtime_, missing); }, "FileNotFoundError",
               "[Errno 2] job file failed: No such file or directory: '" + missing + "'");
  const std::string no_main = write("no_main.py", "x = 1\n").string();
  expect_error([&] { run_job_file(runtime_, no_main); }, "ValueError",
               "job file " + no_main + " defines no main(runtime) function");
}

// The job file's own error keeps its Python traceback, with the job file's
// line in it.
TEST_F(JobFile, TheJobFilesOwnErrorKeepsItsTraceback) {
  const std::string file =
      write("raises.py", "def main(runtime):\n    raise KeyError('lab')\n").string();
  try {
    run_job_file(runtime_, file);
    ADD_FAILURE() << "no error";
  } catch (const PythonError& e) {
    EXPECT_STREQ(e.kind(), "KeyError");
    EXPECT_EQ(e.text(), "'lab'");
    EXPECT_NE(e.traceback().find("File \"" + file + "\", line 2, in main"), std::string::npos)
        << e.traceback();
  }
}

// A new runtime (a second run in one process) is what the package hands out
// from then on.
TEST_F(JobFile, ThePackageFollowsTheRuntimeItWasLastDefinedFor) {
  Runtime other;
  Job other_job(other);
  other_job.name = "other";
  other.set_job(&other_job);
  const std::string file =
      write("which.py",
            "import tolvar.runvex\n"
            "def main(runtime):\n"
            "    open(" + Value(at("which").string()).repr() +
                ", 'a').write('%s %s\\n' % (runtime.job.name, tolvar.runvex.runtime.job.name))\n")
          .string();
  run_job_file(runtime_, file);
  run_job_file(other, file);
  EXPECT_EQ(read("which"), "nightly nightly\nother other\n");
}

}  // namespace
}  // namespace tolvar::runvex
