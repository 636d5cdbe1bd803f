#include "tolvar/log/managed_handlers.hpp"

#include <unistd.h>

#include "tolvar/log/fd.hpp"

namespace tolvar::log {

ManagedFileHandler::ManagedFileHandler() { setFormatter(file_formatter()); }

ManagedFileHandler::~ManagedFileHandler() { detail::close_fd(fd_); }

namespace {

// Job and task logs hold whatever a test script prints.
constexpr mode_t kLogMode = 0600;

}  // namespace

void ManagedFileHandler::changeFile(const std::filesystem::path& path) {
  int fd = detail::open_append(path, false, kLogMode);
  detail::close_fd(fd_);
  fd_ = fd;
  logfile_ = path;
  owner_pid_ = static_cast<int>(::getpid());
}

void ManagedFileHandler::close() {
  detail::close_fd(fd_);
  fd_ = -1;
  logfile_.reset();
}

void ManagedFileHandler::enableForked() {
  is_forked_ = true;
  owner_pid_ = static_cast<int>(::getpid());
}

void ManagedFileHandler::emit(const LogRecord& record) {
  if (fd_ < 0) return;
  int pid = static_cast<int>(::getpid());
  if (is_forked_ && pid != owner_pid_) {
    // Decided once per process: a file that cannot be made is not tried
    // again for every record.
    owner_pid_ = pid;
    std::filesystem::path own = logfile_->native() + "." + std::to_string(pid);
    try {
      int fd = detail::open_append(own, false, kLogMode);
      // Closing the inherited descriptor here leaves the parent's intact.
      detail::close_fd(fd_);
      fd_ = fd;
      logfile_ = std::move(own);
    } catch (const std::exception& e) {
      // Better in the parent's file than lost.
      std::string note = "tolvar.log: no log file of its own for process " +
                         std::to_string(pid) + ", writing on into " +
                         logfile_->native() + ": " + e.what() + "\n";
      try {
        detail::write_all(STDERR_FILENO, note, "<stderr>");
      } catch (...) {
      }
    }
  }
  detail::write_all(fd_, format(record) + "\n", logfile_->native());
}

ScreenHandler::ScreenHandler() : StreamHandler(STDOUT_FILENO) {
  setFormatter(std::make_shared<ScreenFormatter>());
}

TaskLogHandler::TaskLogHandler(std::filesystem::path path)
    : FileHandler(std::move(path), true) {
  setFormatter(file_formatter());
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
  Logger& root = getLogger();
  root.addHandler(managed_handlers::screen());
  root.setLevel(level);
}

}  // namespace tolvar::log
