/*
 * Replaces secrets with kMask in texts, argument lists, environment entries and nested values. A
 * secret is recognized by the name beside it, through is_secret_name, or by its place in the user
 * part of a URL. masked_text and mask_value call each other, as a text may hold a JSON object
 * whose values are texts again. The functions return new values and leave their input alone.
 */
#include "tolvar/secrets.hpp"

#include <algorithm>

#include "tolvar/pytext/str.hpp"

namespace tolvar::secrets {

namespace {

bool is_scheme_char(char c) {
  return pytext::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Where a URL inside free text ends: at blanks and at the quotes and
// brackets that commonly enclose one.
bool ends_url(char c) {
  return pytext::is_ascii_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

// "name=value" (dashes before the name allowed) with a secret-looking
// name: the value masked; otherwise nullopt.
std::optional<std::string> masked_assignment(std::string_view text) {
  // The split is at the first '=', so "--token=a=b" becomes "--token=" and the mask, and nothing
  // after a second '=' survives.
  auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = text.substr(0, eq);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  // A blank, quote or bracket in the name means prose or JSON rather than an assignment, and the
  // text is left to the checks that follow in masked_text.
  if (name.empty() || name.find_first_of(" \t\n{}[]\"'") != std::string_view::npos ||
      !is_secret_name(name))
    return std::nullopt;
  return std::string(text.substr(0, eq + 1)) + std::string(kMask);
}

// A word that is a JSON object (a "--meta" value), with its secrets masked.
std::optional<std::string> masked_json_object(std::string_view word) {
  if (word.empty() || word.front() != '{') return std::nullopt;
  try {
    Value parsed = from_json(word);
    if (!parsed.is_dict()) return std::nullopt;
    Value masked = mask_value(parsed);
    // When no value changed, the text is left to the caller as written, since to_json_compact
    // could change its spacing.
    if (masked == parsed) return std::nullopt;
    return to_json_compact(masked);
  } catch (const std::exception&) {
    // Text that does not parse is no error here; masked_text goes on to look for URLs in it.
    return std::nullopt;
  }
}

}  // namespace

// Matches part of a name in any ASCII case, so "DB_PASSWORD" counts, and so does "tokenizer".
bool is_secret_name(std::string_view name) {
  const std::string lower = pytext::ascii_lower(std::string(name));
  for (std::string_view word : {"password", "passwd", "secret", "token", "apikey",
                                "api_key", "api-key", "credential", "private_key",
                                "private-key"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string mask_url(std::string_view url) {
  std::string out(url);
  auto scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = out.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = out.size();
  // The last '@' before the path ends the user part, so a password that itself holds '@' is
  // covered whole.
  std::size_t at = out.rfind('@', authority_end);
  if (at != std::string::npos && at >= authority) {
    std::size_t colon = out.find(':', authority);
    // A user name alone is often a token ("https://TOKEN@host/").
    std::size_t from = (colon != std::string::npos && colon < at) ? colon + 1 : authority;
    out.replace(from, at - from, kMask);
  }
  // Searched only now, since the replacement above may have shifted the positions after it.
  std::size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::size_t end = out.find('#', query);
  if (end == std::string::npos) end = out.size();
  std::string masked;
  std::size_t pos = query + 1;
  while (pos <= end) {
    // amp is capped at end, so a '&' in the fragment does not separate parameters. After the last
    // parameter pos is end + 1, which stops the loop.
    std::size_t amp = std::min(out.find('&', pos), end);
    std::string_view param(out.data() + pos, amp - pos);
    auto eq = param.find('=');
    if (eq != std::string_view::npos && is_secret_name(param.substr(0, eq)))
      masked += std::string(param.substr(0, eq + 1)) + std::string(kMask);
    else
      masked += param;
    if (amp < end) masked += '&';
    pos = amp + 1;
  }
  return out.substr(0, query + 1) + masked + out.substr(end);
}

namespace {

// mask_text's text, or nullopt when nothing in `text` is masked: most texts
// of a report hold no secret, and they are neither copied nor compared.
std::optional<std::string> masked_text(std::string_view text) {
  if (auto assignment = masked_assignment(text)) return assignment;
  if (auto json = masked_json_object(text)) return json;
  if (text.find("://") == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t done = 0;
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    // The URL is widened from its "://": back over scheme characters, but not into text already
    // copied, and forward to the first character that ends a URL.
    std::size_t begin = mark;
    while (begin > done && is_scheme_char(text[begin - 1])) --begin;
    if (begin == mark) continue;  // no scheme before it
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out.append(text.substr(done, begin - done));
    out += mask_url(text.substr(begin, end - begin));
    done = end;
    // The loop header adds 3, so the next search starts right at the end of this URL.
    mark = end - 3;
  }
  out.append(text.substr(done));
  if (out == text) return std::nullopt;
  return out;
}

}  // namespace

std::string mask_text(std::string_view text) {
  return masked_text(text).value_or(std::string(text));
}

// Order matters, since a secret option without '=' hides the word after it, whatever that word
// looks like: {"--password", "x", "run"} keeps the first and the last word.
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
    auto eq = word.find('=');
    if (word.size() > 1 && word[0] == '-' && !is_secret_name(word.substr(0, eq)) &&
        eq != std::string::npos) {
      // "--meta=password=x": the option's value is a word of its own.
      out.push_back(word.substr(0, eq + 1) + mask_text(word.substr(eq + 1)));
      continue;
    }
    if (word.size() > 1 && word[0] == '-' && eq == std::string::npos &&
        is_secret_name(word)) {
      mask_next = true;
      out.push_back(word);
      continue;
    }
    out.push_back(mask_text(word));
  }
  return out;
}

// Walks lists and mappings to the bottom. Under a secret key the value is replaced whole, even a
// list or a number, but null stays null, so an unset secret still shows as unset. Keys themselves
// are not masked.
Value mask_value(const Value& value) {
  if (value.is_text()) {
    std::optional<std::string> masked = masked_text(value.as_text());
    return masked ? Value(std::move(*masked)) : value;
  }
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
    return mask_text(entry);
  return std::string(entry.substr(0, eq + 1)) + std::string(kMask);
}

}  // namespace tolvar::secrets
