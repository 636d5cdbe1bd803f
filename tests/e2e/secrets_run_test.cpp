// Secrets handed to a run of the tolvar program (meta values, passwords in
// URLs, the SMTP password, a password in a clean command) reach none of
// what the run leaves or shows: the run directory, the archive, the mail,
// the console and the environment of a test script.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/program.hpp"
#include "support/smtp_sink.hpp"
#include "tolvar/os/fs.hpp"
#include "tolvar/os/process.hpp"

namespace fs = std::filesystem;

namespace {

// Every secret is its own word, so a find names the one that leaked.
const std::vector<std::string> kSecrets = {
    "meta-pw-1a", "meta-key-2b", "meta-token-3c", "meta-url-4d",
    "testbed-pw-5e", "clean-pw-6f", "clean-cmd-7g", "smtp-pw-8h"};

std::vector<std::pair<std::string, std::string>> archive_members(const fs::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    std::string data;
    char buf[65536];
    for (zip_int64_t n; f && (n = zip_fread(f, buf, sizeof buf)) > 0;)
      data.append(buf, static_cast<std::size_t>(n));
    if (f) zip_fclose(f);
    out.emplace_back(name, data);
  }
  zip_discard(z);
  return out;
}

class Secrets : public tolvar::test_support::ProgramTest {
 protected:
  // Each place a run leaves or shows, by a name for the failure message.
  // The run's private copies of its inputs ("testbed.*", 0600) hold what
  // the inputs hold: the clean command's password is the clean file's.
  void expect_no_secret(const std::string& where, const std::string& text) const {
    bool is_input_copy = fs::path(where).filename().string().rfind("testbed.", 0) == 0;
    for (const std::string& secret : kSecrets) {
      if (is_input_copy && secret == "clean-cmd-7g") continue;
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in " << where;
    }
  }
};

TEST_F(Secrets, NoneReachesTheRunDirectoryArchiveMailConsoleOrAScriptsEnvironment) {
  using tolvar::os::fs::write_text;
  fs::path served = dir() / "served";
  fs::create_directories(served);
  write_text(served / "tb.yaml",
             "testbed:\n  name: lab\ndevices:\n  R1:\n    os: linux\n    type: router\n");
  write_text(served / "clean.yaml",
             "cleaners:\n  reset:\n    class: command\n    devices: [R1]\n"
             // The clean command shows its environment too, in the run.
             "    command: [sh, -c, 'env > \"$TOLVAR_RUNINFO_DIR/clean-env-$1.txt\"',\n"
             "              \"--password=clean-cmd-7g\", \"{device}\"]\n"
             "devices:\n  R1:\n    images: [/images/r1.bin]\n");
  write_text(served / "meta.json", "{\"build\": \"nightly\"}");
  tolvar::test_support::HttpServer http(served);
  ASSERT_TRUE(http.listening());
  tolvar::test_support::SmtpSink sink(dir() / "sink", "mailer", "smtp-pw-8h");
  write_text(dir() / "tolvar.yaml",
             "email:\n  smtp:\n    host: 127.0.0.1\n    port: " + std::to_string(sink.port()) +
                 "\n    username: mailer\n    timeout: 20\n");

  // The script shows its whole environment, in its log and in a file.
  write_text(dir() / "env.sh",
             "#!/bin/sh\nenv\nenv > \"$TOLVAR_RUNINFO_DIR/script-env.txt\"\n"
             "echo 1..1\necho 'ok 1 - environment'\n",
             0755);
  write_text(dir() / "job.py",
             "from tolvar.runvex import run\n"
             "def main(runtime):\n"
             "    run('" + (dir() / "env.sh").string() + "', taskid='env')\n");

  std::vector<std::string> words = {
      "run", "job", (dir() / "job.py").string(),
      "--keepsake-dir", run_dir().string(),
      "--archive-dir", (dir() / "archive").string(),
      "--mail-html",
      "--meta", "password=meta-pw-1a",
      "--meta", "api_key=meta-key-2b",
      "--meta", "{\"token\": \"meta-token-3c\", \"rev\": 7}",
      "--meta", http.url("meta.json", "reader:meta-url-4d"),
      "--testbed-file", http.url("tb.yaml", "admin:testbed-pw-5e"),
      "--clean-file", http.url("clean.yaml", "cleaner:clean-pw-6f"),
      "--invoke-clean"};
  tolvar::os::RunOptions options;
  options.env_update["TOLVAR_CONFIGURATION"] = (dir() / "tolvar.yaml").string();
  options.env_update["TOLVAR_SMTP_PASSWORD"] = "smtp-pw-8h";
  auto result = tolvar(words, options);
  ASSERT_EQ(result.status.code, 0) << result.out << result.err;

  expect_no_secret("the console", result.out + result.err);

  // The run did what the secrets were for: the testbed and the clean file
  // were fetched, the device cleaned, the meta read, the mail sent
  // (authenticated with the password the run held back from its children).
  fs::path run = run_dir();
  tolvar::Value report = ProgramTest::report();
  const tolvar::Dict& meta = report.as_dict().at("meta").as_dict();
  EXPECT_EQ(meta.at("build"), tolvar::Value("nightly"));
  EXPECT_EQ(meta.at("rev"), tolvar::Value(7));
  EXPECT_EQ(meta.at("password"), tolvar::Value("********"));
  EXPECT_NE(report.as_dict().at("cli").as_text().find("admin:********@127.0.0.1"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(run / "testbed.static.yaml"));
  std::string script_env = tolvar::os::fs::read_text(run / "script-env.txt");
  EXPECT_NE(script_env.find("TOLVAR_TESTBED_FILE=" + (run / "testbed.static.yaml").string()),
            std::string::npos)
      << script_env;
  EXPECT_EQ(script_env.find("TOLVAR_SMTP_PASSWORD"), std::string::npos) << script_env;
  std::string clean_env = tolvar::os::fs::read_text(run / "clean-env-R1.txt");
  EXPECT_NE(clean_env.find("TOLVAR_TESTBED_FILE=" + (run / "testbed.static.yaml").string()),
            std::string::npos)
      << clean_env;

  std::vector<tolvar::Value> mails = sink.messages();
  ASSERT_EQ(mails.size(), 1u) << result.out;
  EXPECT_TRUE(mails[0].as_dict().at("authenticated").as_bool());
  std::vector<tolvar::Value> leaves = tolvar::test_support::leaves(mails[0].as_dict().at("tree"));
  ASSERT_EQ(leaves.size(), 2u);  // text and HTML
  for (const tolvar::Value& leaf : leaves)
    expect_no_secret("the mail's " + leaf.as_dict().at("content_type").as_text(),
                     leaf.as_dict().at("text").as_text());
  expect_no_secret("the raw mail", mails[0].as_dict().at("raw").as_text());

  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(run)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    if (entry.path().filename().string().rfind("testbed.", 0) == 0) {
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
    expect_no_secret(entry.path().string(), tolvar::os::fs::read_bytes(entry.path()));
  }
  EXPECT_GE(files, 8u);

  fs::path archive = report.as_dict().at("archivefile").as_text();
  auto members = archive_members(archive);
  EXPECT_EQ(members.size(), files);
  for (const auto& [name, data] : members) expect_no_secret((archive / name).string(), data);
}

TEST_F(Secrets, AMetaUrlThatCannotBeFetchedIsNamedWithoutItsPassword) {
  tolvar::test_support::HttpServer http(dir());  // serves no meta.json
  ASSERT_TRUE(http.listening());
  tolvar::os::fs::write_text(dir() / "job.py", "def main(runtime):\n    pass\n");
  const std::string url = http.url("meta.json", "reader:meta-url-4d");
  auto result = tolvar({"run", "job", (dir() / "job.py").string(), "--no-mail", "--no-archive",
                        "--keepsake-dir", run_dir().string(), "--meta", url});
  EXPECT_NE(result.status.code, 0);
  const std::string shown = http.url("meta.json", "reader:********");
  EXPECT_NE((result.out + result.err).find("fetching " + shown), std::string::npos)
      << result.out << result.err;
  expect_no_secret("the console", result.out + result.err);
  for (const auto& entry : fs::recursive_directory_iterator(run_dir()))
    if (entry.is_regular_file())
      expect_no_secret(entry.path().string(), tolvar::os::fs::read_bytes(entry.path()));
}

}  // namespace
