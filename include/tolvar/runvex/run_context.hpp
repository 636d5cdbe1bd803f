#pragma once
// A component whose context encloses the whole run (the mail bot): the run
// sequence enters it before the reporter starts and exits it at the end
// with the run's ordinary error, if any.

#include <exception>

#include "tolvar/api.hpp"

namespace tolvar::runvex {

class TOLVAR_API RunContext {
 public:
  virtual ~RunContext();
  virtual void enter() = 0;
  /// `error` is the run's exception or null; an interrupt or exit request
  /// is passed too. Returns whether the error is swallowed.
  virtual bool exit(std::exception_ptr error) = 0;
};

}  // namespace tolvar::runvex
