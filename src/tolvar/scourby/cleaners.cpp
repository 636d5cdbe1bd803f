/*
 * Maps a cleaner class name to the factory that builds it, and supplies two built-in cleaners: one
 * that does nothing and one that runs a configured command. make() looks the name up and hands the
 * definition to the factory, whose command cleaner checks words, placeholders and timeout while it
 * is constructed, so a bad definition throws before that cleaner can run. clean() then handles one
 * device per call, tells through its Outcome whether it acted, and signals a failure by throwing.
 */
#include "tolvar/scourby/cleaners.hpp"

#include <map>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/scourby/command.hpp"
#include "tolvar/topology/testbed.hpp"

namespace tolvar::scourby::cleaners {
namespace {

using pytext::str_repr;

constexpr std::chrono::seconds kDefaultTimeout{300};

class NoopCleaner : public Cleaner {
 public:
  explicit NoopCleaner(std::string label) : label_(std::move(label)) {}
  Outcome clean(const CleanRequest& request) override {
    // The engine's "Nothing was done" line says it at INFO.
    request.logger.debug(label_ + " did nothing to device " +
                        request.device.name() + ": it is a noop cleaner.");
    return Outcome::nothing_done;
  }

 private:
  std::string label_;
};

constexpr std::string_view kImages = "{images}";

class CommandCleaner : public Cleaner {
 public:
  // label_ is declared before words_ and timeout_, so it is already set when their initialisers
  // put it into error messages. Members are initialised in declaration order, so keep label_
  // first.
  CommandCleaner(std::string label, const Dict& definition)
      : label_(std::move(label)),
        words_(detail::words_of(definition.get("command"),
                                label_ + ": 'command'")),
        timeout_(detail::timeout_of(definition.get("timeout"),
                                    label_ + ": 'timeout'", kDefaultTimeout)) {
    // A mistyped placeholder would reach the device as it stands.
    detail::check_placeholders(
        words_, {"alias", "device", "os", "platform", "taskid"}, kImages,
        label_ + ": 'command'");
  }

  Outcome clean(const CleanRequest& request) override {
    const topology::Device& device = request.device;
    std::vector<std::string> images;
    // Clean data without an 'images' list gives no images rather than an error, and a {images}
    // word then vanishes from the command. With the images a.bin and b.bin, the words [load,
    // {images}] become [load, a.bin, b.bin].
    if (const Value* listed = request.clean_data.find("images");
        listed && listed->is_list()) {
      for (const Value& image : listed->as_list())
        images.push_back(image.str());
    }
    auto text_of = [](const Value& v) { return v.is_null() ? "" : v.str(); };
    std::vector<std::string> argv =
        detail::expand(words_,
                       {{"device", device.name()},
                        {"alias", device.alias()},
                        {"os", text_of(device.os())},
                        {"platform", text_of(device.platform())},
                        {"taskid", request.taskid}},
                       kImages, images);
    // What the run's test scripts are told, so a command can read the
    // testbed or leave files with the run.
    auto set_or_unset = [](const std::string& text) {
      // An empty text becomes nullopt, which unsets the variable, so the command does not see a
      // value inherited from this process in its place.
      return text.empty() ? std::nullopt : std::optional<std::string>(text);
    };
    detail::run_command(
        argv, timeout_, request.logger,
        "the command of " + label_ + " on device " + device.name(),
        request.debug,
        {{"TOLVAR_TESTBED_FILE", set_or_unset(request.run.testbed_file)},
         {"TOLVAR_RUNINFO_DIR", set_or_unset(request.run.runinfo_dir)},
         {"TOLVAR_TASKID", set_or_unset(request.taskid)}});
    return Outcome::cleaned;
  }

 private:
  std::string label_;
  std::vector<std::string> words_;
  std::chrono::milliseconds timeout_;
};

// The map is a function-local static, so both built-ins are in it at first use, even when
// register_cleaner() is called while globals are still being initialised. std::less<> lets find()
// take a string_view without building a string.
std::map<std::string, Factory, std::less<>>& registry() {
  static std::map<std::string, Factory, std::less<>> classes = {
      {"noop",
       [](const std::string& label, const Dict&) -> std::unique_ptr<Cleaner> {
         return std::make_unique<NoopCleaner>(label);
       }},
      {"command",
       [](const std::string& label,
          const Dict& definition) -> std::unique_ptr<Cleaner> {
         return std::make_unique<CommandCleaner>(label, definition);
       }},
  };
  return classes;
}

}  // namespace

Cleaner::~Cleaner() = default;

void register_cleaner(std::string class_name, Factory factory) {
  if (class_name.empty()) throw ValueError("a cleaner class needs a name");
  if (!factory) {
    throw ValueError("cleaner class " + str_repr(class_name) +
                     " needs a factory");
  }
  // emplace() leaves an existing entry alone, so registering a name twice throws and the first
  // factory stays in force, the built-in names included.
  if (!registry().emplace(class_name, std::move(factory)).second) {
    throw ValueError("cleaner class " + str_repr(class_name) +
                     " is already registered");
  }
}

bool is_registered(std::string_view class_name) {
  return registry().find(class_name) != registry().end();
}

std::vector<std::string> registered_names() {
  std::vector<std::string> names;
  // The map's order makes the names come out sorted, which keeps error messages stable.
  for (const auto& [name, factory] : registry()) names.push_back(name);
  return names;
}

std::unique_ptr<Cleaner> make(std::string_view class_name,
                              const std::string& label,
                              const Dict& definition) {
  auto found = registry().find(class_name);
  if (found == registry().end()) {
    throw ValueError(label + ": unknown cleaner class " + str_repr(class_name) +
                     " (known: " + pytext::join(registered_names(), ", ") +
                     ")");
  }
  return found->second(label, definition);
}

}  // namespace tolvar::scourby::cleaners
