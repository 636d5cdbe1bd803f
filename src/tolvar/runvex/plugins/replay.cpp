/*
 * Adds extra fields to the test suite's report entry once the job is over. They come from the
 * environment: a request variable supplies an id and a backend name, and the variable meta holds a
 * key-value string from which selected keys are taken. Both sources fill one dictionary, sent in a
 * single client call. A meta string that fails to parse is logged and ends the hook before that
 * call.
 */
#include "tolvar/runvex/plugins/replay.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "tolvar/log/logging.hpp"
#include "tolvar/module.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/reporter/client.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/reporter/context.hpp"
#include "tolvar/runvex/utils.hpp"
#include "tolvar/utils/dicts.hpp"

namespace tolvar::runvex::plugins {

namespace {

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.replay");
  return instance;
}

// Searches from the start again after each removal, so a match formed by joining the two sides
// goes too: taking "ab" out of "aabb" leaves nothing. The part must not be empty, since an empty
// one is found forever.
std::string without(std::string text, std::string_view part) {
  for (std::size_t at; (at = text.find(part)) != std::string::npos;)
    text.erase(at, part.size());
  return text;
}

// The first request variable decides alone: an empty value sends neither
// field, and no later one is tried.
void add_request_id(Dict& extras) {
  std::optional<utils::EnvironmentVariable> variable =
      utils::find_request_variable();
  if (!variable || variable->value.empty()) return;
  extras.set("request_id", std::move(variable->value));
  // The backend is what remains of the variable's name once the mark is cut out; a name that is
  // nothing but the mark sends no backend.
  std::string backend =
      pytext::ascii_lower(without(variable->name, utils::kRequestIdMark));
  if (!backend.empty()) extras.set("backend", backend);
}

}  // namespace

void ReplayPlugin::post_job(Job&, PluginReporter& reporter) {
  Dict extras;
  add_request_id(extras);
  const char* meta = std::getenv("meta");
  if (meta != nullptr && *meta != '\0') {
    Dict parsed;
    try {
      parsed = tolvar::utils::dicts::load_dict_from_kv_string(meta);
    } catch (const std::exception&) {
      logger().traceback(std::string("Could not load meta from ") + meta);
      return;
    }
    // Left is the key looked up in meta, right the name it is sent under.
    const std::pair<const char*, const char*> fields[] = {
        {"ssr_sanity", "suite_id"},
        {"ssr_source_id", "source_id"},
        {"instance_url", "instance_url"}};
    for (const auto& [key, extra] : fields) {
      Value value = parsed.get(key);
      if (value.truthy()) extras.set(extra, std::move(value));
    }
  }
  reporter.client().add_testsuite_extra(extras);
}

}  // namespace tolvar::runvex::plugins

TOLVAR_MODULE("tolvar.runvex.plugins.replay") {
  m.add_class<tolvar::runvex::plugins::ReplayPlugin>("ReplayPlugin");
}
