#pragma once
// Manifests: the helpers that turn a manifest's and a command line's
// arguments into the argument text of a job command line, and the command
// "tolvar run manifest MANIFEST [--profile NAME] [words] [-- words]".
//
// Arguments are mappings of option name to value. Names are kept in one
// form, without leading dashes and with "-" between words ("suite-name"),
// whichever way they were written ("suite_name", "-suite_name",
// "--suite-name"), so the same option from two sources is one key. A value
// of true is a flag, false or null leaves the option out, a list repeats
// the option once per element, and anything else is the option's value.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/cli/base.hpp"
#include "tolvar/value.hpp"

namespace tolvar::manifest {

/// How the job command spells options: "--suite-name" or the legacy
/// "-suite_name". A one-letter name is "-t" in both.
enum class ArgumentStyle { current, legacy };

/// The job command whose options are spelled in the legacy form.
inline constexpr std::string_view kLegacyCommand = "runvex";

/// The one form of an option name. Throws ValueError naming it when it is
/// not text or not letters, digits, "-" and "_" starting with a letter or
/// digit (after up to two leading dashes), since it lands on a command line.
TOLVAR_API std::string argument_key(const Value& name);

struct NormalizedArguments {
  Dict arguments{};
  /// Words for the end of the job command line, in order.
  std::vector<std::string> extra_words{};
};

/// A manifest's or a profile's `arguments`: null (nothing), a mapping of
/// option name to value, or a list whose mappings are merged in order and
/// whose other elements (text, numbers) are extra words. Throws TypeError
/// for any other kind, a mapping as a value, or a list inside a list;
/// ValueError for a bad name.
TOLVAR_API NormalizedArguments normalize_arguments(const Value& arguments);

/// Command-line words ("--testbed-file tb.yaml", "--suite-name=x",
/// "-loglevel DEBUG", "--no-mail") as an argument mapping: an option takes
/// the next word as its value unless that word is another option (a
/// negative number is a value), and is a flag (true) otherwise; an option
/// given twice collects its values in a list. Throws ValueError for a word
/// that is neither an option nor an option's value (such words go after
/// "--") and for a bad name.
TOLVAR_API Dict parse_cli_args(const std::vector<std::string>& words);

/// The script arguments with the command line's laid over them: a key
/// from the command line replaces the script's value in its place, new
/// keys follow.
TOLVAR_API Dict combine_cli_args_and_script_arguments(
    const Dict& cli_args, const Dict& script_arguments);

/// The argument text, options in mapping order joined by blanks, each
/// value quoted for the shell (shell_quote), so "--suite-name nightly" but
/// "--suite-name 'a b'". Empty for no arguments. Throws ValueError for a
/// bad name, TypeError for a mapping or nested list as a value.
TOLVAR_API std::string generate_argument_string(
    const Dict& arguments, ArgumentStyle style = ArgumentStyle::current);

/// The profile "tolvar run manifest" passes on: the manifest's `profiles`
/// entry `name` ("default" when `name` is null). A manifest without
/// profiles has one empty profile under the default name. Throws
/// ValueError naming the manifest file and the profiles it has when the
/// name is not among them, TypeError when the manifest or the profile is
/// not a mapping.
TOLVAR_API Value select_profile(const Value& manifest, const Value& name,
                                std::string_view manifest_file);

/// The launcher's entry `main(profile, manifest, manifest_file, cli_args)`
/// as tolvar.runvex.manifest.cradle registers it: bash's exit status (an
/// integer, -N for signal N) or the job description's JSON text.
using LauncherFunction = Value(const Value& profile, const Value& manifest,
                               const std::string& manifest_file,
                               const std::vector<std::string>& cli_args);

/// "tolvar run manifest": reads the manifest (YAML), selects the profile,
/// calls `main` of tolvar.runvex.manifest.cradle with the words after the
/// manifest and the profile (a "--" and the words after it included), and
/// exits with its status (128 + N when bash died of signal N). When the
/// manifest saves a job description instead, it prints the JSON text and
/// exits 0.
class TOLVAR_API ManifestCommand : public cli::Command {
 public:
  static constexpr const char* kName = "manifest";
  static constexpr const char* kHelp =
      "runs the jobs of the provided tolvar manifest file";
  static constexpr const char* kUsage =
      "{prog} [--loglevel LEVEL] MANIFEST [--profile NAME] [words] "
      "[-- words]\n"
      "\n"
      "Example\n"
      "-------\n"
      "  {prog} /path/to/job.yaml\n"
      "  {prog} /path/to/job.yaml --profile nightly --testbed-file tb.yaml\n"
      "  {prog} /path/to/job.yaml -- --words-passed-unchanged\n";
  static constexpr const char* kDescription =
      "\n"
      "Runs the job file beside a manifest (same name, extension .py) with "
      "the runtime, command and arguments of one of its profiles.\n";

  ManifestCommand();

 protected:
  std::optional<int> main(std::vector<std::string> argv) override;
};

/// Makes a ManifestCommand (the command table's factory).
TOLVAR_API std::unique_ptr<cli::Command> make_manifest_command();

}  // namespace tolvar::manifest
