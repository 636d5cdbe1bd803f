#include "tolvar/runvex/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tolvar/cli/base.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/interrupt.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/python.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/results/results.hpp"
#include "tolvar/runvex/builtin_modules.hpp"
#include "tolvar/runvex/failure_list.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/jobfile.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/plugin_manager.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/run_context.hpp"
#include "tolvar/runvex/synchro.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/utils/dicts.hpp"
#include "tolvar/utils/email.hpp"
#include "tolvar/utils/parser.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::runvex {

RunContext::~RunContext() = default;

namespace {

log::Logger& logger() { return log::get_logger("tolvar.runvex"); }

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

bool legacy_cli() {
  const char* style = std::getenv("TOLVAR_CLI_STYLE");
  return style && std::string_view(style) == "legacy";
}

std::vector<std::string> opt(bool legacy, const char* legacy_form, const char* current) {
  return {legacy ? legacy_form : current};
}

// The runner core's own options (those the keepsake component does not add).
void add_runner_options(cli::ArgumentParser& parser, bool legacy) {
  parser.add_argument({"jobfile"}, {.nargs = cli::Nargs('?'), .help = "the job file to run"});
  auto& g = parser.add_argument_group("Runner");
  g.add_argument(opt(legacy, "-configuration", "--configuration"),
                 {.dest = "configuration", .metavar = "FILE",
                  .help = "YAML configuration of plugins and components, merged over the "
                          "default configuration"});
  g.add_argument(opt(legacy, "-job_uid", "--job-uid"),
                 {.dest = "job_uid", .metavar = "", .help = "Unique id of this job run"});
  g.add_argument(opt(legacy, "-suite_name", "--suite-name"),
                 {.dest = "suite_name", .metavar = "", .help = "Name of the test suite"});
  g.add_argument(opt(legacy, "-test_suite", "--test-suite"),
                 {.dest = "test_suite", .metavar = "", .help = "Test suite identifier"});
  cli::add_version_argument(g);
  // Both spellings in either option form: the clean plugin looks for the
  // legacy one among the program's arguments.
  g.add_argument({"-pdb", "--pdb"},
                 {.dest = "pdb", .action = cli::Action::store_true,
                  .help = "drop into the debugger on failure (passed to the clean and "
                          "bring-up)"});
  g.add_argument(opt(legacy, "-loglevel", "--loglevel"),
                 {.dest = "loglevel",
                  .default_value = Value(log::kInfo),
                  .type = cli::ValueType("loglevel",
                                         [](const std::string& text) -> Value {
                                           return log::level_from_name(text);
                                         }),
                  .metavar = "LEVEL",
                  .help = "Log level of the runner: DEBUG, INFO, WARNING, ERROR"});
  g.add_argument(opt(legacy, "-submitter", "--submitter"),
                 {.dest = "submitter", .metavar = "",
                  .help = "Who submitted the run (default: the login name)"});
  g.add_argument(opt(legacy, "-bg_upload", "--bg-upload"),
                 {.dest = "bg_upload", .action = cli::Action::store_true,
                  .help = "Upload results in the background (not built: accepted only)"});
  g.add_argument(opt(legacy, "-no_upload", "--no-upload"),
                 {.dest = "no_upload", .action = cli::Action::store_true,
                  .help = "Upload no results (uploads are not built: accepted only)"});
  g.add_argument(opt(legacy, "-no_upload_molda", "--no-upload-molda"),
                 {.dest = "no_upload_molda", .action = cli::Action::store_true,
                  .help = utils::parser::SUPPRESS});
  g.add_argument(opt(legacy, "-no_upload_quenby", "--no-upload-quenby"),
                 {.dest = "no_upload_quenby", .action = cli::Action::store_true,
                  .help = utils::parser::SUPPRESS});
}

// DEFAULT_CONFIGURATION, then the user's file over it.
Value load_configuration(const std::vector<std::string>& argv, bool legacy) {
  const module::Module& defaults = module::load("tolvar.runvex.config.defaults");
  const Value& text = defaults.attribute("DEFAULT_CONFIGURATION");
  Value config = yaml::load(text.as_text(), "DEFAULT_CONFIGURATION");
  if (!config.is_dict()) throw ValueError("DEFAULT_CONFIGURATION is not a mapping");

  cli::ArgumentParser pre({.prog = "tolvar run job", .add_help = false});
  pre.add_argument(opt(legacy, "-configuration", "--configuration"), {.dest = "configuration"});
  cli::KnownArgs known = pre.parse_known_args(argv);
  Value file = known.args.get("configuration", Value());
  if (file.truthy()) {
    Value user = yaml::load_file(file.str());
    if (!user.is_null()) {
      if (!user.is_dict())
        throw ValueError("configuration file " + file.str() + ": not a mapping");
      for (const char* section : {"plugins", "components"}) {
        const Value* v = user.as_dict().find(section);
        if (v && !v->is_dict())
          throw ValueError("configuration file " + file.str() + ": '" + section +
                           "' must be a mapping of names to entries");
      }
      utils::dicts::recursive_update(config.as_dict(), user.as_dict());
    }
  }
  return config;
}

// The component class configured for `role`, or null when the role is not
// configured.
const module::ClassSpec* component_class(const Value& config, std::string_view role) {
  const Value* components = config.as_dict().find("components");
  if (!components || !components->is_dict()) return nullptr;
  const Value* entry = components->as_dict().find(role);
  if (!entry || entry->is_null()) return nullptr;
  if (!entry->is_dict() || !entry->as_dict().find("class"))
    throw ValueError("configuration: component '" + std::string(role) + "' has no 'class'");
  std::string path = entry->as_dict().at("class").str();
  try {
    return &module::find_class_path(path);
  } catch (const Exception& e) {
    throw ImportError("cannot load component '" + std::string(role) + "' (" + path +
                      "): " + e.what());
  }
}

template <class T>
T* as_component(std::unique_ptr<Component>& owned, std::string_view role,
                const module::ClassSpec& spec) {
  auto* p = dynamic_cast<T*>(owned.get());
  if (!p)
    throw TypeError("component '" + std::string(role) + "' (" + spec.path() +
                    ") is not of the kind the role needs");
  return p;
}

// A job file that cannot run is a usage error, found before anything of
// the run (directory, archive, mail) exists.
void check_job_file(const cli::ArgumentParser& parser, const Value& jobfile) {
  std::string fault;
  const std::string path = jobfile.truthy() ? jobfile.str() : std::string();
  struct stat st {};
  if (path.empty()) {
    fault = "no job file given";
  } else if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    fault = err == ENOENT || err == ENOTDIR
                ? "the job file " + path + " does not exist"
                : "the job file " + path + " cannot be read: " + std::strerror(err);
  } else if (S_ISDIR(st.st_mode)) {
    fault = "the job file " + path + " is a directory";
  } else if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    const int err = errno;
    fault = "the job file " + path + " cannot be read: " + std::strerror(err);
  } else {
    ::close(fd);
    return;
  }
  throw cli::ParserExit(2, parser.prog() + ": error: " + fault + "\n");
}

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

bool a_task_did_not_pass(const TaskManager& tasks) {
  for (const auto& t : tasks.tasks())
    if (t->result && results::did_not_pass(t->result->kind())) return true;
  return false;
}

void print_summary(Runtime& rt, Job& job, const std::string& failures) {
  if (!failures.empty()) std::printf("\n%s", failures.c_str());
  std::string line = "Results:";
  for (results::ResultKind kind : results::kResultKinds) {
    if (std::int64_t n = job.results.count(kind))
      line += " " + std::to_string(n) + " " +
              std::string(results::to_text(kind)) + ",";
  }
  if (line.back() == ',') line.pop_back();
  if (job.results.total() == 0) line += " no task ran";
  std::printf("\n%s\nRun directory: %s\n", line.c_str(), rt.directory().c_str());
  if (!rt.archive().empty()) std::printf("Archive: %s\n", rt.archive().c_str());
  std::fflush(stdout);
}

}  // namespace

RunSequence::RunSequence(Runtime& runtime) : rt_(runtime), manager_(runtime) {}
RunSequence::~RunSequence() = default;

int RunSequence::run(std::vector<std::string> argv) {
  register_builtin_modules();
  // Before anything is started: no child of the run inherits it.
  utils::hold_smtp_password();
  bool legacy = legacy_cli();
  rt_.env() = Env::current(os::command_line());

  // Everything that can be checked is checked before anything runs.
  Value config = load_configuration(argv, legacy);
  rt_.set_configuration(config);
  manager_.load(plugin_entries(config.as_dict().get("plugins")));
  const module::ClassSpec* keepsake_cls = component_class(config, "keepsake");
  const module::ClassSpec* reporter_cls = component_class(config, "reporter");
  const module::ClassSpec* mailbot_cls = component_class(config, "mailbot");
  const module::ClassSpec* job_cls = component_class(config, "job");
  if (!keepsake_cls || !reporter_cls || !job_cls)
    throw ValueError(
        "configuration: the components keepsake, reporter and job are needed");

  std::unique_ptr<cli::ArgumentParser> own_parser;
  cli::ArgumentParser* parser = rt_.parser();
  if (!parser) {
    own_parser = std::make_unique<cli::ArgumentParser>(
        cli::ParserOptions{.prog = "tolvar run job"});
    parser = own_parser.get();
    rt_.set_parser(parser);
  }
  add_runner_options(*parser, legacy);
  for (const module::ClassSpec* cls :
       {keepsake_cls, reporter_cls, mailbot_cls, job_cls})
    if (cls && cls->has_configure_parser())
      cls->configure_parser(*parser, legacy);
  for (const PluginEntry& e : manager_.entries())
    if (e.spec->has_configure_parser())
      e.spec->configure_parser(*parser, legacy);
  // What the job command does not know is the job file's to parse.
  rt_.job_file_words() = parser->parse_known_args(argv, rt_.args());

  Value jobfile = rt_.args().get("jobfile", Value());
  check_job_file(*parser, jobfile);
  log::basic_config(
      static_cast<int>(rt_.args().get("loglevel", log::kInfo).as_int()));
  for (const char* upload : {"bg_upload", "no_upload"})
    if (rt_.args().get(upload, false).truthy())
      logger().debug(std::string("--") + upload +
                     ": result upload is not built; ignored");

  auto synchro = std::make_shared<Synchro>();
  synchro->start();
  rt_.set_synchro(synchro);

  owned_keepsake_ = keepsake_cls->construct(rt_);
  Keepsake* keepsake =
      as_component<Keepsake>(owned_keepsake_, "keepsake", *keepsake_cls);
  rt_.set_keepsake(keepsake);
  owned_job_ = job_cls->construct(rt_);
  Job* job = as_component<Job>(owned_job_, "job", *job_cls);
  rt_.set_job(job);
  job->file = os::path::abspath(jobfile.str());
  job->name = os::path::stem(jobfile.str());
  job->suite_name = rt_.args().get("suite_name", Value());
  if (Value uid = rt_.args().get("job_uid", Value()); uid.truthy())
    job->uid = results::TestableId(uid.str());
  keepsake->create(job->name);

  owned_reporter_ = reporter_cls->construct(rt_);
  Reporter* reporter =
      as_component<Reporter>(owned_reporter_, "reporter", *reporter_cls);
  RunContext* mailbot = nullptr;
  if (mailbot_cls) {
    owned_mailbot_ = mailbot_cls->construct(rt_);
    mailbot = dynamic_cast<RunContext*>(owned_mailbot_.get());
    if (!mailbot)
      throw TypeError("component 'mailbot' (" + mailbot_cls->path() +
                      ") does not enclose a run");
  }
  manager_.build();
  rt_.tasks().hooks().stage_runner = [this](Task& task, module::Stage stage) {
    manager_.run_stage(task, stage);
  };

  std::exception_ptr error;
  if (mailbot) mailbot->enter();
  try {
    run_job(*reporter, *job);
  } catch (const std::exception&) {
    error = std::current_exception();
    if (!job_error_logged_)
      logger().error("The run failed:\n" + format_exception(error));
  } catch (const KeyboardInterrupt&) {
    note_signal(std::current_exception());
    cut_short_ = true;
  }
  if (signal_) {
    std::fprintf(stderr, "\nInterrupted by %s.\n",
                 signal_name(signal_).c_str());
    // The mail bot sends nothing for an interrupted run.
    if (!error) error = std::make_exception_ptr(KeyboardInterrupt({}, signal_));
  }

  if (!cut_short_) {
    try {
      rt_.set_archive(keepsake->make_archive());
    } catch (const std::exception&) {
      logger().error("Could not write the archive:\n" +
                     format_exception(std::current_exception()));
      if (!error) error = std::current_exception();
    }
  }
  bool mail_failed = false;
  if (mailbot && !cut_short_) {
    try {
      mailbot->exit(error);
    } catch (const std::exception&) {
      mail_failed = true;
      logger().error("The mail bot failed:\n" +
                     format_exception(std::current_exception()));
    } catch (const KeyboardInterrupt&) {
      note_signal(std::current_exception());  // while the mail went out: the
                                              // run is done
    }
  }
  print_summary(rt_, *job, failures_);
  keepsake->cleanup();
  // Its tasks ended with the job file's part; the process is reaped now.
  rt_.tasks().stop_fork_server();

  int status = signal_ ? 128 + signal_ : own_status(error || mail_failed, *reporter);
  // Whoever reads the run's output waits for the manager's end too: it
  // ends now, side by side with this process.
  synchro->end();
  if (signal_) return status;
  // sys.exit(n) in the job file: n, unless that would hide a failure.
  if (exit_request_ && *exit_request_ != 0) return *exit_request_;
  return status;
}

int RunSequence::own_status(bool failed, Reporter& reporter) {
  if (failed) return kExitFailed;
  // A run whose report server died is not a whole run, however its
  // tasks went.
  if (reporter.client() && reporter.client()->is_lost()) return kExitFailed;
  if (a_task_did_not_pass(rt_.tasks())) return kExitFailed;
  if (!unmatched_rerun_.empty()) return kExitFailed;
  // Each plugin's errors are a shared mapping: their sizes come in one
  // round trip, not one each.
  std::optional<Synchro::SizesHeld> sizes;
  if (!rt_.plugins().empty() && rt_.synchro().running()) sizes.emplace(rt_.synchro());
  for (Plugin* p : rt_.plugins())
    if (p->has_errors()) return kExitFailed;
  return kExitOk;
}

// The reporter always stops, also when a stage broke, so the report files
// are written and its server never outlives the run.
void RunSequence::run_job(Reporter& reporter, Job& job) {
  reporter.start();
  rt_.set_reporter(&reporter);
  std::exception_ptr error;
  try {
    std::unique_ptr<JobContext> context = reporter.child();
    job.starttime = std::chrono::system_clock::now();
    context->start(job);
    std::exception_ptr job_error;
    try {
      manager_.run_stage(job, module::Stage::pre_job);
      rt_.tasks().start_fork_server();
      run_job_file(rt_, job.file);
    } catch (const SystemExit& e) {
      exit_request_ =
          e.code();  // sys.exit() ends the job file as a return does
    } catch (const KeyboardInterrupt&) {
      note_signal(std::current_exception());
    } catch (...) {
      job_error = std::current_exception();
    }
    if (interrupt::pending()) note_signal(nullptr);
    end_tasks(job_error);
    log_while_the_job_log_is_open(job_error);
    job.stoptime = std::chrono::system_clock::now();
    job.elapsedtime = std::chrono::duration_cast<std::chrono::microseconds>(
        *job.stoptime - *job.starttime);
    // post_job tidies up after a broken or interrupted job file too (logs,
    // links, result files); the test suite is still open for the extras
    // its hooks send, and closes after them with the final task count.
    std::exception_ptr post_error;
    try {
      manager_.run_stage(job, module::Stage::post_job,
                         [this] { tidy_checkpoint(); });
    } catch (...) {
      post_error = std::current_exception();
    }
    context->stop();
    failures_ = list_failures(job);
    if (job_error) std::rethrow_exception(job_error);
    if (post_error) std::rethrow_exception(post_error);
  } catch (...) {
    error = std::current_exception();
  }
  try {
    reporter.stop();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
}

// Tasks the job file left running are waited for, or stopped when the
// run was interrupted; then no task can start any more.
void RunSequence::end_tasks(std::exception_ptr& job_error) {
  TaskManager& tasks = rt_.tasks();
  if (!signal_) {
    std::vector<std::shared_ptr<Task>> left = tasks.unfinished();
    if (!left.empty()) {
      std::vector<std::string> names;
      for (const auto& t : left) names.push_back(t->taskid);
      logger().warning(
          "The job file returned while tasks still ran; waiting for them: " +
          pytext::join(names, ", "));
    }
    try {
      tasks.wait_all();
    } catch (const KeyboardInterrupt&) {
      note_signal(std::current_exception());
    } catch (const std::exception&) {
      if (!job_error) job_error = std::current_exception();
    }
  }
  if (signal_) tasks.terminate_all("interrupted by " + signal_name(signal_));
  tasks.close();
  unmatched_rerun_ = tasks.unmatched_rerun_ids();
  if (!unmatched_rerun_.empty() && tasks.count() == 0) {
    logger().warning("The rerun plan names tasks that did not run: " +
                     pytext::join(unmatched_rerun_, ", "));
  } else {
    unmatched_rerun_.clear();
  }
}

// The run's first signal (from a KeyboardInterrupt, or the one pending)
// is noted and cleared, so the tidying that follows runs in full.
void RunSequence::note_signal(std::exception_ptr interrupt) {
  int sig = 0;
  if (interrupt) {
    try {
      std::rethrow_exception(interrupt);
    } catch (const KeyboardInterrupt& e) {
      sig = e.signal();
    } catch (...) {
    }
  }
  if (!sig) sig = interrupt::signal();
  if (!signal_) signal_ = sig ? sig : SIGINT;
  interrupt::clear();
  // From now on a signal cuts the tidying short, in Python code too.
  if (python::is_started()) python::set_interrupt_forwarding(true);
}

// Between the post_job hooks: the run's first signal is noted and the
// hooks go on; a later one ends them.
void RunSequence::tidy_checkpoint() {
  if (!interrupt::pending()) return;
  if (!signal_) {
    note_signal(nullptr);
    return;
  }
  cut_short_ = true;
  interrupt::check();
}

// The job file's traceback belongs in the job log, which post_job
// closes; it is logged once, here.
void RunSequence::log_while_the_job_log_is_open(
    const std::exception_ptr& job_error) {
  if (!job_error) return;
  try {
    std::rethrow_exception(job_error);
  } catch (const std::exception&) {
    logger().error("The run failed:\n" + format_exception(job_error));
    job_error_logged_ = true;
  } catch (...) {
  }
}

// Read while the report server still serves the result tree, and only
// when a task did not pass.
std::string RunSequence::list_failures(Job& job) {
  if (!a_task_did_not_pass(rt_.tasks())) return {};
  try {
    return failure_list(job.details());
  } catch (const std::exception&) {
    logger().debug("No list of what did not pass: " +
                   exception_line(std::current_exception()));
    return {};
  }
}

std::optional<int> Runtime::main(std::vector<std::string> argv) {
  RunSequence sequence(*this);
  return sequence.run(std::move(argv));
}

}  // namespace tolvar::runvex
