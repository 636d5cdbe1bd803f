/*
 * Turns what a callable throws into something a test can compare. error_of does the catching and
 * the other functions build on it; those that check a kind record a test failure and return
 * instead of throwing.
 */
#include "support/errors.hpp"

#include <gtest/gtest.h>

#include "tolvar/errors.hpp"

namespace tolvar::test_support {

std::exception_ptr error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    // The pointer keeps the exception alive after the handler is left, so callers can examine it
    // later.
    return std::current_exception();
  }
  return nullptr;
}

std::string error_line(const std::function<void()>& call) {
  std::exception_ptr error = error_of(call);
  return error ? exception_line(error) : "no error";
}

std::string message_of(const std::function<void()>& call, std::string_view kind) {
  std::exception_ptr error = error_of(call);
  if (!error) {
    ADD_FAILURE() << "no error, expected " << kind;
    return {};
  }
  if (kind_of(error) != kind) {
    ADD_FAILURE() << "expected " << kind << ", got " << exception_line(error);
    return {};
  }
  return text_of(error);
}

void expect_error(const std::function<void()>& call, std::string_view kind,
                  std::string_view message) {
  std::exception_ptr error = error_of(call);
  if (!error) {
    ADD_FAILURE() << "no error, expected " << kind << ": " << message;
    return;
  }
  // Neither check ends the test, so a wrong kind and a wrong message are both reported.
  EXPECT_EQ(kind_of(error), kind) << text_of(error);
  EXPECT_EQ(text_of(error), message);
}

}  // namespace tolvar::test_support
