// HarnJobReporter: the job as the report's test suite.

#include "tolvar/configuration.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/info.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/reporter/utils.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/reporter/harn.hpp"
#include "tolvar/runvex/reporter/harn_support.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/runvex/utils.hpp"

namespace tolvar::runvex {

namespace {

// Leaves the key out when the value is falsy, so a null or an empty text gives a record without
// the key rather than one with an empty entry.
void set_if_truthy(Dict& record, std::string_view key, const Value& value) {
  if (value.truthy()) record.set(std::string(key), value);
}

}  // namespace

HarnJobReporter::HarnJobReporter(Reporter& parent) : ContextReporter(parent) {}

void HarnJobReporter::start(Job& job) {
  // Kept because stop() takes no argument and reads the job again, so the job must outlive the
  // span from start() to stop().
  job_ = &job;
  // Copied from the reporter onto the job; the records read them back
  // from the job.
  for (const auto& field : descriptive_fields())
    job.*field.member = resolve(field.name);
  // Has to come before the record is built: both jobfile_hash and the git lookup below read the
  // hash from the job.
  job.file_hash = reporter::utils::source_hash(job.file);

  Runtime& rt = runtime();
  Keepsake* keepsake = rt.keepsake();
  Dict record;
  record.set("job_type", job.job_type);
  record.set("name", job.name);
  record.set("id", job.uid.str());
  // Without a suite name the job's name stands in: for a job file smoke.py run with no
  // --suite-name, RunSequence sets the name to "smoke", and the suite is called "smoke" too.
  record.set("suite_name",
             job.suite_name.truthy() ? job.suite_name : Value(job.name));
  record.set("cli", rt.env().argv_all());
  record.set("jobfile", job.file);
  record.set("jobfile_hash", job.file_hash);
  record.set("tolvarpath", info::prefix().string());
  record.set("tolvarversion", info::version());
  record.set("host", rt.env().host_name);
  record.set("submitter", resolve("submitter"));
  record.set("user", os::login_name());
  // A run set up without a run-information component has no archive.
  record.set("archivefile", keepsake ? keepsake->archive_file : Value());
  // At the start this key holds the testbed file; stop() sends the name of the testbed object
  // under the same key.
  set_if_truthy(record, "testbed", job.testbed_file);
  for (const auto& field : descriptive_fields())
    set_if_truthy(record, field.name, job.*field.member);
  set_if_truthy(record, "source_id", resolve("source_id"));
  // On unless the configuration turns it off, as the default given here is true.
  if (configuration().get(kReportGitInfo, true).truthy()) {
    set_if_truthy(record, "xref",
                  reporter::utils::get_git_info(job.file, job.file_hash.str()));
  }
  client().start_testsuite(record);
}

// Needs a start() before it, and each start() allows one stop(): job_ is null before the first and
// after a completed stop, and both cases throw.
void HarnJobReporter::stop() {
  if (!job_) {
    throw RuntimeError(
        "HarnJobReporter.stop: no job is being recorded (start(job) was not "
        "called, or the job was stopped already)");
  }
  Job& job = *job_;
  Dict record;
  record.set("name", job.name);
  // The count is taken here because it is final only once the tasks have ended; RunSequence stops
  // this context after end_tasks() and the post_job stage.
  record.set("num_tasks", runtime().tasks().count());
  // Sent a second time, from the job and without resolving again, so values changed on the job
  // during the run reach the report.
  for (const auto& field : descriptive_fields())
    set_if_truthy(record, field.name, job.*field.member);
  if (job.testbed.truthy()) {
    set_if_truthy(record, "testbed", job.testbed.getattr("name"));
  }

  reporter::ReportClient& report = client();
  auto [request_id, backend] = utils::get_request_id();
  // Extras belong to the open test suite, so both calls come before stop_testsuite().
  report.add_testsuite_extra(
      Dict{{"request_id", request_id}, {"backend", backend}});
  report.add_testsuite_extra(
      Dict{{"suite_id", utils::get_suite_id(job.file, &runtime())}});
  // The stop record must not keep the run from finishing: whatever stops
  // it, the contexts still open are closed instead.
  try {
    report.stop_testsuite(record);
  } catch (...) {
    detail::harn_logger().exception(
        "Problem stopping testsuite... Stopping all contexts.");
    report.stop_open_contexts();
  }
  // Reached after a failed stop_testsuite() too, since the handler above swallows the exception.
  job_ = nullptr;
}

}  // namespace tolvar::runvex
