/*
 * Cuts text at newlines for tests that check logs and records; reading a file goes through the
 * same splitter.
 */
#include "support/lines.hpp"

#include "tolvar/os/fs.hpp"

namespace tolvar::test_support {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    // Stepping past the newline makes "a\n" one line, while "a\n\nb" gives "a", "" and "b".
    start = end + 1;
  }
  return out;
}

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  return lines_of(os::fs::read_text(path));
}

std::vector<std::string> lines_if_any(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return {};
  return file_lines(path);
}

}  // namespace tolvar::test_support
