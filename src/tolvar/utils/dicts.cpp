/*
 * Merges one Dict into another level by level, and builds a nested Dict from comma-separated
 * key=value text whose dotted keys spell the path to each value.
 */
#include "tolvar/utils/dicts.hpp"

#include "tolvar/errors.hpp"

namespace tolvar::utils::dicts {

Dict& recursive_update(Dict& base, const Dict& update) {
  for (std::size_t i = 0; i < update.size(); ++i) {
    const Value& key = update.key_at(i);
    const Value& value = update.value_at(i);
    const Value* existing = base.find(key);
    if (existing && existing->is_dict() && value.is_dict()) {
      // existing is const, so the merge runs on a copy that set then puts back. {a: {x: 1}}
      // updated with {a: {y: 2}} gives {a: {x: 1, y: 2}}.
      Dict merged = existing->as_dict();
      recursive_update(merged, value.as_dict());
      base.set(key, std::move(merged));
    } else {
      base.set(key, value);
    }
  }
  return base;
}

Dict load_dict_from_kv_string(std::string_view text) {
  Dict out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view pair = text.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0)
      throw ValueError("'" + std::string(pair) + "' is not a key=value pair");
    std::string_view key = pair.substr(0, eq);
    Dict* level = &out;
    std::size_t dot;
    while ((dot = key.find('.')) != std::string_view::npos) {
      std::string part(key.substr(0, dot));
      Value* next = level->find(part);
      // A plain value already on the path gives way to an empty Dict, so "a=1,a.b=2" ends as {a:
      // {b: "2"}}.
      if (!next || !next->is_dict()) {
        level->set(part, Dict());
        next = level->find(part);
      }
      level = &next->as_dict();
      key = key.substr(dot + 1);
    }
    // Only the first "=" splits, so "a=b=c" stores the text "b=c" under a.
    level->set(std::string(key), std::string(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace tolvar::utils::dicts
