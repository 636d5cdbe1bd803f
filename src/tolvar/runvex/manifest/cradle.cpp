/*
 * Turns a profile, a manifest and the command-line words into one launch of a job script. The
 * entry point fills a detail::Launch step by step (runtime section, command, script path,
 * arguments) and returns what detail::compose_and_run makes of it. The runtime mapping is edited
 * in place by the ixia set-up and by the legacy marker, so both come before the hand-over. The
 * arguments are rendered twice, with real values for the script and masked for the log, and the
 * two renderings must be kept in step.
 */
#include "tolvar/runvex/manifest/cradle.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>

#include "launch.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/manifest/manifest.hpp"
#include "tolvar/manifest/shell.hpp"
#include "tolvar/module.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/secrets.hpp"

namespace tolvar::runvex::manifest {

namespace helpers = ::tolvar::manifest;
using datastructures::NestedAttrDict;

// This compares the exact function type, so changing a parameter or the return type of main stops
// the build here.
static_assert(std::is_same_v<decltype(main), helpers::LauncherFunction>,
              "the manifest command calls main through LauncherFunction");

namespace detail {

log::Logger& logger() {
  static log::Logger& instance = log::get_logger(kLoggerName);
  return instance;
}

std::string script_text_form(const Value& value) {
  return value.is_null() ? std::string() : value.str();
}

// The returned reference owns nothing: the local Value is gone on return, so callers rely on the
// runtime keeping this mapping alive.
NestedAttrDict& environment_of(NestedAttrDict& runtime) {
  Value environment = runtime.getattr("environment");
  auto* mapping =
      environment.is_object()
          ? dynamic_cast<NestedAttrDict*>(environment.as_object().get())
          : nullptr;
  if (mapping == nullptr)
    throw TypeError(
        "runtime environment must be a mapping of variable name "
        "to value, not " +
        environment.type_name());
  return *mapping;
}

}  // namespace detail

namespace {

const Dict& mapping_of(const Value& value, const char* what) {
  if (!value.is_dict())
    throw TypeError(std::string(what) + " must be a mapping, not " +
                    value.type_name());
  return value.as_dict();
}

// Starts from an empty source and an empty environment, then lays the manifest's entry over them,
// so later steps find both keys. An entry that sets only source keeps the empty environment. Null
// runtimes, an unknown name or a null entry are not errors and give the bare defaults.
std::shared_ptr<NestedAttrDict> runtime_section(const Value& runtime_name,
                                                const Value& runtimes) {
  auto runtime = std::make_shared<NestedAttrDict>(
      Value(Dict{{"source", List{}}, {"environment", Dict{}}}));
  if (runtimes.is_null()) return runtime;
  if (!runtimes.is_dict())
    throw TypeError(
        "manifest runtimes must be a mapping of runtime name to "
        "runtime, not " +
        runtimes.type_name());
  const Value* entry = runtimes.as_dict().find(runtime_name);
  if (entry == nullptr || entry->is_null()) return runtime;
  if (!entry->is_dict())
    throw TypeError("runtime " + runtime_name.repr() +
                    " of the manifest must be a mapping, not " +
                    entry->type_name());
  runtime->update(*entry);
  return runtime;
}

std::string script_file_of(const std::string& manifest_file,
                           bool follow_symlink) {
  namespace path = os::path;
  std::string manifest_path = path::pure(manifest_file);
  // The suffix is swapped before links are resolved: /jobs/smoke.yaml gives /jobs/smoke.py, and it
  // is that .py path whose links are followed, not the manifest's.
  std::string script_file = path::pure(path::join(
      path::parent(manifest_path), path::stem(manifest_path) + ".py"));
  if (!follow_symlink) return script_file;
  try {
    // weakly_canonical resolves the part of the path that exists and only normalizes the rest, so
    // a script that does not exist is no error here.
    return std::filesystem::weakly_canonical(
               std::filesystem::absolute(script_file))
        .string();
  } catch (const std::filesystem::filesystem_error& e) {
    throw_os_error(e.code().value(), "resolve", script_file);
  }
}

// Flags are no secret; values under secret-looking names are.
Dict masked_arguments(const Dict& arguments) {
  auto mask = [](const Value& value) {
    return value.is_null() || value.is_bool() ? value : Value(secrets::kMask);
  };
  Dict out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const Value& key = arguments.key_at(i);
    Value value = arguments.value_at(i);
    if (key.is_text() && secrets::is_secret_name(key.as_text())) {
      // A list is masked element by element, so three secret values still show as three masks in
      // the log.
      if (value.is_list()) {
        for (Value& element : value.as_list()) element = mask(element);
      } else {
        value = mask(value);
      }
    }
    out.set(key, std::move(value));
  }
  return out;
}

// Each word gets a space in front, the first one too, so the result can be appended directly to an
// argument string.
std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    out += ' ';
    out += helpers::shell_quote(word);
  }
  return out;
}

void append(std::vector<std::string>& to,
            const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

}  // namespace

const Dict& script_defaults() {
  static const Dict defaults{{"command", "tolvar run job"}};
  return defaults;
}

Value main(const Value& profile, const Value& manifest,
           const std::string& manifest_file,
           const std::vector<std::string>& cli_args) {
  const Dict& profile_map = mapping_of(profile, "profile");
  const Dict& manifest_map = mapping_of(manifest, "manifest");

  detail::Launch launch;
  launch.profile = profile;
  launch.manifest = manifest;
  // A profile without a runtime key selects the runtime named "system".
  launch.runtime = runtime_section(profile_map.get("runtime", "system"),
                                   manifest_map.get("runtimes", Dict()));
  if (launch.runtime->contains("ixia") &&
      launch.runtime->getattr("ixia").truthy())
    update_runtime_ixia(*launch.runtime);

  launch.script_type = manifest_map.get("type");
  // The default applies only when the key is absent. A command that is present but null stays null
  // and becomes empty text.
  const Value command = manifest_map.contains("command")
                            ? manifest_map.at("command")
                            : script_defaults().at("command");
  launch.command = detail::script_text_form(command);
  // The match is on the whole text, so the legacy command with anything added to it counts as
  // current. The flag decides both the environment marker below and the argument style.
  const bool is_legacy =
      command.is_text() && command.as_text() == helpers::kLegacyCommand;
  // Written after the manifest's environment is in place, so this value wins over one the manifest
  // sets under the same name.
  if (is_legacy)
    detail::environment_of(*launch.runtime)
        .update(Dict{{"TOLVAR_CLI_STYLE", "legacy"}});

  launch.script_file = script_file_of(
      manifest_file, manifest_map.get("follow_symlink").truthy());
  launch.script_file_name = os::path::name(launch.script_file);
  // Name and directory both come from the resolved path, so with follow_symlink the job runs in
  // the directory of the link's target.
  launch.jobpath = os::path::parent(launch.script_file);

  // Collects loose words in a fixed order: the manifest's, the profile's, then those after "--" on
  // the command line.
  std::vector<std::string> extra_words;
  auto [script_arguments, manifest_words] =
      helpers::normalize_arguments(manifest_map.get("arguments", Dict()));
  append(extra_words, manifest_words);
  auto [profile_arguments, profile_words] =
      helpers::normalize_arguments(profile_map.get("arguments", Dict()));
  append(extra_words, profile_words);
  // The profile is applied second and wins on a shared key: timeout 10 in the manifest and 60 in
  // the profile give 60. The manifest's name then overrides a suite-name from either.
  for (std::size_t i = 0; i < profile_arguments.size(); ++i)
    script_arguments.set(profile_arguments.key_at(i),
                         profile_arguments.value_at(i));
  if (Value suite_name = manifest_map.get("name"); suite_name.truthy())
    script_arguments.set("suite-name", suite_name);

  // Only the first "--" splits: from --x 1 -- a -- b, the words --x 1 are parsed, and a -- b pass
  // through unparsed. Without a separator everything is parsed.
  auto separator = std::find(cli_args.begin(), cli_args.end(), "--");
  std::vector<std::string> cli_arg_list(cli_args.begin(), separator);
  if (separator != cli_args.end())
    extra_words.insert(extra_words.end(), separator + 1, cli_args.end());

  launch.script_arguments = helpers::combine_cli_args_and_script_arguments(
      helpers::parse_cli_args(cli_arg_list), script_arguments);
  const auto style = is_legacy ? helpers::ArgumentStyle::legacy
                               : helpers::ArgumentStyle::current;
  launch.argument_string =
      helpers::generate_argument_string(launch.script_arguments, style);
  // Masking works on the mapping, not on the finished text, because it needs the argument names to
  // tell which values to hide.
  launch.masked_argument_string = helpers::generate_argument_string(
      masked_arguments(launch.script_arguments), style);
  if (!extra_words.empty()) {
    launch.argument_string += quoted_words(extra_words);
    launch.masked_argument_string +=
        quoted_words(secrets::mask_argv(extra_words));
  }
  return detail::compose_and_run(launch);
}

}  // namespace tolvar::runvex::manifest

TOLVAR_MODULE("tolvar.runvex.manifest.cradle") {
  namespace launcher = tolvar::runvex::manifest;
  m.attribute("SCRIPT_DEFAULTS", tolvar::Value(launcher::script_defaults()));
  m.function("main", &launcher::main);
  m.function("update_runtime_ixia", &launcher::update_runtime_ixia);
}
