/*
 * Checks the quoting that turns text into pieces of a shell command, first against exact expected
 * strings and then through a real bash. The table tests fix the spelling of fully quoted words, of
 * double-quoted values in which variable references still expand, and of paths that keep a leading
 * "~/". The round-trip tests let bash print the quoted text back and look for a file named pwned,
 * which appears if a command hidden in the text was run. A change to the quoting rules has to
 * satisfy both: the tables show what changed, bash shows whether it still holds.
 */
#include "tolvar/manifest/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::manifest {
namespace {

using testing::ManifestTest;

// In the string tables `expected` is the quoted text; in the expansion table at the end it is what
// bash prints.
struct QuoteRow {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ShellQuote, LeavesPlainWordsAloneAndQuotesTheRest) {
  // Empty text needs '' or the word would vanish from the command line. Nothing can be escaped
  // inside single quotes, so "it's" closes the quotes, adds the quote mark within double quotes,
  // and opens them again.
  const QuoteRow rows[] = {
      {"plain", "demo.py", "demo.py"},
      {"all plain characters", "a-Z_0@%+=:,./", "a-Z_0@%+=:,./"},
      {"empty", "", "''"},
      {"blank", "a b", "'a b'"},
      {"single quote", "it's", "'it'\"'\"'s'"},
      {"substitution", "$(touch x)", "'$(touch x)'"},
      {"variable", "$HOME", "'$HOME'"},
      {"tilde", "~/x", "'~/x'"},
      {"separator", "a;b", "'a;b'"},
      {"line break", "a\nb", "'a\nb'"},
      {"non-ASCII", "gr\xc3\xbc\xc3\x9f", "'gr\xc3\xbc\xc3\x9f'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shell_quote(row.input), row.expected);
  }
}

TEST(ShellQuote, DoubleQuoteKeepsOnlyVariableReferencesExpanding) {
  // $NAME, ${NAME} and the operators -, :-, + and :+ stay live if their word is plain text and
  // simple references. Otherwise only the leading '$' is escaped and the rest is still treated by
  // the same rules: in ${X:-${Y:-z}} the outer one becomes text while the inner one still expands.
  const QuoteRow rows[] = {
      {"plain", "/opt/tcl", "\"/opt/tcl\""},
      {"empty", "", "\"\""},
      {"variable", "$PATH:/opt/bin", "\"$PATH:/opt/bin\""},
      {"braced variable", "${HOME}x", "\"${HOME}x\""},
      {"substitution", "$(touch x)", "\"\\$(touch x)\""},
      {"arithmetic", "$((1+2))", "\"\\$((1+2))\""},
      {"backticks", "`id`", "\"\\`id\\`\""},
      {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"prompt expansion", "${X@P}", "\"\\${X@P}\""},
      {"default value", "${X:-$(id)}", "\"\\${X:-\\$(id)}\""},
      {"empty default", "/opt/lib:${LD_LIBRARY_PATH:-}",
       "\"/opt/lib:${LD_LIBRARY_PATH:-}\""},
      {"default of references", "${X-$A/${B}}", "\"${X-$A/${B}}\""},
      {"alternative with quotes and backslashes", "${X:+a \"b\" \\c}",
       "\"${X:+a \\\"b\\\" \\\\c}\""},
      {"alternative", "${X+set}", "\"${X+set}\""},
      {"backticks in the word", "${X:-`id`}", "\"\\${X:-\\`id\\`}\""},
      {"single quote in the word", "${X:-it's}", "\"\\${X:-it's}\""},
      {"lone dollar in the word", "${X:-5$}", "\"\\${X:-5\\$}\""},
      {"nested operator", "${X:-${Y:-z}}", "\"\\${X:-${Y:-z}}\""},
      {"assignment", "${X:=y}", "\"\\${X:=y}\""},
      {"substring", "${X:0:2}", "\"\\${X:0:2}\""},
      {"no closing brace", "${X:-abc", "\"\\${X:-abc\""},
      {"indirection", "${!X}", "\"\\${!X}\""},
      {"positional", "$1 $@ $$", "\"\\$1 \\$@ \\$\\$\""},
      {"lone dollar", "5$", "\"5\\$\""},
      {"line break", "a\nb", "\"a\nb\""},
      {"single quote", "it's", "\"it's\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shell_double_quote(row.input), row.expected);
  }
}

TEST(ShellQuote, PathsKeepTheHomeDirectoryAndVariables) {
  // Bash expands "~/" only outside quotes, so it stays in front and just the rest is quoted.
  // "~bob" goes inside the quotes and is therefore not expanded.
  const QuoteRow rows[] = {
      {"plain", "/opt/env.sh", "/opt/env.sh"},
      {"home", "~/env.sh", "~/env.sh"},
      {"home with a blank", "~/my env.sh", "~/\"my env.sh\""},
      {"variable", "$HOME/env.sh", "\"$HOME/env.sh\""},
      {"separator", "/opt/a;touch x", "\"/opt/a;touch x\""},
      {"someone's home", "~bob/env.sh", "\"~bob/env.sh\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shell_path(row.input), row.expected);
  }
}

TEST(ShellQuote, ShellNames) {
  // Names are ASCII letters, digits and '_', with no digit first; an accented letter is refused.
  const std::pair<const char*, bool> rows[] = {
      {"PATH", true},  {"_x9", true},       {"a", true},    {"", false},
      {"9a", false},   {"A-B", false},      {"A B", false}, {"A=B", false},
      {"$(x)", false}, {"\xc3\xa9", false},
  };
  for (const auto& [name, expected] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_shell_name(name), expected);
  }
}

TEST(ShellQuote, RefusesNul) {
  // The length is given because a string made from the literal alone would end at the NUL and hold
  // just "a".
  const std::string text("a\0b", 3);
  // The three functions share one signature, which is what lets them stand in a single list.
  for (auto quote : {&shell_quote, &shell_double_quote, &shell_path}) {
    try {
      quote(text);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "shell text cannot hold a NUL character: 'a\\x00b'");
    }
  }
}

// The quoted forms read back through a real bash as the original text,
// and nothing in them runs.
class ShellRoundTrip : public ManifestTest {};

// The entries with touch would create pwned if bash ran them. The others would change by file
// name, home directory or word splitting if left unquoted.
const std::vector<std::string> kHostile = {
    "$(touch pwned)",
    "`touch pwned`",
    "a; touch pwned",
    "a && touch pwned",
    "a | touch pwned",
    "a\ntouch pwned",
    "'$(touch pwned)'",
    "\"; touch pwned; \"",
    "\\\"$(touch pwned)",
    "${X:-$(touch pwned)}",
    "${X:+`touch pwned`}",
    "${X+'}'$(touch pwned)'}",
    "${X:=$(touch pwned)}",
    "${X@P}",
    "$((x[$(touch pwned)]))",
    "> pwned",
    "*",
    "~",
    "",
    " lead and trail ",
    "tab\there",
    "gr\xc3\xbc\xc3\x9f",
};

TEST_F(ShellRoundTrip, SingleQuotedWordsReadBackUnchanged) {
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    // printf %s adds no line break, so the output can be compared byte for byte. Running in dir()
    // puts a pwned file where the check below looks.
    os::RunResult result = os::run(
        {"bash", "-c", "printf %s " + shell_quote(text)}, {.cwd = dir()});
    EXPECT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out, text);
  }
  EXPECT_FALSE(exists("pwned"));
}

TEST_F(ShellRoundTrip, DoubleQuotedValuesExpandOnlyVariables) {
  // X holds a command substitution as text, which ${X@P} would run.
  const std::string prelude = "X='$(touch pwned)'; BASE=/opt; ";
  for (const std::string& text : kHostile) {
    SCOPED_TRACE(text);
    os::RunResult result = os::run(
        {"bash", "-c", prelude + "printf %s " + shell_double_quote(text)},
        {.cwd = dir()});
    EXPECT_EQ(result.status.code, 0) << result.err;
    // No text in the list has a reference of the kind that stays live, so here too the output must
    // equal the input.
    EXPECT_EQ(result.out, text);
  }
  EXPECT_FALSE(exists("pwned"));

  // With a colon an empty variable counts as unset, without it only a truly unset one does:
  // ${EMPTY:-$BASE/x} gives /opt/x, but ${EMPTY-$BASE} gives nothing. In the last row bash inserts
  // the value of X as text and does not scan it again for commands.
  const QuoteRow expansions[] = {
      {"references", "$BASE/lib:${BASE}/bin", "/opt/lib:/opt/bin"},
      {"empty default", "/opt/lib:${UNSET:-}", "/opt/lib:"},
      {"default of an empty one", "${EMPTY:-$BASE/x}", "/opt/x"},
      {"empty one without colon", "[${EMPTY-$BASE}]", "[]"},
      {"default of an unset one", "${UNSET-${BASE}}", "/opt"},
      {"alternative", "${BASE:+a \"b\" \\c ~ {}", "a \"b\" \\c ~ {"},
      {"alternative of an empty one", "[${EMPTY:+x}|${EMPTY+y}]", "[|y]"},
      {"set, so its value, never run", "${X:-$BASE}", "$(touch pwned)"},
  };
  for (const auto& row : expansions) {
    SCOPED_TRACE(row.name);
    // UNSET is explicitly unset because bash might inherit a variable of that name from the
    // environment.
    os::RunResult result =
        os::run({"bash", "-c",
                 prelude + "EMPTY=; unset UNSET; printf %s " +
                     shell_double_quote(row.input)},
                {.cwd = dir()});
    EXPECT_EQ(result.status.code, 0) << result.err;
    EXPECT_EQ(result.out, row.expected);
  }
  EXPECT_FALSE(exists("pwned"));
}

}  // namespace
}  // namespace tolvar::manifest
