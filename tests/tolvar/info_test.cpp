#include "tolvar/info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace tolvar::info {
namespace {

TEST(Info, VersionIsTheProjectVersion) {
  EXPECT_TRUE(std::regex_match(version(), std::regex(R"(\d+\.\d+\.\d+)")))
      << version();
}

TEST(Info, PrefixHoldsTheLibDirectoryOfOurLibraries) {
  // The test runs against the build tree, which has the installed layout.
  std::filesystem::path build = std::filesystem::canonical(TOLVAR_BUILD_DIR);
  EXPECT_EQ(prefix(), build);
  EXPECT_TRUE(
      std::filesystem::exists(prefix() / "lib" / "libtolvar.so"));
}

}  // namespace
}  // namespace tolvar::info
