#pragma once
// The process-shared manager behind runtime.synchro: a child process that
// serves shared mappings over a Unix socket in a private directory, so the
// job process and every task process forked from it read and write the
// same mapping.

#include <memory>
#include <optional>
#include <string>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::ipc {
class Client;
}

namespace tolvar::runvex {

class SharedDict;

class TOLVAR_API Synchro {
 public:
  Synchro();
  ~Synchro();  // stops the manager (only in the process that started it)
  Synchro(const Synchro&) = delete;
  Synchro& operator=(const Synchro&) = delete;

  /// Forks the manager; it dies with the process that started it.
  void start();
  void shutdown();
  /// Asks the manager to end, and returns once it has answered, not once
  /// it has exited (shutdown() or the destructor reaps it): for the end of
  /// a run, so it ends side by side with the job process.
  void end();
  bool running() const;
  /// A new, empty mapping held by the manager (from its first use: no
  /// round trip is made here).
  SharedDict dict();
  const std::string& socketpath() const;

  /// While one lives, SharedDict::size() of this manager's mappings is
  /// answered in this process from one reading of every size, taken when
  /// it was made (a set() through this process drops it): for reading
  /// many sizes once the processes that write them have ended.
  class TOLVAR_API SizesHeld {
   public:
    explicit SizesHeld(Synchro& synchro);
    ~SizesHeld();
    SizesHeld(const SizesHeld&) = delete;
    SizesHeld& operator=(const SizesHeld&) = delete;

   private:
    Synchro* synchro_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class SharedDict;
};

/// A handle to a mapping of the manager; copies (also inherited across
/// fork) refer to the same mapping. It refers to its Synchro, which must
/// outlive it. Each operation is one round trip;
/// a manager that cannot be reached throws ConnectionError.
class TOLVAR_API SharedDict {
 public:
  SharedDict() = default;
  void set(const std::string& key, const Value& value);
  std::optional<Value> get(const std::string& key) const;
  Value get(const std::string& key, Value fallback) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  Dict items() const;
  bool valid() const { return owner_ != nullptr; }

 private:
  friend class Synchro;
  SharedDict(Synchro* owner, std::int64_t id) : owner_(owner), id_(id) {}
  ipc::Client& connection() const;
  Synchro* owner_ = nullptr;
  std::int64_t id_ = 0;
};

}  // namespace tolvar::runvex
