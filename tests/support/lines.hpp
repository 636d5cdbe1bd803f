#pragma once
// Texts and files read line by line.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::test_support {

/// The lines of `text` without their line ends; a last line without one
/// (a torn record) is kept as it stands.
std::vector<std::string> lines_of(std::string_view text);

/// The lines of the text file at `path`; throws as os::fs::read_text when
/// it cannot be read or is not UTF-8.
std::vector<std::string> file_lines(const std::filesystem::path& path);

/// The same, or none when the file does not exist (yet).
std::vector<std::string> lines_if_any(const std::filesystem::path& path);

}  // namespace tolvar::test_support
