/*
 * Builds one mapping from command-line texts, each of which may be a JSON object, its base64 form,
 * a URL, a file or a key=value pair. load_one() tries these forms in a fixed order and the first
 * that fits decides; load_dict_from_cli() merges the results from left to right. Texts and URLs
 * are masked before they go into most messages, as they may carry secrets.
 */
#include "tolvar/cli/utils.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tolvar/errors.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/secrets.hpp"
#include "tolvar/utils/dicts.hpp"
#include "tolvar/utils/fetch.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::cli {
namespace {

// 1 << 20 is 1048576 bytes, the most that fetch() asks for from a URL.
constexpr std::size_t kMaxBody = 1 << 20;
// What JSON allows around a value.
constexpr std::string_view kJsonBlanks = " \t\r\n";

// Returns nullopt instead of throwing, so that load_one() can go on to the next form. The check
// for '{' comes first and saves parsing texts that cannot be an object.
std::optional<Dict> json_object(std::string_view text) {
  if (!pytext::strip(text, kJsonBlanks).starts_with('{')) return std::nullopt;
  try {
    Value v = from_json(text);
    if (v.is_dict()) return std::move(v.as_dict());
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

// Strict base64 (standard or URL-safe alphabet, padded); nullopt when the
// text is not base64 at all.
std::optional<std::string> base64_decode(std::string_view text) {
  // Padded base64 comes in groups of four characters, so other lengths are ruled out at once.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // At most two '=' are taken as padding. A third one reaches digit() and makes the text invalid.
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int d = digit(text[i]);
    if (d < 0) return std::nullopt;
    // Each character adds six bits, and a byte is taken off the top once eight are there. "e30="
    // has the digits 30, 55 and 52: twelve bits give 123, '{', with four left over, then ten bits
    // give 125, '}'. Bits already used are cut off by the mask, and the last leftover ones are
    // dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

std::string fetch(const std::string& url) {
  return utils::fetch(url, {.shown_url = secrets::mask_url(url), .max_bytes = kMaxBody});
}

// The parameter is a value of its own, so its mapping can be moved out.
Dict require_mapping(Value v, const std::string& what) {
  if (!v.is_dict())
    throw ValueError(what + " holds " + v.type_name() + ", not a mapping");
  return std::move(v.as_dict());
}

Dict load_one(const std::string& text) {
  std::error_code ec;
  // The error_code form keeps a long JSON text, which is no valid path, from throwing here; it
  // simply counts as no file.
  const bool is_file = std::filesystem::is_regular_file(text, ec);
  if (auto d = json_object(text)) return std::move(*d);
  // Meant as JSON: say why it is not, rather than read it as key=value.
  if (pytext::strip(text, kJsonBlanks).starts_with('{') && !is_file)
    from_json(text, pytext::str_repr(secrets::mask_text(text)));
  // A key=value text such as "abc=" can also be valid base64, so the decoded bytes count only when
  // they are a JSON object; otherwise the later forms get their turn.
  if (auto decoded = base64_decode(text))
    if (auto d = json_object(*decoded)) return std::move(*d);
  if (text.starts_with("http://") || text.starts_with("https://")) {
    std::string body = fetch(text);
    if (auto d = json_object(body)) return std::move(*d);
    const std::string shown = secrets::mask_url(text);
    // A response that is not a JSON object is still read as YAML.
    return require_mapping(yaml::load(body, shown), "the response of " + shown);
  }
  if (is_file)
    return require_mapping(yaml::load_file(text),
                           "file " + pytext::str_repr(text));
  // Splits at the first '=' only: "a=b=c" sets a to "b=c". The value stays text, and dots in the
  // key have no meaning here.
  if (auto eq = text.find('='); eq != std::string::npos) {
    if (eq == 0)
      throw ValueError(pytext::str_repr(text) +
                       ": key=value with an empty key");
    Dict d;
    d.set(text.substr(0, eq), Value(text.substr(eq + 1)));
    return d;
  }
  throw ValueError(
      pytext::str_repr(secrets::mask_text(text)) +
      " is none of: a JSON object, base64 of a JSON object, an http(s) "
      "URL, an existing file, key=value");
}

}  // namespace

Dict load_dict_from_cli(const std::vector<std::string>& texts) {
  Dict out;
  // Later texts win over earlier ones, and no texts at all give an empty mapping.
  for (const auto& text : texts)
    utils::dicts::recursive_update(out, load_one(text));
  return out;
}

}  // namespace tolvar::cli
