#include "tolvar/log/utils.hpp"

#include <algorithm>
#include <vector>

namespace tolvar::log::utils {

namespace {
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(),
      [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
}  // namespace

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
    inner = std::max(inner, code_points(line) + 2);

  std::string rule = "+" + std::string(inner, '-') + "+";
  std::string out = rule;
  for (std::string_view line : lines) {
    std::size_t pad = inner - code_points(line);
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
