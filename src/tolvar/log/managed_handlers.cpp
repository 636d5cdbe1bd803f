#include "tolvar/log/managed_handlers.hpp"

#include <unistd.h>

#include "tolvar/log/fd.hpp"

namespace tolvar::log {

ManagedFileHandler::ManagedFileHandler() { set_formatter(file_formatter()); }

ManagedFileHandler::~ManagedFileHandler() = default;

namespace {

// Job and task logs hold whatever a test script prints.
constexpr mode_t kLogMode = 0600;

}  // namespace

void ManagedFileHandler::changeFile(const std::filesystem::path& path) {
  fd_ = detail::open_append(path, false, kLogMode);
  logfile_ = path;
  owner_pid_ = static_cast<int>(::getpid());
}

void ManagedFileHandler::close() {
  fd_.reset();
  logfile_.reset();
}

void ManagedFileHandler::enableForked() {
  is_forked_ = true;
  owner_pid_ = static_cast<int>(::getpid());
}

void ManagedFileHandler::emit(const LogRecord& record) {
  if (!fd_.is_open()) return;
  int pid = static_cast<int>(::getpid());
  if (is_forked_ && pid != owner_pid_) {
    // Decided once per process: a file that cannot be made is not tried
    // again for every record.
    owner_pid_ = pid;
    std::filesystem::path own = logfile_->native() + "." + std::to_string(pid);
    try {
      // Closing the inherited descriptor here leaves the parent's intact.
      fd_ = detail::open_append(own, false, kLogMode);
      logfile_ = std::move(own);
    } catch (const std::exception& e) {
      // Better in the parent's file than lost.
      std::string note = "tolvar.log: no log file of its own for process " +
                         std::to_string(pid) + ", writing on into " +
                         logfile_->native() + ": " + e.what() + "\n";
      try {
        os::write_all(STDERR_FILENO, note, "<stderr>");
      } catch (...) {
      }
    }
  }
  os::write_all(fd_.get(), format(record) + "\n", logfile_->native());
}

ScreenHandler::ScreenHandler() : StreamHandler(STDOUT_FILENO) {
  set_formatter(std::make_shared<ScreenFormatter>());
}

TaskLogHandler::TaskLogHandler(std::filesystem::path path)
    : FileHandler(std::move(path), true) {
  set_formatter(file_formatter());
}

namespace managed_handlers {

// Leaked on purpose: exit handlers and static destructors may still log.
const std::shared_ptr<ManagedFileHandler>& tasklog() {
  static const auto* handler = new std::shared_ptr<ManagedFileHandler>(
      std::make_shared<ManagedFileHandler>());
  return *handler;
}

const std::shared_ptr<ScreenHandler>& screen() {
  static const auto* handler =
      new std::shared_ptr<ScreenHandler>(std::make_shared<ScreenHandler>());
  return *handler;
}

}  // namespace managed_handlers

void basic_config(int level) {
  Logger& root = get_logger();
  root.add_handler(managed_handlers::screen());
  root.set_level(level);
}

}  // namespace tolvar::log
