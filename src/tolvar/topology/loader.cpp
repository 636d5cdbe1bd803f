/*
 * Builds a Testbed from a file, an http(s) URL, a mapping or a named source function. load_value
 * and load only choose the route; load_file, load_url and load_mapping bring the content to the
 * Testbed constructor, which checks its shape. Named sources live in one registry for the whole
 * process, guarded by its mutex. For a URL, the full text is used for the download and the masked
 * form for messages and the Testbed's source.
 */
#include "tolvar/topology/loader.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/secrets.hpp"
#include "tolvar/utils/fetch.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::topology::loader {
namespace {

constexpr std::size_t kMaxTestbedBytes = 4u << 20;


using pytext::str_repr;

struct Registry {
  std::mutex mutex;
  std::map<std::string, SourceFunction> sources;
};

Registry& registry() {
  // A static is initialized once even with concurrent first callers, so "empty" is present before
  // another source can be registered.
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: sources may outlive statics
    reg->sources.emplace("empty", [] {
      return std::make_shared<Testbed>(Value(Dict()), "loader source 'empty'",
                                       "empty");
    });
    return reg;
  }();
  return *r;
}

// The URL's last path component without query, fragment or extension:
// "https://h/x/lab.yaml?rev=2" gives "lab".
std::string url_stem(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "testbed";
  std::string stem = os::path::stem(rest.substr(slash));
  return stem.empty() ? "testbed" : stem;
}

}  // namespace

// The test is case-sensitive, and load takes text that fails it as a file path.
bool is_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

std::string absolute_location(std::string_view path_or_url) {
  // Empty text stays empty, so it can still be told apart from a real location.
  if (path_or_url.empty() || is_url(path_or_url)) return std::string(path_or_url);
  return os::path::abspath(path_or_url);
}

// Prefers something on disk: the absolute path of a file, or for a URL the copy in the run
// directory when there is one. Failing that, the URL is returned in its masked form.
std::string location_for_children(std::string_view testbed_file,
                                  std::string_view run_directory) {
  if (!is_url(testbed_file)) return absolute_location(testbed_file);
  const std::string copy = os::path::join(run_directory, "testbed.static.yaml");
  if (!run_directory.empty() && os::fs::isfile(copy)) return absolute_location(copy);
  return secrets::mask_url(testbed_file);
}

TestbedPtr load(std::string_view path_or_url) {
  if (is_url(path_or_url)) return load_url(path_or_url);
  return load_file(std::filesystem::path(path_or_url));
}

// "/x/lab.yaml" gets the default name "lab", which stands unless the testbed section gives a name.
TestbedPtr load_file(const std::filesystem::path& path) {
  Value content = yaml::load_file(path);
  return std::make_shared<Testbed>(std::move(content), path.string(),
                                   os::path::stem(path.string()));
}

TestbedPtr load_url(std::string_view url) {
  std::string text(url);
  if (!is_url(text))
    throw ValueError("testbed URL " + str_repr(secrets::mask_url(text)) +
                     " is not an http:// or https:// URL");
  const std::string shown = secrets::mask_url(text);
  std::string body = utils::fetch(
      text, {.what = "testbed", .shown_url = shown, .max_bytes = kMaxTestbedBytes});
  Value content = yaml::load(body, shown);
  return std::make_shared<Testbed>(std::move(content), shown, url_stem(text));
}

TestbedPtr load_mapping(const Dict& config, std::string default_name,
                        std::string_view source) {
  return std::make_shared<Testbed>(Value(config), source,
                                   std::move(default_name));
}

// An existing Testbed is returned itself, not copied, so the caller shares it with its other
// holders. Null, numbers and objects of another type end in the TypeError.
TestbedPtr load_value(const Value& value) {
  if (value.is_text()) return load(value.as_text());
  if (value.is_dict()) return load_mapping(value.as_dict());
  if (value.is_object())
    if (auto tb = std::dynamic_pointer_cast<Testbed>(value.as_object()))
      return tb;
  throw TypeError("a testbed is loaded from a path, a URL or a mapping, not " +
                  value.type_name());
}

TestbedPtr load_source(std::string_view name) {
  SourceFunction source;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sources.find(std::string(name));
    if (it == r.sources.end()) {
      std::string known;
      for (const auto& [n, _] : r.sources)
        known += (known.empty() ? "" : ", ") + str_repr(n);
      throw ValueError("unknown testbed loader source " + str_repr(name) +
                       "; known sources: " + known);
    }
    // The copy stays usable even if the map changes once the lock is released.
    source = it->second;
  }
  // Called outside the lock: a source may load another one.
  return source();
}

void register_source(std::string name, SourceFunction source) {
  if (name.empty()) throw ValueError("a testbed loader source needs a name");
  if (!source)
    throw ValueError("testbed loader source " + str_repr(name) +
                     " has no function");
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Checked before emplace, which may move from name even when it inserts nothing; the message
  // still needs the name.
  if (r.sources.contains(name))
    throw ValueError("testbed loader source " + str_repr(name) +
                     " is already registered");
  r.sources.emplace(std::move(name), std::move(source));
}

// The names come out sorted, as the map is ordered, and are copied under the lock.
std::vector<std::string> source_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& [n, _] : r.sources) out.push_back(n);
  return out;
}

}  // namespace tolvar::topology::loader
