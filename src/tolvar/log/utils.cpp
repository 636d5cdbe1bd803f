#include "tolvar/log/utils.hpp"

#include <algorithm>
#include <vector>

#include "tolvar/pytext/utf8.hpp"

namespace tolvar::log::utils {

std::string banner(std::string_view text, std::size_t width) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(
        text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t inner = width >= 2 ? width - 2 : 0;
  for (std::string_view line : lines)
    inner = std::max(inner, pytext::utf8_length(line) + 2);

  std::string rule = "+" + std::string(inner, '-') + "+";
  std::string out = rule;
  for (std::string_view line : lines) {
    std::size_t pad = inner - pytext::utf8_length(line);
    std::size_t left = pad / 2;
    out += "\n|";
    out.append(left, ' ');
    out += line;
    out.append(pad - left, ' ');
    out += "|";
  }
  out += "\n" + rule;
  return out;
}

}  // namespace tolvar::log::utils
