/*
 * Places a run's directory and archive under a temporary directory unless arguments or options
 * name other places, and decides at cleanup what survives. The constructor settles the paths and
 * hands them to the Keepsake base, which creates the directory and writes the archive. cleanup()
 * belongs after that, since it looks on disk for the archive. Ownership of the temporary directory
 * is what the steps share: once released, its remaining content stays on disk.
 */
#include "tolvar/runvex/keepsake/buildhall.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.keepsake.buildhall");
  return instance;
}

// Null and empty text count as not given; other values, false and 0 included, count as given.
bool is_given(const Value& value) {
  return !value.is_null() && !(value.is_text() && value.as_text().empty());
}

// The argument, else the option (read only then: a missing destination
// is the caller's AttributeError), else null.
Value argument_or_option(const Value& argument, const Runtime& runtime,
                         std::string_view dest) {
  if (is_given(argument)) return argument;
  const Value& option = runtime.args().get(dest);
  if (is_given(option)) return option;
  return Value();
}

// Yields a text even when nothing was given, so the base constructor finds a directory and does
// not fall back to its own default under the home directory.
Value directory_or(const Value& argument, const Runtime& runtime,
                   std::string_view dest, const fs::path& fallback) {
  Value chosen = argument_or_option(argument, runtime, dest);
  return chosen.is_null() ? Value(fallback.string()) : Value(chosen.str());
}

// Links are resolved so that two spellings of one place compare equal. weakly_canonical also
// accepts a path whose last parts do not exist; on an error the path is only tidied lexically.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path.lexically_normal() : out;
}

// Compares whole path components: /t/a contains /t/a/b and /t/a itself, but not /t/ab, which a
// plain text prefix test would accept.
bool is_within(const fs::path& root, const fs::path& path) {
  auto mismatch =
      std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

// Removes every entry under `dir` but `keep` and the folders leading to
// it. Both are resolved paths, `keep` inside `dir`.
void remove_all_except(const fs::path& dir, const fs::path& keep) {
  // The listing is completed before anything is deleted, so removals cannot disturb the iteration.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) throw_os_error(ec.value(), "scandir", dir.string());
  for (const fs::directory_entry& entry : entries) {
    const fs::path& path = entry.path();
    // A link to a directory does not count as one, so it is removed as a link and its target is
    // never descended into.
    bool is_real_dir = entry.is_directory(ec) && !entry.is_symlink(ec);
    if (path == keep) continue;
    // With keep = /t/archive/x/run.zip, the calls descend into /t/archive and then /t/archive/x,
    // deleting the siblings at each level.
    if (is_real_dir && is_within(path, keep)) {
      remove_all_except(path, keep);
    } else if (is_real_dir) {
      os::fs::rmtree(path);
    } else {
      os::fs::remove(path);
    }
  }
}

}  // namespace

BuildhallKeepsake::BuildhallKeepsake(Runtime& runtime, BuildhallOptions options)
    : BuildhallKeepsake(runtime, options, os::TempDir::create(kTempPrefix)) {}

// The temporary directory is made before the base is built (it names the
// default directories); a parameter owns it until then, so a failing
// base removes it again.
BuildhallKeepsake::BuildhallKeepsake(Runtime& runtime,
                                     const BuildhallOptions& options,
                                     os::TempDir tempdir)
    : Keepsake(runtime,
               KeepsakeOptions{
                   .archive_dir =
                       directory_or(options.archive_dir, runtime, "archive_dir",
                                    tempdir.path() / "archive"),
                   .keepsake_dir = directory_or(options.keepsake_dir, runtime,
                                                "keepsake_dir",
                                                tempdir.path() / "keepsake"),
               }),
      tempdir_(std::move(tempdir)),
      tempdir_path_(tempdir_.path()) {
  // A path set here keeps create() from choosing a numbered archive name, as it does so only while
  // archive_file is empty.
  Value chosen =
      argument_or_option(options.archive_file, runtime, "archive_file");
  if (!chosen.is_null()) archive_file = chosen.str();
}

cli::ArgumentContainer& BuildhallKeepsake::configure_parser(
    cli::ArgumentParser& parser, bool legacy_cli) {
  cli::ArgumentContainer& group =
      Keepsake::configure_parser(parser, legacy_cli);
  group.add_argument({legacy_cli ? "-archive_file" : "--archive-file"},
                     {.dest = "archive_file",
                      .default_value = Value(),
                      .metavar = "",
                      .help = "specific path/file to store archive as"});
  return group;
}

void BuildhallKeepsake::cleanup() {
  // The flag is set at the end of the removal path, so a call that threw while deleting can be
  // repeated, while a finished one does nothing more.
  if (cleaned_up_) return;
  const fs::path root = resolved(tempdir_path_);
  auto inside = [&](const std::string& path) {
    return !path.empty() && is_within(root, resolved(path));
  };

  if (no_archive) {
    cleaned_up_ = true;
    // The run directory is the run's only copy: it must outlive the
    // process, which would otherwise remove it at exit.
    if (inside(keepsake_dir) && tempdir_.owns()) {
      tempdir_.release();
      logger().info("No archive is made: the run's results are kept in " +
                    keepsake_dir);
    }
    return;
  }

  std::optional<fs::path> keep;
  const std::string archive = archive_file.truthy() ? archive_file.str() : "";
  if (!archive.empty() && os::fs::isfile(archive)) {
    // An archive outside the temporary directory needs no protection: keep stays empty and the
    // whole temporary directory goes, the run directory in it included.
    if (inside(archive)) {
      keep = resolved(archive);
      logger().info("The run's archive is kept at " + archive);
    }
  } else if (inside(keepsake_dir) && os::fs::isdir(keepsake_dir)) {
    keep = resolved(keepsake_dir);
    logger().warning("The run has no archive: its results are kept in " +
                     keepsake_dir);
  }

  if (!keep) {
    tempdir_.remove();
  } else if (tempdir_.owns()) {
    // keep equals root when the run directory is the temporary directory itself; then nothing is
    // deleted. Release comes last, so tempdir_ still owns the directory if a removal throws.
    if (*keep != root) remove_all_except(root, *keep);
    tempdir_.release();
  }
  cleaned_up_ = true;
}

Value BuildhallKeepsake::getattr(std::string_view name) const {
  if (name == "tempdir") return tempdir_path_.string();
  return Keepsake::getattr(name);
}

}  // namespace tolvar::runvex

TOLVAR_MODULE("tolvar.runvex.keepsake.buildhall") {
  m.add_class<tolvar::runvex::BuildhallKeepsake>("BuildhallKeepsake");
}
