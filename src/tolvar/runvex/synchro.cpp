#include "tolvar/runvex/synchro.hpp"

#include <unistd.h>

#include <map>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/ipc/client.hpp"
#include "tolvar/ipc/server.hpp"

namespace tolvar::runvex {

namespace {

constexpr const char* kName = "synchro manager";

// The manager's side: mappings by id, shared by every connection.
class Mappings {
 public:
  std::int64_t create() {
    dicts_.emplace(++last_, Dict());
    return last_;
  }
  Dict& at(const Dict& args) {
    const Value& id = args.at("id");
    auto it = id.is_int() ? dicts_.find(id.as_int()) : dicts_.end();
    if (it == dicts_.end()) throw KeyError("no shared mapping " + id.repr());
    return it->second;
  }

 private:
  std::map<std::int64_t, Dict> dicts_;
  std::int64_t last_ = 0;
};

class MappingSession : public ipc::Session {
 public:
  explicit MappingSession(Mappings& mappings) : mappings_(mappings) {}

  Value on_message(const std::string& op, const Dict& args) override {
    if (op == "dict") return mappings_.create();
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
  if (!impl_ || !impl_->client) return;
  impl_->client->close();
  impl_->client.reset();
  impl_->server.stop();  // does nothing outside the starting process
}

bool Synchro::running() const {
  return impl_->client &&
         (impl_->owner != ::getpid() || impl_->server.running());
}

SharedDict Synchro::dict() {
  return SharedDict(this, impl_->connection().request("dict").as_int());
}

const std::string& Synchro::socketpath() const { return impl_->socketpath; }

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
  connection().request("set", args);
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
  return static_cast<std::size_t>(
      connection().request("size", Dict{{"id", id_}}).as_int());
}

Dict SharedDict::items() const {
  return connection().request("items", Dict{{"id", id_}}).as_dict();
}

}  // namespace tolvar::runvex
