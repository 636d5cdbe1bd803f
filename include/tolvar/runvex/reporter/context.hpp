#pragma once
// Reporting contexts below the reporter component. A context reaches the
// run's report client and the reporter's option values through its chain
// of parents, up to the reporter component.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/value.hpp"

namespace tolvar::reporter {
class ReportClient;
}

namespace tolvar::runvex {

class Reporter;
class Runtime;

class TOLVAR_API ContextReporter {
 public:
  /// `parent` is the reporter component.
  explicit ContextReporter(Reporter& parent);
  /// `parent` is an enclosing context.
  explicit ContextReporter(ContextReporter& parent);
  virtual ~ContextReporter();
  reporter::ReportClient& client() const;  // throws RuntimeError before start
  Runtime& runtime() const;
  Reporter& top() const { return *top_; }
  /// An attribute of the reporter component (image, release, ...).
  Value resolve(std::string_view name) const;

 private:
  Reporter* top_;
};

/// The ad-hoc section a per-plugin reporter's report() opens: enter sends
/// the start record, exit settles the result and sends the stop record.
class TOLVAR_API PluginContext {
 public:
  virtual ~PluginContext();
  virtual PluginContext& enter() = 0;
  /// `error` is the exception that ended the scope, or null. Returns
  /// whether to swallow it.
  virtual bool exit(std::exception_ptr error) = 0;
  virtual void errored(Value reason = {}, Value data = {}) = 0;
  virtual void failed(Value reason = {}, Value data = {}) = 0;
  virtual void skipped(Value reason = {}, Value data = {}) = 0;
  virtual const std::optional<results::Result>& result() const = 0;
};

/// A section object a caller owns (uid, source, class name; optional
/// name, description, logfile, result), read through getattr.
class TOLVAR_API SectionReporter : public ContextReporter {
 public:
  using ContextReporter::ContextReporter;
  // Spelled out: an inherited constructor taking a reference to the base
  // is never a candidate for building from one argument.
  explicit SectionReporter(ContextReporter& parent) : ContextReporter(parent) {}
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual std::unique_ptr<SectionReporter> child(ObjectRef section) = 0;
};

struct ReportOptions {
  bool suppress = false;
  std::string type = "PluginSection";
};

class TOLVAR_API PluginReporter : public ContextReporter {
 public:
  using ContextReporter::ContextReporter;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool started() const = 0;
  virtual std::unique_ptr<PluginContext> report(std::string name, ReportOptions options = {}) = 0;
  virtual std::unique_ptr<SectionReporter> child(ObjectRef section) = 0;
};

/// Runs `body` inside the ad-hoc section `context`: enter, body, exit with
/// the exception that ended it (rethrown unless the context swallows it).
TOLVAR_API void with_context(PluginContext& context,
                             const std::function<void(PluginContext&)>& body);

/// A reporting wrapper for functions: calling it with a per-plugin
/// reporter and a body runs the body in an ad-hoc section named `name`.
struct TOLVAR_API ReportFunc {
  std::string name;
  bool suppress = false;
  std::string type = "PluginSection";
  void operator()(PluginReporter& reporter,
                  const std::function<void(PluginContext&)>& body) const;
};
TOLVAR_API ReportFunc report_func(std::string name, Value suppress = {}, Value type = {});

}  // namespace tolvar::runvex
