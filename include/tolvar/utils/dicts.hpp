#pragma once

#include <string_view>

#include "tolvar/api.hpp"
#include "tolvar/value.hpp"

namespace tolvar::utils::dicts {

/// Merges `update` into `base`: nested mappings merge key by key, every
/// other value (lists included) replaces. Returns `base`.
TOLVAR_API Dict& recursive_update(Dict& base, const Dict& update);

/// "a=1,b.c=x" into {"a": "1", "b": {"c": "x"}}: pairs split on commas,
/// dotted keys nest, values stay text. A pair without "=" is a ValueError
/// naming it.
TOLVAR_API Dict load_dict_from_kv_string(std::string_view text);

}  // namespace tolvar::utils::dicts
