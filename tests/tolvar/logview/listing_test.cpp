// Which names of a run the viewer serves, as what, and in which order.

#include "tolvar/logview/listing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvar::logview {
namespace {

TEST(Listing, ClassifyServesLogsResultsPagesAndDrawingsOnly) {
  using K = FileKind;
  struct Row {
    std::string name;
    std::optional<FileKind> kind;
  };
  // A prefix needs something after it and a suffix something before it, so "TaskLog." and ".pdf"
  // are not served. Where two rules meet, the outcome is fixed here: "TaskLog.demo.html" is a
  // page, but "JobLog.demo.html" stays a job log, and a YAML ending beats either prefix. Case
  // counts, and the ending must be the last one, which excludes "Report.json" and
  // "report.json.bak".
  const Row rows[] = {
      {"JobLog.demo", K::job_log},
      {"JobLog.", std::nullopt},
      {"TaskLog.Task-1", K::task_log},
      {"TaskLog.a<b>&c d", K::task_log},
      {"TaskLog.", std::nullopt},
      {"TaskLog.demo.html", K::page},
      {"JobLog.demo.html", K::job_log},
      {"report.json", K::result},
      {"results_summary.xml", K::result},
      {"report.xml", K::result},
      {"rerun.results", K::result},
      {"ledgex.xml", K::result},
      {"report.html", K::page},
      {"topology.pdf", K::drawing},
      {".pdf", std::nullopt},
      // Credentials may be in any YAML file, whatever its name says.
      {"TaskLog.lab.yaml", std::nullopt},
      {"JobLog.x.yml", std::nullopt},
      {"testbed.static.yaml", std::nullopt},
      {"lab.clean.yaml", std::nullopt},
      {"notes.txt", std::nullopt},
      {"report.json.bak", std::nullopt},
      {"Report.json", std::nullopt},
      {"sub/JobLog.nested", std::nullopt},
      {"JobLog.a\\b", std::nullopt},
      {"JobLog.a\nb", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both sides are optionals: a name that is not served must give nullopt, which equals only
    // another nullopt.
    EXPECT_EQ(classify(row.name), row.kind);
  }
}

TEST(Listing, ContentTypeIsTextUnlessAPageOrADrawing) {
  struct Row {
    FileKind kind;
    const char* type;
  };
  // Results are plain text even when they are JSON or XML.
  const Row rows[] = {
      {FileKind::job_log, "text/plain; charset=utf-8"},
      {FileKind::task_log, "text/plain; charset=utf-8"},
      {FileKind::result, "text/plain; charset=utf-8"},
      {FileKind::page, "text/html; charset=utf-8"},
      {FileKind::drawing, "application/pdf"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    EXPECT_EQ(content_type(row.kind), row.type);
  }
}

TEST(Listing, APlainNameIsOneFileNameWithoutControlCharacters) {
  struct Row {
    std::string name;
    bool plain;
  };
  // Only "." and ".." are special among names made of dots, so "..." is plain. Bytes from 0x80 up,
  // as in the UTF-8 "J\xc3\xb6rg", must pass, although they are negative where char is signed;
  // 0x7f is a control character and must not. The explicit length 3 keeps the zero byte: without
  // it the string would be just "a", which is plain.
  const Row rows[] = {
      {"JobLog.demo", true},
      {"...", true},
      {".hidden", true},
      {"a b", true},
      {"J\xc3\xb6rg", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_plain_name(row.name), row.plain);
  }
}

TEST(Listing, NaturalOrderComparesDigitRunsByValue) {
  struct Row {
    const char* a;
    const char* b;
    bool less;
  };
  // In "a1c" against "a01b" both runs are worth 1, so the shorter run decides before "c" and "b"
  // are looked at. A name that is the start of another comes first. A name is not less than
  // itself, which std::sort requires of its comparison.
  const Row rows[] = {
      {"TaskLog.Task-2", "TaskLog.Task-10", true},
      {"TaskLog.Task-10", "TaskLog.Task-2", false},
      {"TaskLog.Task-2", "TaskLog.Task-2", false},
      {"a", "ab", true},
      {"ab", "a", false},
      {"a9", "a10", true},
      {"a9b", "a9c", true},
      // Equal values: the shorter run first, whatever follows.
      {"a10", "a010", true},
      {"a010", "a10", false},
      {"a1c", "a01b", true},
      {"a01b", "a1c", false},
      {"t0", "t", false},
      {"t", "t0", true},
      // Runs longer than any integer type.
      {"t99999999999999999999999", "t100000000000000000000000", true},
      {"t100000000000000000000000", "t99999999999999999999999", false},
      // Other characters by their byte.
      {"B", "a", true},
      {"a", "B", false},
      {"a-1", "a.1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " < " + row.b);
    EXPECT_EQ(natural_less(row.a, row.b), row.less);
  }
}

// The input is mixed on purpose, so neither the grouping nor the order can come from it. Four
// names vanish: a YAML file, a text file, ".." and a path with a slash.
TEST(Listing, MakeListingSortsEachSectionAndDropsWhatIsNotServed) {
  const Listing listing = make_listing({
      "TaskLog.Task-10", "report.json", "JobLog.demo", "testbed.static.yaml",
      "TaskLog.Task-2", "topology.pdf", "TaskLog.demo.html", "notes.txt",
      "TaskLog.Task-1", "rerun.results", "..", "a/TaskLog.x", "JobLog.b",
  });
  EXPECT_EQ(listing.job_logs, (std::vector<std::string>{"JobLog.b", "JobLog.demo"}));
  EXPECT_EQ(listing.task_logs, (std::vector<std::string>{"TaskLog.Task-1", "TaskLog.Task-2",
                                                         "TaskLog.Task-10"}));
  // Pages and drawings share this section with the results, even a page named like a task log. The
  // order is by byte: "T" comes before "r", and "report" before "rerun" because "p" comes before
  // "r".
  EXPECT_EQ(listing.results, (std::vector<std::string>{"TaskLog.demo.html", "report.json",
                                                       "rerun.results", "topology.pdf"}));
  // No names at all is valid input and gives three empty sections.
  const Listing none = make_listing({});
  EXPECT_TRUE(none.job_logs.empty() && none.task_logs.empty() && none.results.empty());
}

}  // namespace
}  // namespace tolvar::logview
