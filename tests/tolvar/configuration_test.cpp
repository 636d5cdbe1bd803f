/*
 * Checks how a list of YAML files becomes one tree addressed by dotted keys, and how overrides,
 * reloads and errors behave on it. Most tests write files into a temporary directory, build a
 * Configuration from their paths and query it with get, which is also where bad files are
 * reported, since construction stays outside the try blocks. The last two tests cover the default
 * file list and the configuration shared by the process. They change HOME and
 * TOLVAR_CONFIGURATION, which are process-wide, so guards restore them.
 */
#include "tolvar/configuration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "tolvar/errors.hpp"

namespace tolvar {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv runs.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty optional means the variable was not set at all, which differs from set to "", so it
    // is removed again rather than emptied.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  // A copy would run the restoring destructor a second time, possibly after the variable had been
  // changed again.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ConfigurationTest : public test_support::TempDirTest {};

// The file mixes nested mappings, a dotted key at the top level and a dotted key inside a mapping.
// They all land in one tree: smtp.host and the nested smtp.port both end up under email.smtp,
// which is why asking for that key returns a mapping of two entries.
TEST_F(ConfigurationTest, NestedAndFlatKeysMeanTheSame) {
  Configuration config(
      {write("a.yaml",
             "report:\n  xml: false\n"
             "email.subject: Results\n"
             "email:\n  smtp.host: mail.example\n  smtp:\n    port: 25\n"
             "ratio: 9.10\nenabled: yes\ncount: 0x1F\n")});
  struct Row {
    const char* key;
    Value expected;
  } rows[] = {
      {"report.xml", false},
      {"email.subject", "Results"},
      {"email.smtp.host", "mail.example"},
      {"email.smtp.port", 25},
      {"email.smtp", Value(Dict{{"host", "mail.example"}, {"port", 25}})},
      {"ratio", 9.1},
      {"enabled", true},
      {"count", 31},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    Value got = config.get(row.key);
    EXPECT_EQ(got, row.expected);
    // Comparing kinds as well keeps the test independent of how equality treats mixed types. For
    // example, 0x1F must come back as the same kind as 31, not as text.
    EXPECT_EQ(got.kind(), row.expected.kind());
  }
}

TEST_F(ConfigurationTest, AbsentKeysAnswerNullOrTheFallback) {
  Configuration config(
      {write("a.yaml", "report:\n  xml: false\nnothing: ~\n")});
  // These include a path that goes on below a scalar and keys with empty parts. Reading such a
  // malformed key counts as absent, whereas set refuses an empty key or empty part with a
  // ValueError.
  const char* absent[] = {"report.html", "missing", "report.xml.deeper", "",
                          "report..xml", ".report"};
  for (const char* key : absent) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(config.get(key).is_null());
    EXPECT_EQ(config.get(key, "dflt"), Value("dflt"));
  }
  // A key written as null is present: the fallback is for absent keys.
  EXPECT_TRUE(config.get("nothing", "dflt").is_null());
  // A false value is a value, not an absence.
  EXPECT_EQ(config.get("report.xml", true), Value(false));
}

// The flat report.xml in the second file changes one entry and leaves report.html from the first
// file alone. The missing file between them is skipped without disturbing the order, and the later
// null for keep hides the earlier 1, so the fallback 5 is not used.
TEST_F(ConfigurationTest, LaterFilesWinAndMappingsMerge) {
  fs::path first = write("first.yaml",
                         "report: {xml: true, html: true}\n"
                         "email: {subject: First, to: [a, b]}\nkeep: 1\n");
  fs::path second = write("second.yaml",
                          "report.xml: false\n"
                          "email: {subject: Second, to: [c]}\nkeep: ~\n");
  Configuration config({first, dir() / "missing.yaml", second});
  EXPECT_EQ(config.get("report.xml"), Value(false));
  EXPECT_EQ(config.get("report.html"), Value(true));
  EXPECT_EQ(config.get("email.subject"), Value("Second"));
  EXPECT_EQ(config.get("email.to"), Value::list({"c"}));  // lists replace
  EXPECT_TRUE(config.get("keep", 5).is_null());
}

TEST_F(ConfigurationTest, FilesAreReadOnceUntilReload) {
  fs::path file = write("a.yaml", "value: 1\n");
  Configuration config({file});
  // This get makes sure the file has been read before it is rewritten; without it the next check
  // would prove nothing about caching.
  EXPECT_EQ(config.get("value"), Value(1));
  write("a.yaml", "value: 2\n");
  EXPECT_EQ(config.get("value"), Value(1));
  config.reload();
  EXPECT_EQ(config.get("value"), Value(2));
}

TEST_F(ConfigurationTest, SetOverridesUntilReload) {
  fs::path file = write("a.yaml", "email: {subject: S, to: x}\n");
  struct Row {
    const char* name;
    // With false, the overrides are placed before any get, so loading the file must not overwrite
    // them.
    bool read_first;
  } rows[] = {{"before the first read", false}, {"after it", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configuration config({file});
    if (row.read_first) {
      EXPECT_EQ(config.get("email.to"), Value("x"));
    }
    config.set("email.subject", "Override");
    config.set("report.xml", false);
    // Setting a mapping replaces the whole entry instead of merging: the file's "to" and the
    // "Override" subject both vanish, and email.cc is then added to the new mapping.
    config.set("email", Dict{{"subject", "Whole"}});
    config.set("email.cc", "y");
    EXPECT_EQ(config.get("email"),
              Value(Dict{{"subject", "Whole"}, {"cc", "y"}}));
    EXPECT_EQ(config.get("report.xml"), Value(false));
    config.reload();
    EXPECT_EQ(config.get("email"), Value(Dict{{"subject", "S"}, {"to", "x"}}));
    // The report mapping came into being only through set on report.xml, so a reload must remove
    // the parent as well.
    EXPECT_TRUE(config.get("report").is_null());
  }
}

TEST_F(ConfigurationTest, BadKeysAndDocumentsAreErrorsNamingThem) {
  Configuration config(std::vector<fs::path>{});
  struct Row {
    const char* key;
    const char* message;
  } rows[] = {
      {"", "configuration key '' is empty"},
      {"a..b", "configuration key 'a..b' has an empty part"},
      {"a.", "configuration key 'a.' has an empty part"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    try {
      config.set(row.key, 1);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }

  struct FileRow {
    const char* name;
    const char* text;
    std::string message;
  } files[] = {
      {"list.yaml", "- a\n- b\n",
       "/list.yaml: the configuration must be a mapping, not list"},
      {"text.yaml", "just words\n",
       "/text.yaml: the configuration must be a mapping, not str"},
      {"key.yaml", "report..xml: 1\n",
       "/key.yaml: configuration key 'report..xml' has an empty part"},
  };
  for (const auto& row : files) {
    SCOPED_TRACE(row.name);
    // Construction is outside the try block, so the error has to come from the get below, even
    // though that asks for an unrelated key.
    Configuration bad({write(row.name, row.text)});
    try {
      bad.get("x");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), dir().string() + row.message);
    }
  }
}

TEST_F(ConfigurationTest, UnparsableFileIsAnErrorNamingFileAndLine) {
  fs::path file = write("broken.yaml", "report:\n  xml: [unclosed\nnext: 1\n");
  Configuration config({file});
  for (int attempt = 0; attempt < 2; ++attempt) {  // not cached as empty
    SCOPED_TRACE(attempt);
    try {
      config.get("report.xml");
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      // The wording is the YAML reader's ("file:line:column: problem");
      // what matters here is that the user learns which file and where.
      std::string what = e.what();
      std::string place = file.string() + ":3:";
      EXPECT_EQ(what.substr(0, place.size()), place) << what;
    }
  }
  // reload reads the files itself instead of leaving that to the next get, so a broken file makes
  // it throw at once.
  EXPECT_THROW(config.reload(), ValueError);
}

// A file with nothing but a comment counts as empty, unlike a list or a bare text, which is
// refused as not being a mapping.
TEST_F(ConfigurationTest, EmptyAndMissingFilesAreSkipped) {
  Configuration config({write("empty.yaml", ""), dir() / "no" / "such.yaml",
                        write("comment.yaml", "# nothing yet\n")});
  EXPECT_TRUE(config.get("report.xml").is_null());
}

TEST_F(ConfigurationTest, DefaultFilesAreSystemUserThenNamed) {
  // The home directory is never created here, yet its file is expected in the list, so the list
  // does not depend on the file existing.
  ScopedEnv home("HOME", (dir() / "home").string());
  {
    // An empty value adds no third path, just as if the variable were unset. The inner block ends
    // this guard before the next one for the same variable begins.
    ScopedEnv named("TOLVAR_CONFIGURATION", "");
    EXPECT_EQ(Configuration::default_files(),
              (std::vector<fs::path>{"/etc/tolvar/tolvar.yaml",
                                     dir() / "home/.tolvar/tolvar.yaml"}));
  }
  ScopedEnv named("TOLVAR_CONFIGURATION", (dir() / "job.yaml").string());
  EXPECT_EQ(Configuration::default_files(),
            (std::vector<fs::path>{"/etc/tolvar/tolvar.yaml",
                                   dir() / "home/.tolvar/tolvar.yaml",
                                   dir() / "job.yaml"}));
}

TEST_F(ConfigurationTest, ProcessConfigurationReadsTheDefaultFiles) {
  write("home/.tolvar/tolvar.yaml",
        "report: {xml: true, html: true}\nuser: here\n");
  ScopedEnv home("HOME", (dir() / "home").string());
  ScopedEnv named("TOLVAR_CONFIGURATION",
                  write("named.yaml", "report.xml: false\n").string());
  Configuration& config = configuration();
  // Both calls must return the same object, so whatever this test loads stays visible to later
  // users in the process.
  EXPECT_EQ(&config, &configuration());
  // The shared object may already have been loaded under another environment, so it has to read
  // the files again under this one.
  config.reload();
  EXPECT_EQ(config.get("report.xml"), Value(false));
  EXPECT_EQ(config.get("report.html"), Value(true));
  EXPECT_EQ(config.get("user"), Value("here"));
  // Leave no trace for other tests in this process.
  unsetenv("TOLVAR_CONFIGURATION");
  // With HOME at a directory without a configuration file, the reload drops this test's values
  // from the shared object. The guards then restore the variables but do not reload.
  setenv("HOME", (dir() / "nowhere").c_str(), 1);
  config.reload();
  EXPECT_TRUE(config.get("user").is_null());
}

}  // namespace
}  // namespace tolvar
