/*
 * Holds the state of a run and presents it to job files as attributes. Runtime feeds its
 * TaskManager through hooks that look up the current reporter, directory and job whenever they are
 * called, and its getattr wraps arguments, shared mappings and environment in objects that scripts
 * can use. Components are mostly handed out as borrowed values, so they must outlive their users.
 * A mutex-guarded list at the end supplies the current global runtime and keeps the earlier ones
 * alive.
 */
#include "tolvar/runvex/main.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <mutex>

#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/info.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/plugin.hpp"
#include "tolvar/runvex/reporter/base.hpp"
#include "tolvar/runvex/synchro.hpp"
#include "tolvar/runvex/tasks.hpp"
#include "tolvar/secrets.hpp"

namespace tolvar::runvex {

namespace {

// runtime.args as seen from job files: attribute access on the namespace.
class ArgsObject : public Object {
 public:
  // Keeps only a pointer, so writes reach the runtime's own arguments, and the namespace must
  // outlive this object.
  explicit ArgsObject(Namespace& ns) : ns_(&ns) {}
  std::string type_name() const override { return "Namespace"; }
  Value getattr(std::string_view name) const override { return ns_->get(name); }
  void setattr(std::string_view name, Value value) override { ns_->set(name, std::move(value)); }
  std::string repr() const override {
    std::string out = "Namespace(";
    // Entries appear in the dictionary's order, for example Namespace(a=1, b=2).
    const Dict& d = ns_->items();
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i) out += ", ";
      out += d.key_at(i).str() + "=" + d.value_at(i).repr();
    }
    return out + ")";
  }

 private:
  Namespace* ns_;
};

// A mapping of the manager behind runtime.synchro, as job files see it.
// Requests of several threads go one at a time over the one connection.
class SharedDictObject : public Object {
 public:
  explicit SharedDictObject(SharedDict dict) : dict_(std::move(dict)) {}
  std::string type_name() const override { return "DictProxy"; }
  Value getitem(const Value& key) const override {
    std::lock_guard lock(mutex());
    std::optional<Value> found = dict_.get(text_key(key));
    // Indexing raises for a missing key, whereas the "get" function below returns its default,
    // null if none is given.
    if (!found) throw KeyError(key);
    return *found;
  }
  void setitem(const Value& key, Value value) override {
    std::lock_guard lock(mutex());
    dict_.set(text_key(key), value);
  }
  std::size_t len() const override {
    std::lock_guard lock(mutex());
    return dict_.size();
  }
  Value getattr(std::string_view name) const override {
    // The returned functions capture their own copy of the handle, so they keep working after this
    // object is gone.
    SharedDict dict = dict_;
    if (name == "get") {
      return Value(std::make_shared<Function>("get", [dict](const List& args, const Dict& kwargs) {
        auto a = bind_arguments("get", args, kwargs, {{"key"}, {"default", Value()}});
        std::lock_guard lock(mutex());
        return dict.get(text_key(a[0]), a[1]);
      }));
    }
    if (name == "items" || name == "keys") {
      bool keys = name == "keys";
      return Value(std::make_shared<Function>(std::string(name), [dict, keys](const List& args,
                                                                              const Dict& kwargs) {
        bind_arguments(keys ? "keys" : "items", args, kwargs, {});
        Dict items;
        {
          // The lock covers only the request. The list is then built from the local copy, so it is
          // a snapshot that does not follow later changes.
          std::lock_guard lock(mutex());
          items = dict.items();
        }
        List out;
        for (std::size_t i = 0; i < items.size(); ++i)
          out.push_back(keys ? items.key_at(i) : Value(List{items.key_at(i), items.value_at(i)}));
        return Value(std::move(out));
      }));
    }
    return Object::getattr(name);
  }
  std::string repr() const override { return items_repr(); }

 private:
  // One mutex serves all mappings, because they share the connection. It is not recursive: a
  // method that holds it must not call another that locks it.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::string text_key(const Value& key) {
    // A key such as 1 is refused here with a TypeError, before any request is made.
    if (!key.is_text()) throw TypeError("shared mapping keys are texts, not " + key.type_name());
    return key.as_text();
  }
  std::string items_repr() const {
    std::lock_guard lock(mutex());
    return Value(dict_.items()).repr();
  }
  SharedDict dict_;
};

// runtime.synchro as job files see it.
class SynchroObject : public Object {
 public:
  explicit SynchroObject(Synchro& synchro) : synchro_(&synchro) {}
  std::string type_name() const override { return "SyncManager"; }
  Value getattr(std::string_view name) const override {
    if (name != "dict") return Object::getattr(name);
    // The function holds a bare pointer to the manager. It stays usable after set_synchro()
    // because the runtime retires the old manager instead of destroying it.
    Synchro* synchro = synchro_;
    return Value(std::make_shared<Function>("dict", [synchro](const List& args, const Dict& kwargs) {
      bind_arguments("dict", args, kwargs, {});
      return Value(std::make_shared<SharedDictObject>(synchro->dict()));
    }));
  }

 private:
  Synchro* synchro_;
};

std::string os_release_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 is a prefix test, and 12 is the length of "PRETTY_NAME=". The line
    // PRETTY_NAME="Foo 1" gives Foo 1, with one pair of double quotes stripped. A file that cannot
    // be read, or has no such line, gives "Linux".
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "Linux";
}

}  // namespace

std::string Env::argv_all() const {
  std::string out;
  // Masking works on the separate words, so it must come before joining. The words are joined with
  // single spaces and no quoting, so an argument containing a space cannot be told apart in the
  // result.
  for (const std::string& w : secrets::mask_argv(argv)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

Env Env::current(std::vector<std::string> argv) {
  Env env;
  env.argv = std::move(argv);
  try {
    env.user = os::login_name();
  } catch (const std::exception&) {
    // A failed lookup of the login name costs only this field; the run goes on.
    env.user = "unknown";
  }
  env.prefix = info::prefix().string();
  env.host_name = os::hostname();
  env.host_distro = os_release_name();
  struct utsname u {};
  if (uname(&u) == 0) env.host_architecture = u.machine;
  env.python_name = "CPython";
  env.python_version = TOLVAR_PYTHON_VERSION;
  // Copied from the host's value, so it has to follow the uname call.
  env.python_architecture = env.host_architecture;
  return env;
}

Runtime::Runtime() : tasks_(std::make_unique<TaskManager>()) {
  // The hooks capture this and read the members at call time, so a job or reporter set later is
  // seen without wiring them again. The runtime must therefore stay at one address while its tasks
  // use them.
  TaskHooks& hooks = tasks_->hooks();
  hooks.report_client = [this]() -> reporter::ReportClient* {
    return reporter_ ? reporter_->client() : nullptr;
  };
  hooks.directory = [this] { return directory_; };
  hooks.testbed_file = [this] {
    // No job, or a testbed file that is not text, gives an empty string.
    return job_ && job_->testbed_file.is_text() ? job_->testbed_file.as_text() : std::string();
  };
  hooks.rerun_plan = [this] { return job_ ? job_->rerun_dict : Value(); };
  hooks.tally = [this](const results::Result& result) {
    // Results that arrive while there is no job are not counted.
    if (job_) job_->results.add(result.kind());
  };
}
Runtime::~Runtime() = default;

Job& Runtime::require_job() const {
  // Callers that cannot work without a job come through here and get an error; testbed() below
  // answers null instead.
  if (!job_) throw AttributeError("the runtime has no job (runtime.job is None)");
  return *job_;
}

Value Runtime::testbed() const { return job_ ? job_->testbed : Value(); }

TaskManager& Runtime::tasks() { return *tasks_; }

Synchro& Runtime::synchro() {
  if (!synchro_) throw AttributeError("'RunvexRuntime' object has no attribute 'synchro'");
  return *synchro_;
}

void Runtime::set_synchro(std::shared_ptr<Synchro> synchro) {
  // Mappings made by the old manager (plugins' errors) stay reachable.
  if (synchro_) retired_synchros_.push_back(std::move(synchro_));
  // Passing null leaves no current manager, and synchro() throws again.
  synchro_ = std::move(synchro);
}

Value Runtime::getattr(std::string_view name) const {
  // The args object also accepts writes, so it needs a non-const namespace although this method is
  // const.
  auto* self = const_cast<Runtime*>(this);
  if (name == "args") return Value(ObjectRef(std::make_shared<ArgsObject>(self->args_)));
  if (name == "directory") return directory_;
  if (name == "job") return Value::borrow(job_);
  if (name == "testbed") return testbed();
  if (name == "keepsake") return Value::borrow(keepsake_);
  if (name == "archive") return archive_.empty() ? Value() : Value(archive_);
  if (name == "mail_report") return mail_report_;
  // Snapshots as attribute records, for texts that name their fields
  // ({runtime.env.user}, {runtime.tasks.count}); the command line only in
  // its masked form.
  if (name == "env") {
    return Value(std::make_shared<datastructures::NestedAttrDict>(Value(Dict{
        {"user", env_.user},
        {"prefix", env_.prefix},
        {"argv", Dict{{"all", env_.argv_all()}}},
        {"host", Dict{{"name", env_.host_name},
                      {"distro", env_.host_distro},
                      {"architecture", env_.host_architecture}}},
        {"python", Dict{{"name", env_.python_name},
                        {"version", env_.python_version},
                        {"architecture", env_.python_architecture}}},
    })));
  }
  if (name == "tasks") return Value::borrow(tasks_.get());
  if (name == "plugins") {
    // Built anew for each read: changing the returned list leaves the runtime's own plugins as
    // they are.
    List plugins;
    for (Plugin* p : plugins_) plugins.push_back(Value::borrow(&p->component()));
    return plugins;
  }
  if (name == "synchro") {
    // Without a manager the name is treated like one this class does not know.
    if (!synchro_) return Object::getattr(name);
    return Value(std::make_shared<SynchroObject>(*synchro_));
  }
  return Object::getattr(name);
}

void Runtime::setattr(std::string_view name, Value value) {
  // Three names are writable here. Setting archive to null stores an empty string, which getattr
  // turns back into null.
  if (name == "mail_report") mail_report_ = std::move(value);
  else if (name == "directory") directory_ = value.str();
  else if (name == "archive") archive_ = value.is_null() ? std::string() : value.str();
  else Object::setattr(name, std::move(value));
}

namespace {
// Every runtime that was ever global stays alive: code that bound the old
// one (the job command binds it once, job files hold it) keeps working.
// Job-file threads may replace it while others read it.
struct GlobalRuntimes {
  std::mutex mutex;
  // Starts with one runtime and is never emptied, so back() always has an element.
  std::vector<std::shared_ptr<Runtime>> all{std::make_shared<Runtime>()};
};
GlobalRuntimes& global_runtimes() {
  // Allocated once and never deleted, so references to a runtime stay valid even while static
  // objects are destroyed at exit.
  static auto* runtimes = new GlobalRuntimes();
  return *runtimes;
}
}  // namespace

Runtime& global_runtime() {
  GlobalRuntimes& g = global_runtimes();
  std::lock_guard lock(g.mutex);
  // The reference remains valid after the lock is released, because entries are only ever added
  // and each is held by a shared pointer.
  return *g.all.back();
}
void set_global_runtime(std::shared_ptr<Runtime> runtime) {
  GlobalRuntimes& g = global_runtimes();
  std::lock_guard lock(g.mutex);
  // The runtime must not be null, since global_runtime() dereferences the newest entry unchecked.
  g.all.push_back(std::move(runtime));
}

}  // namespace tolvar::runvex
