/*
 * Checks how an exception becomes a kind name and traceback text, how an errno value picks the
 * exception type, and that SystemExit slips past a std::exception handler. The formatting checks
 * go through std::make_exception_ptr, so the type has to be recovered from the pointer alone. The
 * tests share no state and can run in any order.
 */
#include "tolvar/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>


namespace tolvar {
namespace {

// A KeyError shows its key in quotes, an empty message drops the colon too, and a standard
// exception takes a Python name, so std::invalid_argument("x") ends in "ValueError: x".
TEST(Errors, KindsAndTracebackText) {
  struct Row {
    const char* name;
    std::exception_ptr error;
    const char* kind;
    const char* last_line;
  } rows[] = {
      {"ValueError", std::make_exception_ptr(ValueError("bad")), "ValueError", "ValueError: bad"},
      {"KeyError quotes", std::make_exception_ptr(KeyError("k")), "KeyError", "KeyError: 'k'"},
      {"empty message", std::make_exception_ptr(ValueError("")), "ValueError", "ValueError"},
      {"foreign invalid_argument", std::make_exception_ptr(std::invalid_argument("x")),
       "ValueError", "ValueError: x"},
      {"foreign runtime_error", std::make_exception_ptr(std::runtime_error("y")),
       "RuntimeError", "RuntimeError: y"},
      {"interrupt", std::make_exception_ptr(KeyboardInterrupt()), "KeyboardInterrupt",
       "KeyboardInterrupt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kind_of(row.error), row.kind);
    EXPECT_EQ(format_exception(row.error),
              std::string("Traceback (most recent call last):\n") + row.last_line + "\n");
  }
}

TEST(Errors, FramesAndPythonTracebacks) {
  ValueError e("boom");
  e.add_frame({"job.py", 3, "main", "run('x')"});
  // make_exception_ptr copies e, so the frame has to be added before this call.
  EXPECT_EQ(format_exception(std::make_exception_ptr(e)),
            "Traceback (most recent call last):\n  File \"job.py\", line 3, in main\n"
            "    run('x')\nValueError: boom\n");
  // The third argument comes back verbatim, with no second header. It differs from the message on
  // purpose: text rebuilt from kind and message would not match.
  PythonError py("NameError", "name 'x' is not defined", "Traceback ...\nNameError: x\n");
  EXPECT_EQ(format_exception(std::make_exception_ptr(py)), "Traceback ...\nNameError: x\n");
}

TEST(Errors, OsErrorsPickTheirKind) {
  try {
    throw_os_error(ENOENT, "open", "/no/such");
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.filename(), "/no/such");
    EXPECT_STREQ(e.what(),
                 "[Errno 2] open failed: No such file or directory: '/no/such'");
  }
  EXPECT_THROW(throw_os_error(EACCES, "open", "x"), PermissionError);
  EXPECT_THROW(throw_os_error(EEXIST, "mkdir", "x"), FileExistsError);
}

TEST(Errors, BaseExceptionIsNotOrdinary) {
  bool ordinary = false;
  try {
    try {
      // If SystemExit derived from std::exception, the inner handler would swallow it and set the
      // flag.
      throw SystemExit(3);
    } catch (const std::exception&) {
      ordinary = true;
    }
  } catch (const SystemExit& e) {
    EXPECT_EQ(e.code(), 3);
  }
  EXPECT_FALSE(ordinary);
}

}  // namespace
}  // namespace tolvar
