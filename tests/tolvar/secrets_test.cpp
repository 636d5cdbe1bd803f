#include "tolvar/secrets.hpp"

#include <gtest/gtest.h>

namespace tolvar::secrets {
namespace {

TEST(Secrets, MasksSecretOptionValuesInBothForms) {
  std::vector<std::string> argv = {"tolvar", "run", "job", "j.py", "--liveview-callback-token",
                                   "abc", "--smtp-password=hunter2", "-testbed_file", "tb.yaml",
                                   "--token"};
  std::vector<std::string> want = {"tolvar", "run", "job", "j.py", "--liveview-callback-token",
                                   "********", "--smtp-password=********", "-testbed_file",
                                   "tb.yaml", "--token"};
  EXPECT_EQ(mask_argv(argv), want);
}

TEST(Secrets, MasksNestedValuesAndEnvironmentEntries) {
  Value v(Dict{{"user", "bob"}, {"password", "x"}, {"inner", Value(Dict{{"api_key", 1}})}});
  EXPECT_EQ(mask_value(v).repr(),
            "{'user': 'bob', 'password': '********', 'inner': {'api_key': '********'}}");
  EXPECT_EQ(mask_env_entry("GITHUB_TOKEN=abc"), "GITHUB_TOKEN=********");
  EXPECT_EQ(mask_env_entry("HOME=/root"), "HOME=/root");
  EXPECT_FALSE(is_secret_name("testbed_file"));
  EXPECT_TRUE(is_secret_name("SMTP_PASSWORD"));
}

}  // namespace
}  // namespace tolvar::secrets
