// The mail bot: its options, and the exit that turns the run's outcome
// into one mail. The module tolvar.runvex.email.

#include "tolvar/runvex/email.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/configuration.hpp"
#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/email_private.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {

namespace email::detail {
log::Logger& logger() {
  static log::Logger& instance = log::get_logger("tolvar.runvex.email");
  return instance;
}
}  // namespace email::detail

namespace {

using email::detail::logger;

// The argument when given, else the next source, read only then.
template <class Next>
Value given_or(const Value& value, Next next) {
  // Given means truthy, so a value that is present but falsy also falls through to the next
  // source.
  return value.truthy() ? value : next();
}

}  // namespace

// Settles subject and addresses once: the option passed in comes first, then the parsed argument
// where there is one, then the configuration or the runtime's user. exit() later works from the
// stored members and does not look at the arguments again.
MailBot::MailBot(Runtime& runtime, MailBotOptions options)
    : Component(runtime) {
  subject = given_or(options.subject, [&] {
    return given_or(runtime.args().get("subject"), [] {
      return configuration().get(email::kEmailSubjectCfg);
    });
  });
  // Either source can switch the flag on; a false option does not override a true argument.
  nomail = options.nomail || runtime.args().get("nomail").truthy();
  mailhtml = options.mailhtml || runtime.args().get("mailhtml").truthy();
  from_addrs =
      given_or(options.from_addrs, [&] { return Value(runtime.env().user); });
  to_addrs = given_or(options.to_addrs, [&] {
    return given_or(runtime.args().get("to_addrs"),
                    [&] { return Value(runtime.env().user); });
  });
  smtp = std::move(options.smtp);
  default_domain = std::move(options.default_domain);

  // Job files edit the report while the run goes on, so it is in place
  // before the job file runs.
  const Value& report = runtime.mail_report();
  // A report already in place stays if it derives from AbstractEmailReport; anything else is
  // replaced by a TextEmailReport, which exit() can use.
  if (!report.is_object() ||
      !dynamic_cast<const AbstractEmailReport*>(report.as_object().get())) {
    runtime.mail_report() = Value(std::make_shared<TextEmailReport>(runtime));
  }
}

// The dest names are the keys the constructor reads from runtime.args(). Subject and recipients
// default to null so that given_or moves on to the next source, and one spelling per option is
// registered, legacy or current, not both.
cli::ArgumentParser& MailBot::configure_parser(cli::ArgumentParser& parser,
                                               bool legacy_cli) {
  auto form = [legacy_cli](const char* legacy, const char* current) {
    return std::vector<std::string>{legacy_cli ? legacy : current};
  };
  cli::ArgumentGroup& group = parser.add_argument_group("Mailing");
  group.add_argument(form("-no_mail", "--no-mail"),
                     {.dest = "nomail",
                      .action = cli::Action::store_true,
                      .default_value = Value(false),
                      .help = "disable report email notifications"});
  // "-mailto", not "-mail_to": the legacy spelling users have scripted.
  group.add_argument(form("-mailto", "--mail-to"),
                     {.dest = "to_addrs",
                      .default_value = Value(),
                      .metavar = "",
                      .help = "list of report email recipients"});
  group.add_argument(form("-mail_subject", "--mail-subject"),
                     {.dest = "subject",
                      .default_value = Value(),
                      .metavar = "",
                      .help = "report email subject header"});
  group.add_argument(form("-mail_html", "--mail-html"),
                     {.dest = "mailhtml",
                      .action = cli::Action::store_true,
                      .default_value = Value(false),
                      .help = "enable html format report email"});
  return parser;
}

// Builds one message, from the crash when error is set and from the runtime's report otherwise,
// logs it, then sends it. A failure while building leaves this method as an exception; a failed
// send is logged and still returns true. False is returned just for an exception that is not a
// std::exception, before anything is built.
bool MailBot::exit(std::exception_ptr error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception&) {
      // Ordinary: a crash mail follows.
    } catch (...) {
      return false;  // an interrupt or exit request passes untouched
    }
  }

  std::optional<utils::EmailMsg> message;
  if (error) {
    // Without a subject of ours the crash report keeps its own.
    ExceptionEmailReport report(
        runtime(), subject.truthy() ? subject : Value(email::kErrorSubject),
        error);
    message.emplace(
        report.create_email(from_addrs, to_addrs, mailhtml, default_domain));
    logger().error(message->get_content());
    caught_exception = true;
  } else {
    const Value& held = runtime().mail_report();
    // A job file may have put something else in mail_report since the constructor ran, so the type
    // is checked again.
    auto* report =
        held.is_object()
            ? dynamic_cast<AbstractEmailReport*>(held.as_object().get())
            : nullptr;
    if (!report) {
      throw AttributeError("runtime.mail_report holds no mail report (" +
                           held.type_name() + ")");
    }
    // A subject of the bot replaces the report's own, and stays in the report afterwards.
    if (subject.truthy()) report->subject = subject;
    message.emplace(
        report->create_email(from_addrs, to_addrs, mailhtml, default_domain));
    logger().info(message->get_content());
  }

  // Tested after the logging, so the text is in the log even when no mail goes out.
  if (nomail) return true;
  try {
    logger().info("Sending report email...");
    // Checked inside the try, so wrong settings end up in the log like a failed send and do not
    // leave this method.
    if (!smtp.is_dict()) {
      throw TypeError(
          "mail bot smtp settings: expected a mapping of send() "
          "arguments, got '" +
          smtp.type_name() + "'");
    }
    message->send(utils::SmtpSettings::from_kwargs(smtp.as_dict()));
  } catch (const std::exception&) {
    logger().info(
        "Missing SMTP server configuration, or failed to "
        "reach/authenticate/send mail. Result notification email failed to "
        "send.");
    // The fixed line cannot tell a missing attachment from a dead server.
    logger().info("Mail not sent: " + exception_line(std::current_exception()));
    logger().traceback("SMTP Failure Cause:", log::kDebug);
  }
  return true;
}

// Adds the runtime's user to the caller's own list if missing, so the caller sees the change too;
// a user already listed is not added twice.
void MailBot::set_mailto(List& recipients) {
  Value user(runtime().env().user);
  bool present = false;
  for (const Value& recipient : recipients)
    if (recipient == user) present = true;
  if (!present) recipients.push_back(user);
  to_addrs = Value(recipients);
}

}  // namespace tolvar::runvex

TOLVAR_MODULE("tolvar.runvex.email") {
  using namespace tolvar::runvex;
  m.add_class<MailBot>("MailBot");
  m.attribute("__runvex_infra__", true);
  m.attribute("EMAIL_SUBJECT_CFG", email::kEmailSubjectCfg);
  m.attribute("TEST_RESULT_ROW", email::kTestResultRow);
  m.attribute("ERROR_SUBJECT", email::kErrorSubject);
  m.attribute("PLUGIN_ERROR_SUBJECT", email::kPluginErrorSubject);
  m.attribute("ERROR_BODY", email::kErrorBody);
  m.attribute("DEFAULT_SUBJECT", email::kDefaultSubject);
  // Shares ownership of the table instead of copying it, so an edit through this attribute is seen
  // through default_content_ref().
  m.attribute(
      "DEFAULT_CONTENT",
      tolvar::Value(tolvar::ObjectRef(email::detail::default_content_ref())));
}
