#pragma once
// The mail bot (role `mailbot`) and the mail reports: at the end of a run
// the standard report held at runtime.mail_report, or a crash report when
// an ordinary error ended the run, becomes one message (plain text, with
// an HTML body on request) that is logged and sent by SMTP.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/runvex/base.hpp"
#include "tolvar/runvex/run_context.hpp"
#include "tolvar/utils/email.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
class ArgumentParser;
}
namespace tolvar::datastructures {
class OrderableDict;
}

namespace tolvar::runvex {

/// The fixed wording of the run's mails: brace templates (pytext::format)
/// filled from the named value `runtime` (and `traceback` for the crash
/// body). The module publishes each under its upper-case name.
namespace email {
/// EMAIL_SUBJECT_CFG: the product configuration key of the report subject.
TOLVAR_API extern const std::string_view kEmailSubjectCfg;
/// TEST_RESULT_ROW: filled with `name`, `max_len` and `result`.
TOLVAR_API extern const std::string_view kTestResultRow;
/// DEFAULT_SUBJECT, ERROR_SUBJECT, PLUGIN_ERROR_SUBJECT.
TOLVAR_API extern const std::string_view kDefaultSubject;
TOLVAR_API extern const std::string_view kErrorSubject;
TOLVAR_API extern const std::string_view kPluginErrorSubject;
/// ERROR_BODY: the crash mail's body (23 lines, the traceback last).
TOLVAR_API extern const std::string_view kErrorBody;
/// The one section of DEFAULT_CONTENT, titled kReportSectionTitle.
TOLVAR_API extern const std::string_view kReportSectionTitle;
TOLVAR_API extern const std::string_view kReportSection;

/// DEFAULT_CONTENT: one mapping for the whole process, never changed by
/// this module; a standard report starts from a copy.
TOLVAR_API const datastructures::OrderableDict& default_content();

/// The directory "templates" beside the mail module's installed file: the
/// three package-data templates. Throws OSError when the module's file
/// cannot be found.
TOLVAR_API std::filesystem::path template_dir();
}  // namespace email

/// Root of the mail reports: what a report mail says (subject, body,
/// attachment) and how it becomes a message. The runtime outlives every
/// report.
class TOLVAR_API AbstractEmailReport : public Object {
 public:
  ~AbstractEmailReport() override;
  AbstractEmailReport(const AbstractEmailReport&) = delete;
  AbstractEmailReport& operator=(const AbstractEmailReport&) = delete;

  Runtime& runtime() const { return *runtime_; }

  /// The subject template filled from the runtime, now.
  virtual std::string format_subject() const = 0;
  /// The plain-text body, filled from the runtime, now.
  virtual std::string format_content() const = 0;
  /// `attachment`, unchanged.
  virtual Value get_attachment() const { return attachment; }

  /// The message: subject, body and attachment from the three calls above
  /// (made after the HTML body is complete) and, when `mailhtml`, an HTML
  /// body. Neither logs nor sends it. Catches nothing: a file, template or
  /// fill error, or the message's own refusal (a line break in the
  /// subject), ends the call.
  virtual utils::EmailMsg create_email(const Value& from_addrs,
                                       const Value& to_addrs, bool mailhtml,
                                       const Value& default_domain = {}) const;
  /// Writes the text form to `filename` (created or emptied first, so a
  /// body that cannot be filled leaves an empty file); throws the OSError
  /// kind of a file that cannot be written, or the fill error.
  virtual void save(const std::filesystem::path& filename) const;

  /// The HTML body create_email uses when HTML is asked for: the default
  /// or the custom Jinja2 template rendered with `runtime`, the custom
  /// sections spliced in after the first "^" of the result (in the reverse
  /// of their order, each in front of those before it).
  virtual std::string html_body() const;

  /// The text form: format_content().
  std::string str() const override { return format_content(); }
  /// runtime, subject, attachment.
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;

  /// The subject template (text as a rule; job files may set anything).
  Value subject;
  /// Handed to the message unchanged: null, a path or a list of paths.
  Value attachment;

 protected:
  AbstractEmailReport(Runtime& runtime, Value subject, Value attachment);
  /// The user's template path, or null for the default template.
  virtual Value custom_template_path() const { return {}; }
  /// The section table whose custom sections go into the HTML body; null
  /// for none.
  virtual const datastructures::OrderableDict* sections() const {
    return nullptr;
  }

 private:
  Runtime* runtime_;
};

/// The standard report, kept at runtime.mail_report for the whole run: an
/// ordered table of titled sections, each a template filled from the
/// runtime when the mail is built, so it shows the run's final state.
class TOLVAR_API TextEmailReport final : public AbstractEmailReport {
 public:
  /// Null or empty `contents`: a fresh copy of email::default_content().
  explicit TextEmailReport(
      Runtime& runtime, Value subject = Value(email::kDefaultSubject),
      std::shared_ptr<datastructures::OrderableDict> contents = nullptr,
      Value attachment = {});

  std::string type_name() const override { return "TextEmailReport"; }
  /// `subject` filled; a positional placeholder leaves it unfilled; any
  /// other fill error, or a subject that is not text, is thrown.
  std::string format_subject() const override;
  /// Each section as banner(title), a line break and its filled text,
  /// sections parted by an empty line. A section whose fill fails with
  /// IndexError, ValueError or KeyError keeps its text unfilled; any other
  /// error (AttributeError, TypeError, a text that is not text) is thrown.
  std::string format_content() const override;

  /// The section table: title -> text template. Never null.
  datastructures::OrderableDict& contents() const { return *contents_; }
  /// Throws ValueError for null.
  void set_contents(std::shared_ptr<datastructures::OrderableDict> contents);

  /// contents (the same, live object), custom_template, and the base's.
  Value getattr(std::string_view name) const override;
  /// contents takes an OrderableDict (kept as is) or a mapping (copied
  /// into a new one); anything else is a TypeError.
  void setattr(std::string_view name, Value value) override;

  /// Path of a user's HTML template, or null for the default one.
  Value custom_template;

 protected:
  Value custom_template_path() const override { return custom_template; }
  const datastructures::OrderableDict* sections() const override {
    return contents_.get();
  }

 private:
  std::shared_ptr<datastructures::OrderableDict> contents_;
};

/// The crash report: the body is email::kErrorBody with the traceback of
/// the error that ended the run.
class TOLVAR_API ExceptionEmailReport final : public AbstractEmailReport {
 public:
  /// Null `contents`: the exception being handled now (null when none is).
  explicit ExceptionEmailReport(Runtime& runtime,
                                Value subject = Value(email::kErrorSubject),
                                std::exception_ptr contents = nullptr,
                                Value attachment = {});

  std::string type_name() const override { return "ExceptionEmailReport"; }
  /// `subject` filled; on any ordinary failure the fixed text
  /// "Tolvar Report - !!! an exception occurred !!!".
  std::string format_subject() const override;
  /// kErrorBody filled with the traceback text and the runtime; catches
  /// nothing.
  std::string format_content() const override;

  /// The error the report is about.
  std::exception_ptr contents;

  /// Empty: a crash mail goes out as plain text alone, since its body is
  /// a traceback, not a section table, and the report template would show
  /// the broken run as if it had ended.
  std::string html_body() const override { return {}; }
};

/// Settings of a MailBot; each one not given defers to the option (and for
/// the subject then to the configuration key "email.subject"); the
/// addresses default to the login name. A false flag defers too, so an
/// argument can switch mail off or HTML on but never undo the option.
struct MailBotOptions {
  Value from_addrs{};
  Value to_addrs{};
  Value subject{};
  bool nomail = false;
  bool mailhtml = false;
  /// send()'s named arguments (utils::SmtpSettings::from_kwargs).
  Value smtp = Value(Dict{});
  Value default_domain{};
};

/// The component of the role `mailbot`. Its context encloses the run; on
/// leaving it turns the run's outcome into one mail. Building it puts a
/// new TextEmailReport at runtime.mail_report unless a mail report is
/// there already.
class TOLVAR_API MailBot : public Component, public RunContext {
 public:
  /// Reads runtime.args.subject, nomail, mailhtml and to_addrs, and
  /// runtime.env.user, only where an earlier source gives nothing; a
  /// missing destination throws AttributeError.
  explicit MailBot(Runtime& runtime, MailBotOptions options = {});

  /// Adds the group "Mailing": --no-mail, --mail-to, --mail-subject,
  /// --mail-html (legacy: -no_mail, -mailto, -mail_subject, -mail_html).
  /// Returns `parser`.
  static cli::ArgumentParser& configure_parser(cli::ArgumentParser& parser,
                                               bool legacy_cli);

  void enter() override {}
  /// Normal end: the report mail of runtime.mail_report (its subject
  /// replaced by ours when we have one), logged at INFO. Ordinary error:
  /// the crash mail, logged at ERROR, and the error is swallowed. Then
  /// sent unless `nomail`; a failed delivery is logged (INFO, and the
  /// cause at DEBUG) and ignored. Returns true in both cases. An interrupt
  /// or exit request returns false at once: no mail, no log line. Errors
  /// while the mail is built are thrown, not logged.
  bool exit(std::exception_ptr error) override;

  /// The recipients as stored.
  const Value& mailto() const { return to_addrs; }
  /// Appends the login name to `recipients` when it is not there (the
  /// caller's list changes too) and makes them the recipients.
  void set_mailto(List& recipients);

  Value subject;
  bool nomail = false;
  bool mailhtml = false;
  Value from_addrs;
  Value to_addrs;
  Value smtp;
  Value default_domain;
  /// Becomes true once a crash mail has been built and logged.
  bool caught_exception = false;
};

}  // namespace tolvar::runvex
