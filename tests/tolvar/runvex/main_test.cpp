#include "tolvar/runvex/main.hpp"

#include <gtest/gtest.h>

#include "support/errors.hpp"
#include "tolvar/runvex/job.hpp"

namespace tolvar::runvex {
namespace {

// Hooks that need the job get it or a Python-kind error, never a null.
TEST(Runtime, RequireJobGivesTheJobOrSaysThereIsNone) {
  Runtime runtime;
  test_support::expect_error([&] { runtime.require_job(); }, "AttributeError",
                             "the runtime has no job (runtime.job is None)");
  Job job(runtime);
  runtime.set_job(&job);
  EXPECT_EQ(&runtime.require_job(), &job);
}

}  // namespace
}  // namespace tolvar::runvex
