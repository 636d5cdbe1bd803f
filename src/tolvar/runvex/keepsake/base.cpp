#include "tolvar/runvex/keepsake/base.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/utils/zip.hpp"

namespace tolvar::runvex {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger("tolvar.runvex.keepsake"); }

// Run directories and archives hold credentials (the testbed copy).
constexpr mode_t kPrivateDir = 0700;

std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/tmp";
}

std::string option_text(const Runtime& runtime, std::string_view dest) {
  Value v = runtime.args().get(dest, Value());
  return v.truthy() ? v.str() : std::string();
}

std::string local_time(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The archive's temporary file: new, and private from its first byte (the
// archive holds the testbed copy and its credentials); one an earlier
// process of the same id left is replaced. Gone again unless it was renamed
// into place.
struct PartFile {
  explicit PartFile(std::string where) : path(std::move(where)) {
    for (int attempt = 0;; ++attempt) {
      fd = os::Fd(::open(path.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.is_open()) {
        ::fchmod(fd.get(), 0600);  // whatever the umask
        return;
      }
      if (errno != EEXIST || attempt > 0 || ::unlink(path.c_str()) != 0)
        throw_os_error(errno, "cannot create archive", path);
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!renamed) ::unlink(path.c_str());
  }
  std::string path;
  os::Fd fd;
  bool renamed = false;
};

}  // namespace

std::string default_runinfo_dir() { return home_dir() + "/.tolvar/runinfo"; }

Keepsake::Keepsake(Runtime& runtime, KeepsakeOptions options) : Component(runtime) {
  archive_dir = options.archive_dir.truthy() ? options.archive_dir.str()
                                             : option_text(runtime, "archive_dir");
  if (archive_dir.empty()) archive_dir = home_dir() + "/.tolvar/archive";
  keepsake_dir_option_ = options.keepsake_dir.truthy()
                             ? options.keepsake_dir
                             : Value(option_text(runtime, "keepsake_dir"));
  no_archive = runtime.args().get("no_archive", false).truthy();
}

cli::ArgumentContainer& Keepsake::configure_parser(cli::ArgumentParser& parser,
                                                   bool legacy_cli) {
  auto& group = parser.add_argument_group("Run information");
  auto opt = [&](const char* legacy, const char* current) {
    return std::vector<std::string>{legacy_cli ? legacy : current};
  };
  group.add_argument(opt("-archive_dir", "--archive-dir"),
                     {.dest = "archive_dir", .metavar = "",
                      .help = "Directory of the run archives (default ~/.tolvar/archive)"});
  group.add_argument(opt("-archive_name", "--archive-name"),
                     {.dest = "archive_name", .metavar = "",
                      .help = "File name of the run archive"});
  group.add_argument(opt("-no_archive", "--no-archive"),
                     {.dest = "no_archive", .action = cli::Action::store_true,
                      .help = "Make no archive of the run"});
  group.add_argument(opt("-no_archive_subdir", "--no-archive-subdir"),
                     {.dest = "no_archive_subdir", .action = cli::Action::store_true,
                      .help = "Store the archive directly in the archive directory, "
                              "without a YY-MM folder"});
  group.add_argument(opt("-keepsake_dir", "--keepsake-dir"),
                     {.dest = "keepsake_dir", .metavar = "",
                      .help = "Run-information directory (default "
                              "~/.tolvar/runinfo/<job>.<time>)"});
  return group;
}

Value Keepsake::getattr(std::string_view name) const {
  if (name == "keepsake_dir") return keepsake_dir;
  if (name == "archive_dir") return archive_dir;
  if (name == "archive_file") return archive_file;
  if (name == "no_archive") return no_archive;
  if (name == "log_url") return log_url;
  return Component::getattr(name);
}

void Keepsake::create(const std::string& job_name) {
  if (keepsake_dir_option_.truthy()) {
    keepsake_dir = keepsake_dir_option_.str();
    // A directory the user names may be one of theirs: its mode stays.
    const std::string dir = os::path::normpath(keepsake_dir);
    if (!os::fs::lexists(dir)) {
      // A bare name has no parent to make: it is in the working directory.
      if (const std::string parent = os::path::dirname(dir); !parent.empty())
        os::fs::makedirs(parent, true, 0700);
      os::fs::try_mkdir(dir, kPrivateDir);
    }
    os::fs::makedirs(keepsake_dir, true);
  } else {
    std::string base = default_runinfo_dir() + "/" + os::path::safe_name(job_name) + "." +
                       local_time("%Y%b%d_%H:%M:%S");
    os::fs::makedirs(os::path::dirname(base), true, 0700);
    // Runs of one job started in the same second each claim a name of
    // their own; mkdir decides which run gets which.
    keepsake_dir = base;
    for (int n = 2; !os::fs::try_mkdir(keepsake_dir, kPrivateDir); ++n)
      keepsake_dir = base + "." + std::to_string(n);
  }
  log_url = "file://" + os::path::abspath(keepsake_dir);
  runtime().set_directory(keepsake_dir);
  // Known from the start, so the report can name it.
  if (!no_archive && !archive_file.truthy()) choose_archive_file();
}

namespace {

// "run.zip", then "run.2.zip", ...: the n-th candidate for an archive.
std::string numbered(const std::string& path, int n) {
  if (n < 2) return path;
  std::string stem = path;
  std::string ext;
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > stem.rfind('/')) {
    ext = stem.substr(dot);
    stem.erase(dot);
  }
  return stem + "." + std::to_string(n) + ext;
}

// The run directory's own name, also when it was given with a trailing
// slash.
std::string directory_name(const std::string& dir) {
  std::string name = os::path::basename(os::path::normpath(dir));
  if (name.empty() || name == "." || name == "..")
    name = os::path::basename(os::path::abspath(dir));
  return name.empty() ? "run" : name;
}

}  // namespace

void Keepsake::choose_archive_file() {
  std::string name = option_text(runtime(), "archive_name");
  if (name.empty()) name = directory_name(keepsake_dir) + ".zip";
  std::string dir = archive_dir;
  if (!runtime().args().get("no_archive_subdir", false).truthy())
    dir = os::path::join(dir, local_time("%y-%m"));
  std::string path = os::path::join(dir, name);
  // An earlier run's archive keeps its name; make_archive settles races.
  int n = 1;
  while (os::fs::lexists(numbered(path, n))) ++n;
  archive_file = numbered(path, n);
}

std::string Keepsake::make_archive() {
  if (no_archive) return {};
  if (!archive_file.truthy()) choose_archive_file();
  std::string target = archive_file.str();
  std::string parent = os::path::dirname(target);
  if (!parent.empty() && !os::fs::lexists(parent)) {
    os::fs::makedirs(os::path::dirname(parent), true, 0700);
    os::fs::try_mkdir(parent, kPrivateDir);
  }

  // Written under a temporary name and renamed, so a broken run never
  // leaves a half archive looking whole.
  std::string tmp = target + ".part-" + std::to_string(::getpid());
  PartFile part(tmp);
  utils::ZipWriter archive(part.fd.get(), target);
  fs::path root(keepsake_dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;  // links (the job-named link) are not results
    // The iterator's paths are the root's joined with the member's: no
    // need to resolve either on disk, twice a member.
    fs::path rel = it->path().lexically_relative(root);
    if (it->is_directory(ec)) {
      archive.add_directory(rel.string());
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    archive.add_file(rel.string(), it->path());
  }
  if (ec) throw_os_error(ec.value(), "listing", keepsake_dir);
  archive.commit();
  if (::close(part.fd.release()) != 0) throw_os_error(errno, "close", tmp);
  // Never over an archive that is already there: the next free name.
  int n = 1;
  while (!os::fs::rename_new(tmp, numbered(target, n))) ++n;
  part.renamed = true;
  if (n > 1) {
    logger().warning("Archive " + target + " exists already; this run's archive is " +
                     numbered(target, n));
    target = numbered(target, n);
    archive_file = target;
  }
  logger().debug("Archive written: " + target);
  return target;
}

void Keepsake::cleanup() {}

}  // namespace tolvar::runvex
