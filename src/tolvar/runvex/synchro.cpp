#include "tolvar/runvex/synchro.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/client.hpp"
#include "tolvar/ipc/server.hpp"

namespace tolvar::runvex {

namespace {

constexpr const char* kName = "synchro manager";

// The manager's side: mappings by id, shared by every connection. The
// clients make the ids, so a mapping exists here from its first use.
class Mappings {
 public:
  Dict& at(const Dict& args) {
    const Value& id = args.at("id");
    if (!id.is_int()) throw KeyError("no shared mapping " + id.repr());
    return dicts_[id.as_int()];
  }

  // [id, size] of each mapping that holds anything.
  List sizes() const {
    List out;
    for (const auto& [id, dict] : dicts_)
      if (dict.size() > 0) out.push_back(List{id, static_cast<std::int64_t>(dict.size())});
    return out;
  }

 private:
  std::map<std::int64_t, Dict> dicts_;
};

class MappingSession : public ipc::Session {
 public:
  explicit MappingSession(Mappings& mappings) : mappings_(mappings) {}

  Value on_message(const std::string& op, const Dict& args) override {
    if (op == "sizes") return mappings_.sizes();
    Dict& dict = mappings_.at(args);
    if (op == "set") {
      dict.set(args.at("key"), args.at("value"));
      return nullptr;
    }
    if (op == "get") {
      const Value* found = dict.find(args.at("key"));
      if (!found) return Dict{{"found", false}};
      return Dict{{"found", true}, {"value", *found}};
    }
    if (op == "size") return dict.size();
    if (op == "items") return dict;
    throw ValueError(std::string(kName) + ": unknown operation '" + op + "'");
  }

 private:
  Mappings& mappings_;
};

class MappingService : public ipc::Service {
 public:
  std::unique_ptr<ipc::Session> on_open(const ipc::Peer&) override {
    return std::make_unique<MappingSession>(mappings_);
  }

 private:
  Mappings mappings_;
};

}  // namespace

struct Synchro::Impl {
  ipc::ServerProcess server;
  std::unique_ptr<ipc::Client> client;
  std::string socketpath;
  pid_t owner = -1;
  // Sizes read at once for a SizesHeld, in the process that holds it.
  std::optional<std::map<std::int64_t, std::size_t>> sizes;
  pid_t sizes_reader = -1;
  int holds = 0;

  // Nothing when no sizes are held here; 0 for a mapping they do not list.
  std::optional<std::size_t> held_size(std::int64_t id) const {
    if (!sizes || sizes_reader != ::getpid()) return std::nullopt;
    auto it = sizes->find(id);
    return it == sizes->end() ? 0 : it->second;
  }

  ipc::Client& connection() {
    if (!client)
      throw ConnectionError(std::string("the ") + kName + " is not started");
    return *client;
  }
};

Synchro::Synchro() : impl_(std::make_unique<Impl>()) {}

Synchro::~Synchro() { shutdown(); }

void Synchro::start() {
  if (impl_->client)
    throw RuntimeError(std::string("the ") + kName + " is already started");
  ipc::ServerOptions options;
  options.name = kName;
  impl_->server = ipc::ServerProcess::start(
      [] { return std::make_unique<MappingService>(); }, options);
  impl_->socketpath = impl_->server.socketpath();
  ipc::ClientOptions client_options;
  client_options.name = kName;
  client_options.forked = true;
  impl_->client =
      std::make_unique<ipc::Client>(impl_->socketpath, client_options);
  impl_->client->connect();
  impl_->owner = ::getpid();
}

void Synchro::shutdown() {
  if (!impl_) return;
  end();
  impl_->server.stop();  // does nothing outside the starting process
}

void Synchro::end() {
  if (!impl_->client) return;
  impl_->client->close();
  impl_->client.reset();
  impl_->server.ask_to_stop();  // does nothing outside the starting process
}

bool Synchro::running() const {
  return impl_->client &&
         (impl_->owner != ::getpid() || impl_->server.running());
}

// Made without asking the manager: a plugin each makes one as the run
// starts, and a round trip each added up. A random id, since any process
// of the run may make one, and process ids come round again.
SharedDict Synchro::dict() {
  impl_->connection();  // started
  std::uint64_t id = 0;
  if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof id)) {
    // No random bytes to be had: this process, the time and a count.
    static std::atomic<std::uint64_t> made{0};
    id = (static_cast<std::uint64_t>(::getpid()) << 40) ^
         static_cast<std::uint64_t>(
             std::chrono::steady_clock::now().time_since_epoch().count()) ^
         ++made;
  }
  return SharedDict(this, static_cast<std::int64_t>(id >> 1));
}

const std::string& Synchro::socketpath() const { return impl_->socketpath; }

Synchro::SizesHeld::SizesHeld(Synchro& synchro) : synchro_(&synchro) {
  Impl& impl = *synchro.impl_;
  if (impl.holds++ > 0 && impl.sizes && impl.sizes_reader == ::getpid()) return;
  try {
    Value reply = impl.connection().request("sizes", Dict{});
    std::map<std::int64_t, std::size_t> sizes;
    for (const Value& row : reply.as_list())
      sizes[row.as_list().at(0).as_int()] =
          static_cast<std::size_t>(row.as_list().at(1).as_int());
    impl.sizes = std::move(sizes);
    impl.sizes_reader = ::getpid();
  } catch (...) {
    --impl.holds;
    throw;
  }
}

Synchro::SizesHeld::~SizesHeld() {
  Impl& impl = *synchro_->impl_;
  if (--impl.holds == 0) impl.sizes.reset();
}

namespace {

Dict keyed(std::int64_t id, const std::string& key) {
  return Dict{{"id", id}, {"key", key}};
}

}  // namespace

ipc::Client& SharedDict::connection() const {
  if (!owner_) throw ValueError("this SharedDict refers to no shared mapping");
  return owner_->impl_->connection();
}

void SharedDict::set(const std::string& key, const Value& value) {
  Dict args = keyed(id_, key);
  args.set("value", value);
  ipc::Client& client = connection();
  // Sizes read ahead would no longer hold.
  owner_->impl_->sizes.reset();
  client.request("set", args);
}

std::optional<Value> SharedDict::get(const std::string& key) const {
  Value reply = connection().request("get", keyed(id_, key));
  if (!reply.as_dict().at("found").as_bool()) return std::nullopt;
  return reply.as_dict().at("value");
}

Value SharedDict::get(const std::string& key, Value fallback) const {
  std::optional<Value> found = get(key);
  return found ? std::move(*found) : std::move(fallback);
}

std::size_t SharedDict::size() const {
  connection();  // a handle to no mapping throws here
  if (std::optional<std::size_t> held = owner_->impl_->held_size(id_)) return *held;
  return static_cast<std::size_t>(
      connection().request("size", Dict{{"id", id_}}).as_int());
}

Dict SharedDict::items() const {
  return connection().request("items", Dict{{"id", id_}}).as_dict();
}

}  // namespace tolvar::runvex
