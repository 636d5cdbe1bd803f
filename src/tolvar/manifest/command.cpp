#include <algorithm>
#include <cstdio>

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

}  // namespace

Value select_profile(const Value& manifest, const Value& name,
                     std::string_view manifest_file) {
  const std::string file = pytext::str_repr(manifest_file);
  if (!manifest.is_dict())
    throw TypeError("manifest " + file + " is a " + manifest.type_name() +
                    ", not a mapping of keys");
  Value wanted = name.is_null() ? Value(kDefaultProfile) : name;
  Value profiles = manifest.as_dict().get("profiles", Dict());
  if (profiles.is_null()) profiles = Dict();
  if (!profiles.is_dict())
    throw TypeError("manifest " + file + ": profiles is a " +
                    profiles.type_name() + ", not a mapping of profiles");
  const Dict& table = profiles.as_dict();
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
  std::vector<std::string> passed(separator, argv.end());

  cli::ArgumentParser& p = parser();
  p.add_argument({"manifest"},
                 {.metavar = "MANIFEST",
                  .help = "the manifest file (YAML); the job file is "
                          "beside it, with the same name and .py"});
  p.add_argument({"--profile"},
                 {.dest = "profile",
                  .metavar = "NAME",
                  .help = "the manifest profile to run (default: "
                          "default)"});
  cli::KnownArgs known = p.parse_known_args(ours);
  const std::string manifest_file = known.args.get("manifest").as_text();
  std::vector<std::string> cli_args = std::move(known.extras);
  cli_args.insert(cli_args.end(), passed.begin(), passed.end());

  Value manifest = yaml::load_file(manifest_file);
  Value profile =
      select_profile(manifest, known.args.get("profile"), manifest_file);

  log::basic_config(log::kInfo);
  auto* launch =
      module::load(kLauncherModule).function<LauncherFunction>("main");
  Value result = launch(profile, manifest, manifest_file, cli_args);
  if (result.is_int()) {
    auto status = result.as_int();
    return static_cast<int>(status < 0 ? 128 - status : status);
  }
  std::fputs((result.str() + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

std::unique_ptr<cli::Command> make_manifest_command() {
  return std::make_unique<ManifestCommand>();
}

}  // namespace tolvar::manifest
