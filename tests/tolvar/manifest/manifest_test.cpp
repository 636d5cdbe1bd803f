// The manifest launcher's helpers and "tolvar run manifest" itself:
// argument names and values, the words a job gets, profile selection and
// the command, run in this process against manifests in a per-test
// directory.

#include "tolvar/manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/manifest/support.hpp"
#include "tolvar/yaml.hpp"

namespace tolvar::manifest {
namespace {

using test_support::expect_error;
using testing::ManifestTest;
using testing::recording_command;

// Mappings are written as YAML, which is how manifests give them.
Value yaml(std::string_view text) { return yaml::load(text); }
// Returns the Dict by value, so the result does not depend on the temporary Value it is taken
// from.
Dict mapping(std::string_view text) { return yaml(text).as_dict(); }

// The key has no leading dashes and uses '-' for '_', while case is kept. This common form lets a
// manifest's suite_name and a command line's --suite-name meet as one option.
TEST(ArgumentKey, OneFormWhicheverWayANameIsWritten) {
  const std::pair<const char*, const char*> rows[] = {
      {"suite-name", "suite-name"},
      {"suite_name", "suite-name"},
      {"-suite_name", "suite-name"},
      {"--suite-name", "suite-name"},
      {"t", "t"},
      {"-t", "t"},
      {"Mail2", "Mail2"},
  };
  for (const auto& [name, key] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(argument_key(Value(name)), key);
  }
}

TEST(ArgumentKey, RefusesWhatIsNoOptionName) {
  const char* rules =
      " is not an option name (letters, digits, '-' and '_', starting with a "
      "letter or digit)";
  // "--" leaves nothing once its dashes are removed, and "---x" has one dash too many. '_' is fine
  // inside a name but not first, so "_x" is refused.
  for (const char* name : {"", "--", "---x", "a b", "x;touch y", "_x", "a=b"}) {
    SCOPED_TRACE(name);
    // The message shows the name as it was given, in its repr form, so blanks and an empty name
    // stay visible.
    expect_error([&] { argument_key(Value(name)); }, "ValueError",
                             "argument name " + Value(name).repr() + rules);
  }
  // A number is refused, not turned into the text "3"; its repr has no quotes, which tells it
  // apart from the text.
  expect_error([] { argument_key(Value(3)); }, "ValueError",
                           "argument name 3 is not text");
}

TEST(NormalizeArguments, MappingsListsAndNothing) {
  // `expected` is what ends up as options, and `words` is what is passed on as bare words.
  struct Row {
    const char* name;
    const char* arguments;
    const char* expected;  // YAML of the argument mapping
    std::vector<std::string> words;
  };
  // A list is split in two: its mappings merge into one, and its plain items become words, with 7
  // turning into the text "7". In the list row the later a: 3 replaces a: 1 but keeps its first
  // place, which gives {a: 3, b: 2}. Two spellings of one name share a key, so the later value
  // wins there too.
  const Row rows[] = {
      {"null", "~", "{}", {}},
      {"empty mapping", "{}", "{}", {}},
      {"mapping keeps order and values",
       "{testbed_file: tb.yaml, --no-mail: true, loglevel: 10, meta: [a, b], "
       "x: ~}",
       "{testbed-file: tb.yaml, no-mail: true, loglevel: 10, meta: [a, b], "
       "x: ~}",
       {}},
      {"list of mappings and words",
       "[{a: 1}, --verbose, 7, {b: 2, a: 3}, 'x y']",
       "{a: 3, b: 2}",
       {"--verbose", "7", "x y"}},
      {"same option twice in two spellings",
       "{suite_name: a, suite-name: b}",
       "{suite-name: b}",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NormalizedArguments got = normalize_arguments(yaml(row.arguments));
    // Comparing the repr checks the kinds of the values as well: the number 10 must not have
    // become text.
    EXPECT_EQ(Value(got.arguments).repr(), yaml(row.expected).repr());
    EXPECT_EQ(got.extra_words, row.words);
  }
}

TEST(NormalizeArguments, RefusesWrongKinds) {
  // An option's value may be a scalar or a flat list. Null is accepted as an option's value, as in
  // "x: ~" above, but not as an item of the arguments list, where it would have to be a word.
  const std::pair<const char*, const char*> rows[] = {
      {"text", "arguments must be a mapping or a list, not str"},
      {"{a: {b: 1}}", "argument 'a': a dict is no argument value"},
      {"{a: [[1]]}", "argument 'a': a list inside a list is no argument value"},
      {"{a: [{b: 1}]}", "argument 'a': a dict is no argument value"},
      {"[[a]]",
       "arguments list: a list is neither a mapping of options nor a "
       "word"},
      {"[~]",
       "arguments list: a NoneType is neither a mapping of options nor "
       "a word"},
  };
  for (const auto& [arguments, message] : rows) {
    SCOPED_TRACE(arguments);
    expect_error([&] { normalize_arguments(yaml(arguments)); }, "TypeError",
                            message);
  }
  // A bad name is a ValueError, unlike the wrong kinds above, which are TypeErrors.
  expect_error(
      [] { normalize_arguments(yaml("{'a;b': 1}")); }, "ValueError",
      "argument name 'a;b' is not an option name (letters, digits, '-' and "
      "'_', starting with a letter or digit)");
}

TEST(ParseCliArgs, OptionsValuesAndFlags) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    const char* expected;
  };
  // A word that starts with a dash ends the wait for a value, so --no-mail before --loglevel
  // becomes true; "-1" and "-.5" are the exception and count as values. Only the first '=' splits,
  // so "--suite-name=a=b" gives "a=b", and a trailing '=' gives empty text, not a flag. Repeating
  // an option collects a list here, whereas a repeated option in a manifest replaces the earlier
  // value.
  const Row rows[] = {
      {"nothing", {}, "{}"},
      {"option and value",
       {"--testbed-file", "tb.yaml"},
       "{testbed-file: tb.yaml}"},
      {"legacy spelling",
       {"-testbed_file", "tb.yaml"},
       "{testbed-file: tb.yaml}"},
      {"equals sign", {"--suite-name=a=b"}, "{suite-name: a=b}"},
      {"empty value", {"--suite-name="}, "{suite-name: ''}"},
      {"flag before an option",
       {"--no-mail", "--loglevel", "DEBUG"},
       "{no-mail: true, loglevel: DEBUG}"},
      {"flag at the end",
       {"--loglevel", "DEBUG", "--no-mail"},
       "{loglevel: DEBUG, no-mail: true}"},
      {"negative numbers are values",
       {"--offset", "-1", "--ratio", "-.5"},
       "{offset: '-1', ratio: '-.5'}"},
      {"repeated option collects",
       {"--meta", "a", "--meta=b", "--meta", "c"},
       "{meta: [a, b, c]}"},
      {"values stay text", {"--count", "3"}, "{count: '3'}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Numbers are expected as quoted YAML text, because the parser does not convert them: "3" must
    // not equal the number 3.
    EXPECT_EQ(Value(parse_cli_args(row.words)).repr(),
              yaml(row.expected).repr());
  }
}

TEST(ParseCliArgs, RefusesStrayWords) {
  // In the second row --a takes "1" as its value, which leaves "2" without an option. A lone dash
  // is neither an option nor, with no option before it, a value.
  const std::pair<std::vector<std::string>, const char*> rows[] = {
      {{"stray"},
       "command-line word 'stray' is neither an option nor an "
       "option's value; words for the end of the job command line "
       "go after '--'"},
      {{"--a", "1", "2"},
       "command-line word '2' is neither an option nor an "
       "option's value; words for the end of the job "
       "command line go after '--'"},
      {{"-"},
       "command-line word '-' is neither an option nor an option's "
       "value; words for the end of the job command line go after "
       "'--'"},
  };
  for (const auto& [words, message] : rows) {
    SCOPED_TRACE(message);
    expect_error([&] { parse_cli_args(words); }, "ValueError", message);
  }
  // The name is reported as it was typed, with its dashes, not in its key form.
  expect_error(
      [] {
        parse_cli_args({"--a;b", "1"});
      }, "ValueError",
      "argument name '--a;b' is not an option name (letters, digits, '-' and "
      "'_', starting with a letter or digit)");
}

TEST(CombineArguments, CommandLineWinsInPlace) {
  // The command line comes first in the call but second in precedence of place: loglevel takes the
  // value DEBUG at the position the script's mapping gave it, and the option only the command line
  // has goes to the end.
  Dict combined = combine_cli_args_and_script_arguments(
      mapping("{loglevel: DEBUG, new: 1}"),
      mapping("{configuration: c.yaml, loglevel: INFO}"));
  EXPECT_EQ(Value(combined).repr(),
            yaml("{configuration: c.yaml, loglevel: DEBUG, new: 1}").repr());
}

TEST(GenerateArgumentString, SpellsAndQuotes) {
  // `style` chooses between "--suite-name" and "-suite_name"; one-letter names take a single dash
  // in both.
  struct Row {
    const char* name;
    const char* arguments;
    ArgumentStyle style;
    const char* expected;
  };
  const auto current = ArgumentStyle::current;
  const auto legacy = ArgumentStyle::legacy;
  // True gives the bare option, while false and null give nothing. A list applies the same rules
  // to its items, so [a=1, true, ~, 'b c'] becomes three --meta, the second one bare. Numbers are
  // spelled from their parsed value, so 9.10 comes out as 9.1. The text 'True' is not a boolean
  // and stays a value. Values with shell characters are quoted, because the result is meant to
  // stand in a command line.
  const Row rows[] = {
      {"nothing", "{}", current, ""},
      {"value", "{suite-name: nightly}", current, "--suite-name nightly"},
      {"legacy value", "{suite-name: nightly}", legacy, "-suite_name nightly"},
      {"one letter", "{t: tb.yaml}", current, "-t tb.yaml"},
      {"one letter legacy", "{t: tb.yaml}", legacy, "-t tb.yaml"},
      {"flags", "{no-mail: true, no-archive: false, x: ~}", current,
       "--no-mail"},
      {"legacy flag", "{no-mail: true}", legacy, "-no_mail"},
      {"numbers", "{loglevel: 10, ratio: 9.10, big: 1.0e+16}", current,
       "--loglevel 10 --ratio 9.1 --big 1e+16"},
      {"list repeats", "{meta: [a=1, true, ~, 'b c']}", current,
       "--meta a=1 --meta --meta 'b c'"},
      {"quoted values", "{suite-name: 'a b', cmd: '$(touch pwned)', e: ''}",
       current, "--suite-name 'a b' --cmd '$(touch pwned)' -e ''"},
      {"text that looks boolean", "{flag: 'True'}", current, "--flag True"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(generate_argument_string(mapping(row.arguments), row.style),
              row.expected);
  }
}

// These mappings have not been through normalize_arguments(), so the names and kinds must be
// checked here as well.
TEST(GenerateArgumentString, RefusesWhatCannotBeSpelled) {
  expect_error(
      [] { generate_argument_string(mapping("{'x y': 1}")); }, "ValueError",
      "argument name 'x y' is not an option name (letters, digits, '-' and "
      "'_', starting with a letter or digit)");
  expect_error(
      [] { generate_argument_string(mapping("{a: {b: 1}}")); }, "TypeError",
      "argument 'a': a dict is no argument value");
}

// The argument text parses back to the mapping it was made from.
TEST(GenerateArgumentString, ParsesBackToTheSameArguments) {
  // The mapping is chosen to survive the trip: its values are text, which the parser leaves as
  // text, and no-mail is followed by another option, so it reads back as a flag. The list comes
  // back from two --meta options.
  Dict arguments = mapping(
      "{testbed-file: tb.yaml, no-mail: true, meta: [a, b], suite-name: x}");
  std::string text = generate_argument_string(arguments);
  std::vector<std::string> words;
  // Splits at single blanks with no regard for quotes, which works only because no value here
  // needs quoting. At the last word `blank` becomes the text's length, so `at` moves one past it
  // and the loop ends.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t blank = text.find(' ', at);
    if (blank == std::string::npos) blank = text.size();
    words.push_back(text.substr(at, blank - at));
    at = blank + 1;
  }
  EXPECT_EQ(Value(parse_cli_args(words)).repr(), Value(arguments).repr());
}

// ---- profiles and the command ----------------------------------------------

TEST(SelectProfile, ByNameOrTheDefault) {
  // `profile` is an empty Value where the caller names none, and `expected` is the YAML of the
  // selected profile.
  struct Row {
    const char* name;
    const char* manifest;
    Value profile;
    const char* expected;
  };
  const char* two =
      "{profiles: {default: {runtime: a}, nightly: {runtime: b}}}";
  // The last three rows show that absent and null are treated alike: with no name given, both lead
  // to an empty mapping.
  const Row rows[] = {
      {"default", two, Value(), "{runtime: a}"},
      {"named", two, Value("nightly"), "{runtime: b}"},
      {"no profiles", "{name: x}", Value(), "{}"},
      {"null profiles", "{profiles: ~}", Value(), "{}"},
      {"null profile", "{profiles: {default: ~}}", Value(), "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(select_profile(yaml(row.manifest), row.profile, "m.yaml").repr(),
              yaml(row.expected).repr());
  }
}

TEST(SelectProfile, NamesTheManifestAndItsProfiles) {
  struct Row {
    const char* manifest;
    Value profile;
    const char* message;
  };
  // The profiles found are listed in the message so that a mistyped name can be corrected. The
  // second row names none, yet fails, because a manifest with profiles but no default leaves
  // nothing to fall back on.
  const Row value_errors[] = {
      {"{profiles: {default: {}, nightly: {}}}", Value("x"),
       "manifest 'm.yaml' has no profile 'x' (profiles: default, nightly)"},
      {"{profiles: {nightly: {}}}", Value(),
       "manifest 'm.yaml' has no profile 'default' (profiles: nightly)"},
      {"{}", Value("x"),
       "manifest 'm.yaml' has no profile 'x' (it has no profiles)"},
  };
  for (const auto& row : value_errors) {
    SCOPED_TRACE(row.message);
    try {
      select_profile(yaml(row.manifest), row.profile, "m.yaml");
      // Runs only when the call returns normally; an exception of another type escapes the handler
      // and fails the test too.
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
  // Kinds are checked from the outside in: first the manifest, then its profiles, then the
  // selected profile.
  const Row type_errors[] = {
      {"[a]", Value(), "manifest 'm.yaml' is a list, not a mapping of keys"},
      {"{profiles: [a]}", Value(),
       "manifest 'm.yaml': profiles is a list, not a mapping of profiles"},
      {"{profiles: {default: text}}", Value(),
       "manifest 'm.yaml': profile 'default' is a str, not a mapping"},
  };
  for (const auto& row : type_errors) {
    SCOPED_TRACE(row.message);
    try {
      select_profile(yaml(row.manifest), row.profile, "m.yaml");
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), row.message);
    }
  }
}

// Runs the command in this process against a demo.yaml in the test's own directory, so a test can
// look at the returned status, the thrown error and the files left behind.
class Command : public ManifestTest {
 protected:
  int run(const std::vector<std::string>& words) {
    ManifestCommand command;
    return command.run("tolvar run manifest", words);
  }
  // Each call overwrites demo.yaml. `rest` follows the dumped command line as raw YAML, so its
  // keys must start in the first column to be read as top-level ones.
  std::string manifest(const std::string& command, const char* rest = "") {
    const std::string path = (dir() / "demo.yaml").string();
    write("demo.yaml", yaml::dump(Value(Dict{{"command", command}})) + rest);
    return path;
  }
};

TEST_F(Command, PassesTheWordsAndTheProfile) {
  std::string file = manifest(recording_command(), R"(
arguments: {configuration: c.yaml}
profiles:
  default: {arguments: {loglevel: INFO}}
  nightly: {arguments: {loglevel: DEBUG}}
)");
  // "--" divides the words: before it --profile is the launcher's own option, after it the same
  // word is the job's. --testbed-file is not the launcher's option and is passed on as an
  // argument.
  EXPECT_EQ(run({file, "--testbed-file", "tb.yaml", "--profile", "nightly",
                 "--", "--profile", "x y"}),
            0);
  // The job sees loglevel once, with the nightly value. One word per line makes word boundaries
  // visible, so "x y" must not be split at its blank.
  EXPECT_EQ(read("args.txt"),
            "demo.py\n--configuration\nc.yaml\n--loglevel\nDEBUG\n"
            "--testbed-file\ntb.yaml\n--profile\nx y\n");

  // The second run uses the same manifest without extra words, so only the manifest's and the
  // default profile's arguments may appear.
  EXPECT_EQ(run({file}), 0);
  EXPECT_EQ(read("args.txt"),
            "demo.py\n--configuration\nc.yaml\n--loglevel\nINFO\n");
}

TEST_F(Command, ExitsWithTheJobsStatus) {
  // The second command makes its own shell end by SIGTERM; the expected 143 is 128 plus the
  // signal's number, 15.
  const std::pair<const char*, int> rows[] = {
      {"exit 3;", 3},
      {"kill -TERM $$;", 128 + 15},
      {"true", 0},
  };
  for (const auto& [command, status] : rows) {
    SCOPED_TRACE(command);
    EXPECT_EQ(run({manifest(command)}), status);
  }
  EXPECT_TRUE(leftovers().empty());
}

// The cases fail at different stages: parsing the words, opening the manifest, and selecting the
// profile.
TEST_F(Command, RefusesABadCommandLineOrManifest) {
  try {
    run({});
    ADD_FAILURE() << "no error";
  } catch (const cli::UsageError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.error(), "the following arguments are required: MANIFEST");
  }
  // The full path is built here because the message must repeat it exactly.
  const std::string missing = (dir() / "missing.yaml").string();
  try {
    run({missing});
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "[Errno 2] open failed: No such file or directory: '" + missing + "'");
  }
  try {
    run({manifest("true"), "--profile", "nightly"});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "manifest '" + (dir() / "demo.yaml").string() +
                  "' has no profile 'nightly' (it has no profiles)");
  }
  // None of the three refusals may leave anything behind, just as the finished jobs above do not.
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tolvar::manifest
