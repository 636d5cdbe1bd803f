#include "tolvar/secrets.hpp"

#include <algorithm>
#include <cctype>

namespace tolvar::secrets {

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"password", "passwd", "secret", "token", "apikey",
                                "api_key", "api-key", "credential", "private_key",
                                "private-key"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> mask_argv(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  bool mask_next = false;
  for (const std::string& word : argv) {
    if (mask_next) {
      out.emplace_back(kMask);
      mask_next = false;
      continue;
    }
    if (word.size() > 1 && word[0] == '-') {
      auto eq = word.find('=');
      std::string_view name = std::string_view(word).substr(0, eq);
      if (is_secret_name(name)) {
        if (eq == std::string::npos) {
          mask_next = true;
          out.push_back(word);
        } else {
          out.push_back(word.substr(0, eq + 1) + std::string(kMask));
        }
        continue;
      }
    }
    out.push_back(word);
  }
  return out;
}

Value mask_value(const Value& value) {
  if (value.is_list()) {
    List out;
    for (const Value& v : value.as_list()) out.push_back(mask_value(v));
    return out;
  }
  if (!value.is_dict()) return value;
  Dict out;
  const Dict& d = value.as_dict();
  for (std::size_t i = 0; i < d.size(); ++i) {
    const Value& k = d.key_at(i);
    if (k.is_text() && is_secret_name(k.as_text()) && !d.value_at(i).is_null())
      out.set(k, std::string(kMask));
    else
      out.set(k, mask_value(d.value_at(i)));
  }
  return out;
}

std::string mask_env_entry(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos || !is_secret_name(entry.substr(0, eq)))
    return std::string(entry);
  return std::string(entry.substr(0, eq + 1)) + std::string(kMask);
}

}  // namespace tolvar::secrets
