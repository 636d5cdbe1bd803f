#pragma once
// Asserting the exact error a call throws: its kind and its whole message.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tolvar::test_support {

/// What `call` threw, or null when it returned.
std::exception_ptr error_of(const std::function<void()>& call);

/// "Kind: message" of what `call` threw, as Python's last traceback line,
/// or "no error" when it returned.
std::string error_line(const std::function<void()>& call);

/// The str() of the error `call` throws; fails the test (and returns "")
/// unless it is of exactly `kind`. For messages checked in parts.
std::string message_of(const std::function<void()>& call, std::string_view kind);

/// Fails the test unless `call` throws an error of exactly `kind`
/// ("ValueError", Python's kind name) whose str() is `message`.
void expect_error(const std::function<void()>& call, std::string_view kind,
                  std::string_view message);

}  // namespace tolvar::test_support
