// The wording of the run's mails. Labelled lines pad the label with blanks
// to a fixed column before the colon, so the values line up in a
// fixed-width mail reader.

#include <memory>

#include "tolvar/datastructures.hpp"
#include "tolvar/runvex/email.hpp"
#include "tolvar/runvex/email_private.hpp"

namespace tolvar::runvex::email {

// A macro rather than a constant, because only adjacent string literals are joined at compile time
// and the three subjects below each append their own tail. The closing comma and blank belong to
// it, so a tail starts directly with its text.
#define TOLVAR_SUBJECT_PREFIX \
  "Tolvar Report - job: {runtime.job.name} by: {runtime.env.user}, "

// The six lines on the running instance, the host and the command line;
// they open the report section and stand before the crash traceback.
#define TOLVAR_ENVIRONMENT_LINES                                       \
  "Tolvar Instance  : {runtime.env.prefix}\n"                          \
  "Python Version   : {runtime.env.python.name}-"                      \
  "{runtime.env.python.version} ({runtime.env.python.architecture})\n" \
  "CLI Arguments    : {runtime.env.argv.all}\n"                        \
  "User             : {runtime.env.user}\n"                            \
  "Host Server      : {runtime.env.host.name}\n"                       \
  "Host OS Version  : {runtime.env.host.distro} "                      \
  "({runtime.env.host.architecture})\n"

// A const at namespace scope has internal linkage unless declared extern; without the word here
// and below, other source files could not link to these texts.
extern const std::string_view kEmailSubjectCfg = "email.subject";

// The name's width is itself a field: with max_len 20, "login" gets 15 blanks after it and
// "passed" 4 before it, 30 columns in all. Widths are minimums, so a longer name is not cut but
// pushes its result to the right.
extern const std::string_view kTestResultRow =
    "{name:<{max_len}s}{result:>10s}";

// Ten passed, one passx and one failed out of twelve reads "total: 12 (P:10, PX:1, F:1 ...)"; the
// dots stand for the remaining counts, which the report section lists.
extern const std::string_view kDefaultSubject = TOLVAR_SUBJECT_PREFIX
    "total: {runtime.job.results[total]} (P:{runtime.job.results[passed]}, "
    "PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)";

// Takes no result counts, so the job's name and user are enough to fill it after a crash.
extern const std::string_view kErrorSubject =
    TOLVAR_SUBJECT_PREFIX "!!! an exception occurred !!!";

extern const std::string_view kPluginErrorSubject =
    TOLVAR_SUBJECT_PREFIX "!!! exceptions occurred in Runvex plugins !!!";

// Needs a traceback value beside the runtime fields, unlike the other mail texts here.
extern const std::string_view kErrorBody =
    "!!! an unhandled exception has interrupted execution !!!\n"
    "\n"
    "This may be caused by:\n"
    "    - keyboard interrupts (ctrl+c)\n"
    "    - job file issues\n"
    "    - unexpected exceptions from your plugins\n"
    "\n"
    "As a consequence:\n"
    "    - execution crashed and the environment may not be cleaned up\n"
    "    - MOLDA/VORN uploading will likely not occur\n"
    "\n"
    "Please investigate the traceback below before raising issue to "
    "tolvar-support.\n"
    "\n"
    "----------------------------------------"
    "----------------------------------------\n"
    "\n" TOLVAR_ENVIRONMENT_LINES
    "\n"
    "{traceback}\n";

extern const std::string_view kReportSectionTitle = "Runvex Report";

// Colons line up per block: after 17 characters down to Archive, after 15 from Total Tasks on. The
// success rate must already be a percentage, since the format only rounds it: 83.333 prints as
// "83.33 %".
extern const std::string_view kReportSection = TOLVAR_ENVIRONMENT_LINES
    "\n"
    "Job Information\n"
    "    Name         : {runtime.job.name}\n"
    "    Start time   : {runtime.job.starttime}\n"
    "    Stop time    : {runtime.job.stoptime}\n"
    "    Elapsed time : {runtime.job.elapsedtime}\n"
    "    Archive      : {runtime.archive}\n"
    "\n"
    "Total Tasks    : {runtime.tasks.count} {runtime.tasks.error_str}\n"
    "\n"
    "Overall Stats\n"
    "    Passed     : {runtime.job.results[passed]}\n"
    "    Passx      : {runtime.job.results[passx]}\n"
    "    Failed     : {runtime.job.results[failed]}\n"
    "    Aborted    : {runtime.job.results[aborted]}\n"
    "    Blocked    : {runtime.job.results[blocked]}\n"
    "    Skipped    : {runtime.job.results[skipped]}\n"
    "    Errored    : {runtime.job.results[errored]}\n"
    "\n"
    "    TOTAL      : {runtime.job.results[total]}\n"
    "\n"
    "Success Rate   : {runtime.job.results[success_rate]:.02f} %";

#undef TOLVAR_ENVIRONMENT_LINES
#undef TOLVAR_SUBJECT_PREFIX

namespace detail {
// Shared with the module's attribute DEFAULT_CONTENT; never freed, so it
// outlives every report and the module table.
const std::shared_ptr<datastructures::OrderableDict>& default_content_ref() {
  // Built on the first call, which C++ guarantees happens once even with several threads. The
  // static is a plain pointer, so no destructor drops its reference at exit.
  static const auto* content =
      new std::shared_ptr<datastructures::OrderableDict>(
          std::make_shared<datastructures::OrderableDict>(
              datastructures::OrderableDict{
                  {std::string(kReportSectionTitle), Value(kReportSection)}}));
  return *content;
}
}  // namespace detail

// Refers to the same dictionary as the shared pointer, so changes made through that pointer show
// up here too.
const datastructures::OrderableDict& default_content() {
  return *detail::default_content_ref();
}

}  // namespace tolvar::runvex::email
