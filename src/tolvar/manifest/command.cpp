/*
 * Runs a job described by a YAML manifest. The command line is cut into the launcher's own
 * options, the manifest name and the words meant for the job; then a profile is selected and
 * handed, with the whole manifest and the job's words, to a launch function looked up at run time.
 * An integer result becomes the exit status, and other results are printed.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/managed_handlers.hpp"
#include "tolvar/manifest/manifest.hpp"
#include "tolvar/module.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::manifest {

namespace {

constexpr const char* kLauncherModule = "tolvar.runvex.manifest.cradle";
constexpr const char* kDefaultProfile = "default";
constexpr const char* kLevelVariable = "TOLVAR_LOGLEVEL";

cli::ValueType level_type() {
  return cli::ValueType("loglevel", [](const std::string& text) -> Value {
    return log::level_from_name(text);
  });
}

// Whether `word` is --loglevel or --profile, or a prefix the parser
// accepts for one, without its value after "=".
bool takes_value(std::string_view word) {
  // A word with "=" carries its own value, so the scan in main must skip one word for it, not two.
  // The length test keeps "-" and "--" from matching as prefixes of both options.
  if (word.size() < 3 || word.find('=') != std::string_view::npos) return false;
  return std::string_view("--loglevel").starts_with(word) ||
         std::string_view("--profile").starts_with(word);
}

// The launcher's own level: --loglevel before MANIFEST, else
// $TOLVAR_LOGLEVEL, else INFO.
int launcher_level(const Value& option, const cli::ArgumentParser& parser) {
  // The option's text was already converted by level_type, so only the variable's text still needs
  // converting and can fail here.
  if (!option.is_null()) return static_cast<int>(option.as_int());
  const char* name = std::getenv(kLevelVariable);
  // An empty variable counts as unset.
  if (!name || !*name) return log::kInfo;
  try {
    return log::level_from_name(name);
  } catch (const ValueError&) {
    // No return follows the catch block, so this relies on error() not returning.
    parser.error(std::string(kLevelVariable) +
                 ": invalid loglevel value: " + pytext::str_repr(name));
  }
}

}  // namespace

Value select_profile(const Value& manifest, const Value& name,
                     std::string_view manifest_file) {
  const std::string file = pytext::str_repr(manifest_file);
  if (!manifest.is_dict())
    throw TypeError("manifest " + file + " is a " + manifest.type_name() +
                    ", not a mapping of keys");
  Value wanted = name.is_null() ? Value(kDefaultProfile) : name;
  Value profiles = manifest.as_dict().get("profiles", Dict());
  // A "profiles:" key with nothing under it reads as null and is treated like a missing key.
  if (profiles.is_null()) profiles = Dict();
  if (!profiles.is_dict())
    throw TypeError("manifest " + file + ": profiles is a " +
                    profiles.type_name() + ", not a mapping of profiles");
  const Dict& table = profiles.as_dict();
  // A manifest without profiles is fine as long as no profile was asked for. Once the table has
  // entries, "default" must be among them or be replaced by a given name.
  if (table.empty() && name.is_null()) return Dict();
  const Value* profile = table.find(wanted);
  if (profile == nullptr) {
    std::string known;
    for (const Value& key : table.keys())
      known += (known.empty() ? "" : ", ") + key.str();
    throw ValueError("manifest " + file + " has no profile " + wanted.repr() +
                     (known.empty() ? " (it has no profiles)"
                                    : " (profiles: " + known + ")"));
  }
  // A profile that is named but has no body is an empty profile, not an error.
  if (profile->is_null()) return Dict();
  if (!profile->is_dict())
    throw TypeError("manifest " + file + ": profile " + wanted.repr() +
                    " is a " + profile->type_name() + ", not a mapping");
  return *profile;
}

ManifestCommand::ManifestCommand()
    : Command({.name = kName,
               .help = kHelp,
               .usage = kUsage,
               .description = kDescription}) {}

std::optional<int> ManifestCommand::main(std::vector<std::string> argv) {
  // Words after the first "--" are never ours, even "--profile".
  auto separator = std::find(argv.begin(), argv.end(), std::string("--"));
  std::vector<std::string> ours(argv.begin(), separator);
  // Keeps the "--" itself as the first word, so the launch function can still see where the
  // trailing words begin. Without a separator this is empty.
  std::vector<std::string> passed(separator, argv.end());

  cli::ArgumentParser& p = parser();
  p.add_argument({"manifest"},
                 {.metavar = "MANIFEST",
                  .help = "the manifest file (YAML); the job file is "
                          "beside it, with the same name and .py"});
  // Reads the words after MANIFEST, where only --profile and --help are
  // the launcher's.
  cli::ArgumentParser after({.add_help = false});
  // --profile may stand on either side of MANIFEST, so both parsers need it, under the same dest.
  for (cli::ArgumentParser* each : {&p, &after}) {
    each->add_argument({"--profile"},
                       {.dest = "profile",
                        .metavar = "NAME",
                        .help = "the manifest profile to run (default: "
                                "default)"});
  }
  p.add_argument({"--loglevel"},
                 {.dest = "loglevel",
                  .default_value = Value(),
                  .type = level_type(),
                  .metavar = "LEVEL",
                  .help = "log level of the launcher itself (default: "
                          "$TOLVAR_LOGLEVEL, else INFO); only before "
                          "MANIFEST, since a --loglevel after it is the "
                          "job's"});
  // Only records the request, because the help to show is that of p, which describes the whole
  // command.
  after.add_argument({"-h", "--help"},
                     {.dest = "help", .action = cli::Action::store_true});

  // The launcher's own options stand before MANIFEST; the words after it
  // are the job's, --profile and --help aside.
  std::size_t manifest_at = 0;
  // An unknown option counts as one word, so a job option before MANIFEST needs its value attached
  // with "=". With "--loglevel DEBUG m.yaml --lr 1" the scan stops at index 2, and the words from
  // index 3 on go to the second parser.
  while (manifest_at < ours.size() && ours[manifest_at].starts_with("-"))
    manifest_at += takes_value(ours[manifest_at]) ? 2 : 1;
  // The scan can run past the end: a lone "--profile" gives 2 for a list of one word. The min
  // keeps the iterator in range and leaves the complaint to p.
  auto rest = ours.begin() + std::min(manifest_at + 1, ours.size());
  cli::KnownArgs known =
      p.parse_known_args(std::vector<std::string>(ours.begin(), rest));
  // Options p did not know come first, which keeps the job's words in the order they were typed.
  std::vector<std::string> cli_args = std::move(known.extras);
  for (std::string& word : after.parse_known_args(
           std::vector<std::string>(rest, ours.end()), known.args))
    cli_args.push_back(std::move(word));
  if (known.args.get("help", false).truthy()) p.parse_args({"--help"});
  cli_args.insert(cli_args.end(), passed.begin(), passed.end());
  const std::string manifest_file = known.args.get("manifest").as_text();
  // Set before the manifest is loaded, so the level already holds for loading and launching.
  log::basic_config(launcher_level(known.args.get("loglevel"), p));

  Value manifest = yaml::load_file(manifest_file);
  Value profile =
      select_profile(manifest, known.args.get("profile"), manifest_file);

  auto* launch =
      module::load(kLauncherModule).function<LauncherFunction>("main");
  Value result = launch(profile, manifest, manifest_file, cli_args);
  if (result.is_int()) {
    auto status = result.as_int();
    // A negative status becomes 128 plus its size, the shell's convention for death by a signal:
    // -9 gives 137.
    return static_cast<int>(status < 0 ? 128 - status : status);
  }
  std::fputs((result.str() + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// The factory that the module tolvar.manifest.manifest registers under the name "ManifestCommand".
std::unique_ptr<cli::Command> make_manifest_command() {
  return std::make_unique<ManifestCommand>();
}

}  // namespace tolvar::manifest
