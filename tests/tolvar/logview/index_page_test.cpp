// The viewer's index page, whole.

#include "tolvar/logview/index_page.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvar::logview {
namespace {

const char kHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
const char kRest[] =
    "<title>Logs of run &lt;1&gt; &amp; &#x27;co&#x27;</title>\n"
    "<style>body{font-family:sans-serif;margin:2em}li{margin:.25em 0}"
    ".none{color:#777}</style>\n"
    "</head>\n<body>\n<h1>Logs of run &lt;1&gt; &amp; &#x27;co&#x27;</h1>\n"
    "<h2>Job log</h2>\n"
    "<p class=\"none\">None yet.</p>\n"
    "<h2>Task logs</h2>\n"
    "<ul>\n"
    "<li><a href=\"TaskLog.Task-1\">TaskLog.Task-1</a></li>\n"
    "<li><a href=\"TaskLog.a%3Cb%3E%26c%20d%22%27\">TaskLog.a&lt;b&gt;&amp;c "
    "d&quot;&#x27;</a></li>\n"
    "</ul>\n"
    "<h2>Results</h2>\n"
    "<ul>\n"
    "<li><a href=\"report.json\">report.json</a></li>\n"
    "</ul>\n"
    "</body>\n</html>\n";

// Names are text in the page and percent-encoded in links, so no name can
// add markup or leave its link; an empty section says so.
TEST(IndexPage, RendersEachSectionWithNamesEscapedAndLinksEncoded) {
  Listing listing;
  listing.task_logs = {"TaskLog.Task-1", "TaskLog.a<b>&c d\"'"};
  listing.results = {"report.json"};
  const std::string title = "run <1> & 'co'";
  EXPECT_EQ(render_index(title, listing, false), std::string(kHead) + kRest);
  // A run still going on reloads itself; nothing else changes.
  EXPECT_EQ(render_index(title, listing, true),
            std::string(kHead) + "<meta http-equiv=\"refresh\" content=\"5\">\n" + kRest);
}

TEST(IndexPage, EscapingAndEncodingAreThoseOfTheWholeProgram) {
  EXPECT_EQ(html_escape("<a href=\"x\">Tom & 'Jerry'</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/a&gt;");
  EXPECT_EQ(url_encode("a b/c?d=e&f#g%-._~\xc3\xb6"),
            "a%20b%2Fc%3Fd%3De%26f%23g%25-._~%C3%B6");
}

}  // namespace
}  // namespace tolvar::logview
