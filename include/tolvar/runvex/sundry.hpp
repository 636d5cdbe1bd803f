#pragma once
// Helpers for job files and harness scripts: runtime defaults for a run
// without the job command's command line, and file and results-summary
// helpers. The module tolvar.runvex.sundry registers each function under
// its name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex {

class Runtime;

/// Makes the Python module tolvar.runvex.sundry of these functions, with
/// their Python names and parameters, for job files.
TOLVAR_API void define_python_module();

/// Gives `runtime` what the job command would: defaults for 38 option
/// destinations in runtime.args (replacing values there, leaving other
/// destinations alone; `jobfile` becomes args.jobfile, null when absent), a
/// newly started process-shared manager as runtime.synchro (one stored
/// before is replaced, not stopped here), and a Placeholder mail report
/// whose `contents` is an empty OrderableDict. Catches nothing: when the
/// login name cannot be found nothing changes; when the manager cannot
/// start, args already hold the defaults and the rest is unchanged.
TOLVAR_API void init_runtime(Runtime& runtime,
                             std::optional<std::string> jobfile = std::nullopt);

/// Replaces the package runtime (global_runtime()) with a new Runtime.
/// Needs the module tolvar.runvex.main among the loaded modules: KeyError
/// naming it otherwise, and nothing changes. Sets no option.
TOLVAR_API void reset_global_runvex();

/// Stands in for the mail report of a run without the mail bot: any
/// attribute can be set and read back; one never set reads as a further
/// Placeholder, made on first read and the same on later reads; call()
/// does nothing and returns the same Placeholder every time. Nothing ever
/// builds a mail from it.
class TOLVAR_API Placeholder : public Object {
 public:
  std::string type_name() const override { return "Placeholder"; }
  Value getattr(std::string_view name) const override;
  void setattr(std::string_view name, Value value) override;
  Value call(const List& args = {}, const Dict& kwargs = {}) override;

 private:
  mutable Dict attributes_;
  ObjectRef result_;
};

// File helpers. Text files are read whole, as UTF-8 (UnicodeDecodeError
// otherwise), with "\r\n" and a lone "\r" read as "\n". OS errors propagate
// as the OSError kind that fits.

/// Whether `text` occurs in the file (plain, case-sensitive); an empty
/// `text` is found in every readable file.
TOLVAR_API bool file_contains_str(const std::filesystem::path& file,
                                  std::string_view text);

/// Counts the non-overlapping matches of `pattern` (Python's re syntax and
/// rules for a str pattern; an empty match counts) in the whole file. With
/// `n_times` the text "unlimited": whether there is a match; otherwise
/// whether the count equals `n_times` as a value (2 but never "2"). An
/// invalid pattern, or one that would backtrack beyond the matcher's step
/// limit, is a ValueError naming it.
TOLVAR_API bool file_contains_regex(const std::filesystem::path& file,
                                    std::string_view pattern,
                                    const Value& n_times = Value("unlimited"));

/// Deletes the regular files of `path` and the links to regular files,
/// not descending; the rest stays. An error deleting one entry is printed
/// on its own line of standard output and the next entry follows; a
/// failure to list `path` propagates.
TOLVAR_API void empty_dir(const std::filesystem::path& path);

/// Copies the tree `src` into `dst`, which may exist (missing parents are
/// made): links are followed, files are copied with content, mode, times
/// and extended attributes and overwrite what is there; directories it
/// makes get default permissions; nothing in `dst` is deleted. `symlinks`
/// and `ignore` are handed down the tree and have no other effect. A link
/// back to a directory being copied throws OSError instead of recursing.
/// The first error propagates; what was copied stays.
TOLVAR_API void copytree(const std::filesystem::path& src,
                         const std::filesystem::path& dst,
                         bool symlinks = false, const Value& ignore = Value());

/// Reads a results-summary XML file: the direct children of the root named
/// passed, aborted, passx, failed, blocked, skipped, errored, unknown or
/// never_ran hold counts (the last one of a name counts). Returns those
/// nine keys in that order, 0 where the file has none. An unreadable file
/// throws AssertionError without a message; a malformed document
/// ValueError with the line and column; a count element without text
/// TypeError; one whose text is not an integer ValueError.
TOLVAR_API Dict get_results_summary(const std::filesystem::path& path);

}  // namespace tolvar::runvex
