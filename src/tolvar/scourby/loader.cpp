/*
 * Reads clean files, merges them into one mapping, checks its shape and fills in the images chosen
 * on the command line. load() runs read(), check() and apply_images() in that order; the last step
 * relies on check() having made 'devices' a mapping. Image choices are first collected per device
 * and category, and then the strongest category that has any images supplies the device's whole
 * list. load_mapping() applies the same check to content already in memory and adds no images.
 */
#include "tolvar/scourby/loader.hpp"

#include <array>
#include <map>
#include <memory>

#include "tolvar/errors.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/scourby/cleaners.hpp"
#include "tolvar/secrets.hpp"
#include "tolvar/topology/loader.hpp"
#include "tolvar/topology/testbed.hpp"
#include "tolvar/utils/dicts.hpp"
#include "tolvar/utils/fetch.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::scourby {
namespace {

using pytext::str_repr;

// 4 << 20 is 4194304 bytes, the size limit passed to fetch() for a clean file given as a URL.
constexpr std::size_t kMaxCleanFileBytes = 4u << 20;
constexpr std::string_view kKnownKeys[] = {"bringup", "clean_devices",
                                           "cleaners", "devices"};

// Image categories, strongest first: a device's own images win over its
// groups', those over its platform's, those over its OS's.
enum Category { kDevice, kGroup, kPlatform, kOs, kCategoryCount };
struct CategoryInfo {
  std::string_view key;     // in --clean-image-json
  std::string_view option;  // in messages
};
constexpr CategoryInfo kCategoryInfo[kCategoryCount] = {
    {"device", "--clean-device-image"},
    {"group", "--clean-group-image"},
    {"platform", "--clean-platform-image"},
    {"os", "--clean-os-image"},
};

// Sets source to the text that messages may show: for a URL this is its masked form, while the
// fetch itself uses the entry as given.
std::string read_entry(const std::string& entry, std::string& source) {
  if (topology::loader::is_url(entry)) {
    source = secrets::mask_url(entry);
    return tolvar::utils::fetch(entry, {.what = "clean file",
                                        .shown_url = source,
                                        .max_bytes = kMaxCleanFileBytes});
  }
  source = entry;
  return os::fs::read_input(entry);
}

// True only for a non-empty list made up of texts; a number fails here, though words_of() would
// take it.
bool is_word_list(const Value& value) {
  if (!value.is_list() || value.as_list().empty()) return false;
  for (const Value& word : value.as_list())
    if (!word.is_text()) return false;
  return true;
}

using topology::testbed_of;

// Which devices an image assignment names.
std::vector<std::string> matching_devices(const topology::Testbed* tb,
                                          Category category,
                                          const std::string& name) {
  const std::string option(kCategoryInfo[category].option);
  if (category == kDevice) {
    // Without a testbed there is nothing to compare with, so the name is taken as it stands. With
    // one, an alias is translated to the device's name, so that images given under either spelling
    // land in the same entry.
    if (!tb) return {name};
    if (tb->device(name)) return {name};
    for (const topology::DevicePtr& device : tb->devices())
      if (device->alias() == name) return {device->name()};
    throw ValueError(option + ": device " + str_repr(name) +
                     " is not in the testbed " + str_repr(tb->name()));
  }
  const std::string key(kCategoryInfo[category].key);
  // Groups, platforms and OS names can be resolved only through the devices that carry them, so
  // these categories cannot work without a testbed.
  if (!tb) {
    throw ValueError(option + ": images by " + key +
                     " need a testbed, and none is loaded");
  }
  std::vector<std::string> names;
  for (const topology::DevicePtr& device : tb->devices()) {
    bool match = false;
    if (category == kOs) {
      // Comparison is on the exact text, case included, and a device whose OS is null never
      // matches.
      match = !device->os().is_null() && device->os().str() == name;
    } else if (category == kPlatform) {
      match = !device->platform().is_null() && device->platform().str() == name;
    } else {
      for (const std::string& group : device->groups())
        match = match || group == name;
    }
    if (match) names.push_back(device->name());
  }
  // A name that matches no device is an error, so a mistyped group or platform does not pass as a
  // choice without effect.
  if (names.empty()) {
    throw ValueError(option + ": no device of the testbed " +
                     str_repr(tb->name()) + " has " + key + " " +
                     str_repr(name));
  }
  return names;
}

using Images =
    std::map<std::string, std::array<std::vector<std::string>, kCategoryCount>>;

void assign(Images& images, const topology::Testbed* tb, Category category,
            const std::string& name, const std::string& image) {
  // Images are appended, so repeating a name within one category builds a list in the order given.
  for (const std::string& device : matching_devices(tb, category, name))
    images[device][category].push_back(image);
}

void assign_words(Images& images, const topology::Testbed* tb,
                  Category category, const std::vector<std::string>& words,
                  std::string_view separator) {
  for (const std::string& word : words) {
    // The split is at the first separator, so the image may contain it again: with ":" the word
    // "R1:/a:b.bin" gives the name "R1" and the image "/a:b.bin".
    std::size_t at = word.find(separator);
    // Both sides must be non-empty. ":x.bin" is refused because the separator is at 0, and "R1:"
    // because 2 + 1 reaches its length of 3.
    if (at == std::string::npos || at == 0 ||
        at + separator.size() >= word.size()) {
      throw ValueError(std::string(kCategoryInfo[category].option) + ": " +
                       str_repr(word) + " is not name" +
                       std::string(separator) + "image");
    }
    assign(images, tb, category, word.substr(0, at),
           word.substr(at + separator.size()));
  }
}

void assign_json(Images& images, const topology::Testbed* tb, const Dict& set) {
  // Only the four category keys are looked up, and each may be absent. A single text counts as one
  // image, a list as several in its order.
  for (int c = 0; c < kCategoryCount; ++c) {
    const Value* names = set.find(kCategoryInfo[c].key);
    if (!names) continue;
    const Dict& by_name = names->as_dict();
    for (std::size_t i = 0; i < by_name.size(); ++i) {
      const std::string name = by_name.key_at(i).str();
      const Value& value = by_name.value_at(i);
      if (value.is_text()) {
        assign(images, tb, Category(c), name, value.as_text());
      } else if (is_word_list(value)) {
        for (const Value& image : value.as_list())
          assign(images, tb, Category(c), name, image.as_text());
      } else {
        throw ValueError("--clean-image-json: the images of " +
                         std::string(kCategoryInfo[c].key) + " " +
                         str_repr(name) + " must be a path or a list of paths");
      }
    }
  }
}

void apply_images(Dict& content, const Value& testbed,
                  const utils::ImageSets& sets, std::string_view separator) {
  if (sets.empty()) return;
  // An empty separator would be found at position 0 of every word, and each word would be refused
  // with a misleading message, so it is named as the cause up front.
  if (separator.empty())
    throw ValueError("--clean-separator must not be empty");
  std::shared_ptr<topology::Testbed> tb = testbed_of(testbed);
  Images images;
  assign_words(images, tb.get(), kDevice, sets.by_device, separator);
  assign_words(images, tb.get(), kGroup, sets.by_group, separator);
  assign_words(images, tb.get(), kPlatform, sets.by_platform, separator);
  assign_words(images, tb.get(), kOs, sets.by_os, separator);
  // JSON sets come after the option words, so within one category their images follow those from
  // the options.
  for (const Dict& set : sets.json) assign_json(images, tb.get(), set);
  Dict& devices = content.at("devices").as_dict();
  for (const auto& [device, by_category] : images) {
    // Categories are walked strongest first and the break stops at the first with images; lists of
    // different categories are not merged. If R1 has a.bin by device and b.bin by OS, it gets
    // [a.bin] alone.
    for (const std::vector<std::string>& chosen : by_category) {
      if (chosen.empty()) continue;
      List list(chosen.begin(), chosen.end());
      Value& entry = devices[device];
      if (!entry.is_dict()) entry = Dict();
      // The chosen list replaces any 'images' the clean file gave this device; its other clean
      // data stays.
      entry.as_dict().set("images", Value(std::move(list)));
      break;
    }
  }
}

std::string source_of(const std::vector<std::string>& sources) {
  if (sources.empty()) return "<no clean file>";
  return pytext::join(sources, ", ");
}

}  // namespace

ScourbyFileLoader::ScourbyFileLoader(Value testbed, bool invoke_clean)
    : testbed_(std::move(testbed)), invoke_clean_(invoke_clean) {}

// Files are merged into one mapping in the order given. An empty file parses to null and is
// skipped, and with no files at all the result is an empty mapping.
Dict ScourbyFileLoader::read(const std::vector<std::string>& clean_files) {
  Dict content;
  for (const std::string& entry : clean_files) {
    std::string source;
    std::string text = read_entry(entry, source);
    Value parsed = yaml::load(text, source);
    if (parsed.is_null()) continue;
    if (!parsed.is_dict()) {
      throw ValueError(source + ": a clean file holds a mapping, not a " +
                       parsed.type_name());
    }
    tolvar::utils::dicts::recursive_update(content, parsed.as_dict());
  }
  return content;
}

Dict ScourbyFileLoader::load(const std::vector<std::string>& clean_files,
                             const utils::ImageSets& image_sets,
                             std::string_view clean_separator) const {
  std::vector<std::string> sources;
  for (const std::string& entry : clean_files) {
    sources.push_back(topology::loader::is_url(entry)
                          ? secrets::mask_url(entry)
                          : entry);
  }
  // Checking happens after the merge, when a key can no longer be traced to one file, so the
  // message names all the files, with URLs masked.
  Dict content = check(read(clean_files), source_of(sources));
  apply_images(content, testbed_, image_sets, clean_separator);
  return content;
}

Dict ScourbyFileLoader::load_mapping(const Dict& content,
                                     std::string_view source) const {
  return check(content, std::string(source));
}

// Works on its own copy and returns it with the gaps filled: afterwards 'cleaners' and 'devices'
// exist and are mappings, and each device's data is a mapping too. The values of 'bringup' and
// 'clean_devices' are left as they are.
Dict ScourbyFileLoader::check(Dict content, const std::string& source) const {
  for (const Value& key : content.keys()) {
    bool known = false;
    for (std::string_view name : kKnownKeys)
      known = known || (key.is_text() && key.as_text() == name);
    if (!known) {
      throw ValueError(source + ": unknown key " + key.repr() +
                       " (known: bringup, clean_devices, cleaners, devices)");
    }
  }

  // This local hides nothing in the calls to cleaners::make() below: a name before :: is looked up
  // only among namespaces, types and templates.
  Value& cleaners = content["cleaners"];
  if (cleaners.is_null()) cleaners = Dict();
  if (!cleaners.is_dict())
    throw ValueError(source +
                     ": 'cleaners' must map cleaner names to definitions");
  for (std::size_t i = 0; i < cleaners.as_dict().size(); ++i) {
    const std::string name = str_repr(cleaners.as_dict().key_at(i).str());
    const Value& definition = cleaners.as_dict().value_at(i);
    if (!definition.is_dict())
      throw ValueError(source + ": cleaner " + name + " must be a mapping");
    const Value kind = definition.as_dict().get("class");
    if (!kind.is_text()) {
      throw ValueError(source + ": cleaner " + name +
                       " needs a 'class' naming a cleaner");
    }
    // Class names are compared with the registry only when cleaning will be invoked, so a cleaner
    // class of one's own must be registered before then. Otherwise 'class' just has to be a text.
    if (invoke_clean_ && !cleaners::is_registered(kind.as_text())) {
      throw ValueError(
          source + ": cleaner " + name + ": unknown cleaner class " +
          str_repr(kind.as_text()) +
          " (known: " + pytext::join(cleaners::registered_names(), ", ") + ")");
    }
    // Built once here, so a definition its class cannot use is named with
    // the clean file before anything is cleaned.
    if (invoke_clean_)
      cleaners::make(kind.as_text(), source + ": cleaner " + name,
                     definition.as_dict());
    if (!is_word_list(definition.as_dict().get("devices"))) {
      throw ValueError(source + ": cleaner " + name +
                       ": 'devices' must be a non-empty list of device names");
    }
  }

  Value& devices = content["devices"];
  if (devices.is_null()) devices = Dict();
  if (!devices.is_dict())
    throw ValueError(source +
                     ": 'devices' must map device names to clean data");
  // A device listed with nothing after its name parses to null and becomes an empty mapping; this
  // pass comes first so that the type check below accepts it.
  for (Value& data : devices.as_dict().values()) {
    if (data.is_null()) data = Dict();
  }
  for (std::size_t i = 0; i < devices.as_dict().size(); ++i) {
    const std::string name = str_repr(devices.as_dict().key_at(i).str());
    const Value& data = devices.as_dict().value_at(i);
    if (!data.is_dict())
      throw ValueError(source + ": device " + name + " must be a mapping");
    const Value* images = data.as_dict().find("images");
    // Null and an empty list both pass and mean no images; a non-empty list must hold texts only.
    if (images && !images->is_null() &&
        !(images->is_list() &&
          (images->as_list().empty() || is_word_list(*images)))) {
      throw ValueError(source + ": device " + name +
                       ": 'images' must be a list of paths");
    }
  }
  return content;
}

}  // namespace tolvar::scourby
