#pragma once
// The testbed loader: a testbed from a YAML file, an http(s) URL, a mapping
// or a named loader source.
//
// A testbed content is a mapping:
//   testbed: {name: ..., alias: ..., credentials: ..., custom: ...}  (optional)
//   devices: {<name>: {alias, os, platform, type, groups, logical,
//                      connections, credentials, custom, ...}}
//   topology: ...                                               (kept as is)

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/topology/testbed.hpp"
#include "tolvar/value.hpp"

namespace tolvar::topology::loader {

/// Whether `text` names a URL: only the "http://" and "https://" schemes
/// count, so a local file whose name begins with "http" stays a file.
TOLVAR_API bool is_url(std::string_view text);

/// A URL (is_url) as given, anything else made an absolute path: the form
/// in which a location is handed to a child, which may change directory.
TOLVAR_API std::string absolute_location(std::string_view path_or_url);

/// The run's testbed as a child (a test script, a clean command) is told
/// of it: a path made absolute; for a URL, which may carry a password, the
/// run's copy of what it gave ("testbed.static.yaml" in `run_directory`),
/// or the URL masked when there is no copy. Empty for none.
TOLVAR_API std::string location_for_children(std::string_view testbed_file,
                                             std::string_view run_directory);

/// A URL (is_url) is fetched, anything else read as a file path.
TOLVAR_API TestbedPtr load(std::string_view path_or_url);

/// Reads a YAML file; the name defaults to the file's stem. Errors name
/// the file: OSError kinds for a file that cannot be read, ValueError
/// "path:line:column: problem" for bad YAML, ValueError for a bad shape.
TOLVAR_API TestbedPtr load_file(const std::filesystem::path& path);

/// Fetches a YAML text over http(s) with libcurl: TLS verified, 10 s to
/// connect, 30 s in all, at most 4 MiB; the name defaults to the stem of
/// the URL's last path component. Errors name the URL with any password
/// or secret-looking query value masked: ConnectionError when it cannot
/// be fetched, ValueError for a status other than 2xx, a body over the cap,
/// bad YAML or a bad shape.
TOLVAR_API TestbedPtr load_url(std::string_view url);

/// Reads a testbed content given as a mapping; errors name `source`.
TOLVAR_API TestbedPtr load_mapping(const Dict& config,
                                   std::string default_name = "testbed",
                                   std::string_view source = "<mapping>");

/// Python's loader.load(value): a text as load(), a mapping as
/// load_mapping(), a Testbed object as it is; anything else TypeError.
TOLVAR_API TestbedPtr load_value(const Value& value);

/// A named loader source: makes a testbed on demand.
using SourceFunction = std::function<TestbedPtr()>;

/// loader.load(source=name). Throws ValueError naming `name` and listing
/// the known sources when none has that name; the source's own errors
/// pass unchanged.
TOLVAR_API TestbedPtr load_source(std::string_view name);

/// Adds a source to the process-wide registry, which starts with "empty"
/// (an empty testbed named "empty"). Throws ValueError for an empty name
/// or a name already registered.
TOLVAR_API void register_source(std::string name, SourceFunction source);

/// The registered names, sorted.
TOLVAR_API std::vector<std::string> source_names();

}  // namespace tolvar::topology::loader
