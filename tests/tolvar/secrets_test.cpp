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

// A whole URL masks as mask_url masks it; a text, each URL in it.
TEST(Secrets, MaskTextHidesUrlPasswordsTokensQueryValuesAndAssignments) {
  struct Row {
    const char* text;
    const char* masked;
  };
  const Row rows[] = {
      {"https://h/tb.yaml", "https://h/tb.yaml"},
      {"https://bob:pw@h:8080/tb.yaml", "https://bob:********@h:8080/tb.yaml"},
      {"https://TOKEN@h/tb.yaml", "https://********@h/tb.yaml"},
      {"http://h/tb.yaml?rev=2&token=abc&x=1#top",
       "http://h/tb.yaml?rev=2&token=********&x=1#top"},
      {"http://h/tb?Api_Key=k", "http://h/tb?Api_Key=********"},
      {"http://h/a@b/tb.yaml", "http://h/a@b/tb.yaml"},
      {"plain text", "plain text"},
      {"password=hunter2", "password=********"},
      {"--password=hunter2", "--password=********"},
      {"api_key=Y", "api_key=********"},
      {"device=R1", "device=R1"},
      {"fetching http://u:PW@h/x: refused", "fetching http://u:********@h/x: refused"},
      {"'https://a:1@h/' and \"ftp://b:2@g/\"",
       "'https://a:********@h/' and \"ftp://b:********@g/\""},
      {"not a url: ://x@y", "not a url: ://x@y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(mask_text(row.text), row.masked);
    if (std::string_view(row.text).starts_with("http")) {
      EXPECT_EQ(mask_url(row.text), row.masked);
    }
  }
}

TEST(Secrets, MaskArgvMasksMetaValuesAndUrlsInEveryForm) {
  std::vector<std::string> argv = {
      "tolvar", "run", "job", "j.py", "--meta", "password=X", "--meta=api_key=Y",
      "--meta", "{\"token\": \"Z\", \"rev\": 2}", "--meta", "rev=3",
      "--testbed-file", "http://admin:PW@host/tb.yaml"};
  std::vector<std::string> want = {
      "tolvar", "run", "job", "j.py", "--meta", "password=********",
      "--meta=api_key=********", "--meta", "{\"token\":\"********\",\"rev\":2}",
      "--meta", "rev=3", "--testbed-file", "http://admin:********@host/tb.yaml"};
  EXPECT_EQ(mask_argv(argv), want);
}

TEST(Secrets, MaskValueReachesListsNestedMappingsAndTexts) {
  struct Row {
    const char* name;
    Value value;
    const char* masked;
  };
  const Row rows[] = {
      {"list of mappings", Value(Dict{{"devices", List{Value(Dict{{"password", "x"}})}}}),
       "{'devices': [{'password': '********'}]}"},
      {"mapping in a mapping in a list",
       Value(List{Value(Dict{{"a", Value(Dict{{"Secret", "y"}, {"ok", 1}})}})}),
       "[{'a': {'Secret': '********', 'ok': 1}}]"},
      {"null stays null", Value(Dict{{"token", Value()}}), "{'token': None}"},
      {"texts", Value(List{"password=X", "https://u:p@h/", "R1"}),
       "['password=********', 'https://u:********@h/', 'R1']"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mask_value(row.value).repr(), row.masked);
  }
}

}  // namespace
}  // namespace tolvar::secrets
