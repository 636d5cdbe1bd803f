/*
 * Checks the C++ argument parser mainly by comparing it with Python's own argparse. Each row pairs
 * a function that builds a C++ parser with Python source for the same parser and a list of command
 * lines. For one row, a single Python process runs all the command lines and prints help, usage
 * and results as JSON, and the test then repeats the work in C++ and compares the texts. The two
 * definitions of a parser have to be edited together, or the row fails for reasons unrelated to
 * parsing. The tests after the table state their expected values by hand, for behaviour that has
 * no Python counterpart or is easier to pin directly.
 */
#include "tolvar/cli/parser.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"
#include "tolvar/utils/parser.hpp"
#include "tolvar/value.hpp"

namespace tolvar::cli {
namespace {

using utils::parser::SUPPRESS;
using Words = std::vector<std::string>;
using Builder = std::function<std::unique_ptr<ArgumentParser>()>;

// Code that already handles SystemExit therefore catches usage errors and help requests as well,
// without knowing the parser's own types.
static_assert(std::is_base_of_v<SystemExit, UsageError>);
static_assert(std::is_base_of_v<SystemExit, HelpRequested>);
// A handler for std::exception placed around a parse must not swallow a help request or a usage
// error. Deriving ParserExit from std::exception would break that without any other compile error,
// so it is checked here.
static_assert(!std::is_base_of_v<std::exception, ParserExit>,
              "guards of ordinary errors must let parser exits through");

// ---- the same parsers, in C++ and in Python's argparse ----------------------

std::unique_ptr<ArgumentParser> job_parser() {
  // Usage, epilog and version texts mark the program name as {prog} on the C++ side and %(prog)s
  // on the Python side. Argument help is different: it uses the %(...)s form in both, as
  // layout_parser shows.
  auto p = std::make_unique<ArgumentParser>(ParserOptions{
      .prog = "tolvar run job",
      .usage = "{prog} JOBFILE [options]",
      .description =
          "Runs the given job file.\n\nExample\n-------\n"
          "  tolvar run job /path/to/jobfile.py --testbed-file tb.yaml\n",
      .formatter = HelpFormatter::raw_description});
  p->add_argument({"jobfile"}, {.help = "the job file to run"});
  auto& tb = p->add_argument_group("Testbed");
  tb.add_argument({"-t", "--testbed-file"},
                  {.dest = "testbed_file",
                   .metavar = "",
                   .help = "Specify testbed file location"});
  // Shares the start "--te" with --testbed-file. The cases use this: "--testbed" fits one option
  // and is expanded, while "--te" fits two and has to be refused as ambiguous.
  tb.add_argument({"--test-x"},
                  {.action = Action::store_true,
                   .help = "a switch whose name shares a prefix"});
  auto& mail = p->add_argument_group("Mailing");
  // Append collects across both spellings of a value: "--mail-to a@x --mail-to=b@x" gives the list
  // a@x, b@x.
  mail.add_argument(
      {"--mail-to"},
      {.action = Action::append,
       .metavar = "ADDRESS",
       .help = "where the report mail goes; give it more than once for "
               "more recipients"});
  mail.add_argument({"--no-mail"}, {.action = Action::store_true,
                                    .help = "do not send the report mail"});
  auto& clean = p->add_argument_group(
      "Clean",
      "Options of the device clean, given as single-dash long options as the "
      "clean tools spell them.");
  // With '*' a bare -clean_file is valid and yields an empty list, while '+' on -clean_devices
  // makes the bare option an error. The cases try both, and also shortened single-dash names such
  // as -clean_f and -clean_dev.
  clean.add_argument({"-clean_file"}, {.nargs = '*', .help = "clean files"});
  clean.add_argument(
      {"-clean_devices"},
      {.nargs = '+', .metavar = "DEVICE", .help = "devices to clean"});
  // SUPPRESS as help removes the option from the help and usage texts but not from parsing, so one
  // case still passes it and expects it to be set.
  clean.add_argument({"-invoke_clean"},
                     {.action = Action::store_true, .help = SUPPRESS});
  return p;
}

// The harness executes this source with argparse already in scope and then takes the parser from
// the variable p, so each of these snippets has to leave its parser under that name. The raw
// literal passes \n on as two characters, which Python turns into a newline.
const char* const kJobPython = R"py(
p = argparse.ArgumentParser(prog="tolvar run job", usage="%(prog)s JOBFILE [options]",
    description="Runs the given job file.\n\nExample\n-------\n"
                "  tolvar run job /path/to/jobfile.py --testbed-file tb.yaml\n",
    formatter_class=argparse.RawDescriptionHelpFormatter)
p.add_argument("jobfile", help="the job file to run")
tb = p.add_argument_group("Testbed")
tb.add_argument("-t", "--testbed-file", dest="testbed_file", metavar="",
                help="Specify testbed file location")
tb.add_argument("--test-x", action="store_true", help="a switch whose name shares a prefix")
mail = p.add_argument_group("Mailing")
mail.add_argument("--mail-to", action="append", metavar="ADDRESS",
                  help="where the report mail goes; give it more than once for more recipients")
mail.add_argument("--no-mail", action="store_true", help="do not send the report mail")
clean = p.add_argument_group("Clean",
    "Options of the device clean, given as single-dash long options as the clean tools spell them.")
clean.add_argument("-clean_file", nargs="*", help="clean files")
clean.add_argument("-clean_devices", nargs="+", metavar="DEVICE", help="devices to clean")
clean.add_argument("-invoke_clean", action="store_true", help=argparse.SUPPRESS)
)py";

// Shows how words are shared out among positionals of different sizes. "a b c" gives first=a,
// pair=[b, c], leaves maybe at its default and rest empty; "a b c d e f" adds maybe=d and rest=[e,
// f]. With only "a b" the pair cannot be filled and parsing fails.
std::unique_ptr<ArgumentParser> nargs_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "nargs"});
  p->add_argument({"first"});
  p->add_argument({"pair"}, {.nargs = 2});
  p->add_argument({"maybe"}, {.nargs = '?', .default_value = "dflt"});
  p->add_argument({"rest"}, {.nargs = '*'});
  // Three outcomes have to stay apart: option absent gives "D", a bare --opt gives the constant
  // "C", and "--opt x" gives "x".
  p->add_argument({"--opt"},
                  {.nargs = '?', .const_value = "C", .default_value = "D"});
  p->add_argument({"--many"}, {.nargs = '+'});
  p->add_argument({"--two"}, {.nargs = 2, .metavar = "X"});
  p->add_argument({"--any"}, {.nargs = '*', .default_value = Value::list()});
  // A remainder takes what follows even when it looks like an option, so in "--rem --opt z" the
  // list is --opt, z and the real --opt keeps its default.
  p->add_argument({"--rem"}, {.nargs = Nargs::remainder()});
  return p;
}

const char* const kNargsPython = R"py(
p = argparse.ArgumentParser(prog="nargs")
p.add_argument("first")
p.add_argument("pair", nargs=2)
p.add_argument("maybe", nargs="?", default="dflt")
p.add_argument("rest", nargs="*")
p.add_argument("--opt", nargs="?", const="C", default="D")
p.add_argument("--many", nargs="+")
p.add_argument("--two", nargs=2, metavar="X")
p.add_argument("--any", nargs="*", default=[])
p.add_argument("--rem", nargs=argparse.REMAINDER)
)py";

// Covers a required exclusive group, an optional one, and one nested inside a titled group. Giving
// the same option twice is no conflict: "--beta=2 --x --x" parses and counts x as 2, while "-a -b
// 1" is refused in either order.
std::unique_ptr<ArgumentParser> exclusive_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "mutex"});
  // The true makes one member mandatory, so the empty command line is an error here. The two
  // groups made without it accept none of their members.
  auto& g = p->add_mutually_exclusive_group(true);
  g.add_argument({"-a", "--alpha"}, {.action = Action::store_true});
  g.add_argument({"-b", "--beta"}, {.metavar = "B"});
  // Hidden from the help, yet still a full member of the group: "--gamma g" alone satisfies the
  // requirement.
  g.add_argument({"--gamma"}, {.help = SUPPRESS});
  auto& o = p->add_mutually_exclusive_group();
  // Both switches write to state, one storing 1 and the other 0. Sharing a destination would let
  // the last one win, so it is the group that turns "--on --off" into an error.
  o.add_argument(
      {"--on"},
      {.dest = "state", .action = Action::store_const, .const_value = 1});
  o.add_argument(
      {"--off"},
      {.dest = "state", .action = Action::store_const, .const_value = 0});
  auto& t = p->add_argument_group("titled");
  // Made from the titled group rather than the parser, so that its options are listed under the
  // title in the help and still exclude each other.
  auto& tm = t.add_mutually_exclusive_group();
  tm.add_argument({"--x"}, {.action = Action::count, .help = "counted"});
  tm.add_argument({"--y"}, {.type = int_type(), .help = "a number"});
  return p;
}

const char* const kExclusivePython = R"py(
p = argparse.ArgumentParser(prog="mutex")
g = p.add_mutually_exclusive_group(required=True)
g.add_argument("-a", "--alpha", action="store_true")
g.add_argument("-b", "--beta", metavar="B")
g.add_argument("--gamma", help=argparse.SUPPRESS)
o = p.add_mutually_exclusive_group()
o.add_argument("--on", dest="state", action="store_const", const=1)
o.add_argument("--off", dest="state", action="store_const", const=0)
t = p.add_argument_group("titled")
tm = t.add_mutually_exclusive_group()
tm.add_argument("--x", action="count", help="counted")
tm.add_argument("--y", type=int, help="a number")
)py";

// Counterpart of str.upper in the Python source. The name given to ValueType matches the Python
// function's name, since argparse builds its conversion messages from that.
ValueType upper_type() {
  return ValueType("upper", [](const std::string& s) {
    std::string out = s;
    // std::toupper is defined for unsigned char values and EOF. A plain char may be negative,
    // hence the cast before the call.
    for (char& c : out)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value(out);
  });
}

std::unique_ptr<ArgumentParser> types_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "types"});
  // The default is the string "5", not a number. Argparse sends string defaults through the type
  // when the option is absent, so an empty command line must give the integer 5.
  p->add_argument({"--n"}, {.default_value = "5", .type = int_type()});
  p->add_argument({"--f"}, {.type = float_type()});
  // Choices are tested after conversion: "debug" becomes "DEBUG" and passes, "warn" becomes "WARN"
  // and is refused. The default "info" is converted too and ends up as "INFO".
  p->add_argument({"--level"}, {.default_value = "info",
                                .type = upper_type(),
                                .choices = {"DEBUG", "INFO"}});
  p->add_argument({"--color"}, {.choices = {"red", "green"}});
  // The choices are integers, so the word has to be converted before the lookup. Comparing the raw
  // text "2" with them would reject a valid value.
  p->add_argument({"--num"}, {.type = int_type(), .choices = {1, 2, 3}});
  p->add_argument(
      {"mode"},
      {.nargs = '?', .default_value = "fast", .choices = {"fast", "slow"}});
  return p;
}

const char* const kTypesPython = R"py(
p = argparse.ArgumentParser(prog="types")
p.add_argument("--n", type=int, default="5")
p.add_argument("--f", type=float)
p.add_argument("--level", type=str.upper, choices=["DEBUG", "INFO"], default="info")
p.add_argument("--color", choices=["red", "green"])
p.add_argument("--num", type=int, choices=[1, 2, 3])
p.add_argument("mode", nargs="?", choices=["fast", "slow"], default="fast")
)py";

// Compares which keys the namespace holds and with what values, before and after options are
// given. Since namespaces are compared as JSON text, an empty string, a null and an absent key all
// look different.
std::unique_ptr<ArgumentParser> defaults_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "defaults"});
  p->add_argument({"--empty"}, {.default_value = ""});
  p->add_argument({"--none"});
  // SUPPRESS as a default leaves the key out of the namespace altogether, instead of storing null.
  // That is separate from SUPPRESS as help, used on --secret below, where the key is present.
  p->add_argument({"--hidden"},
                  {.default_value = SUPPRESS, .help = "absent unless given"});
  p->add_argument({"--secret"}, {.help = SUPPRESS});
  p->add_argument({"--keep"}, {.action = Action::store_false});
  // Counting starts from the default 0, so "-vvv" gives 3, and so does "-v --verbose --verb",
  // where the last word is an abbreviation.
  p->add_argument({"-v", "--verbose"},
                  {.action = Action::count, .default_value = 0});
  // New values are added after the default ones: "--tag a --const" yields base, a, K. Because
  // argparse lets the first argument with a given destination set its default, --tag has to be
  // declared before --const, which has no default of its own.
  p->add_argument({"--tag"}, {.action = Action::append,
                              .default_value = Value::list({"base"})});
  p->add_argument(
      {"--const"},
      {.dest = "tag", .action = Action::append_const, .const_value = "K"});
  // Extend flattens its values: "--ext a b --ext c" gives one list a, b, c, where append would
  // give a list of two lists.
  p->add_argument({"--ext"}, {.action = Action::extend, .nargs = '+'});
  // Does two different things: "extra" belongs to no argument and is simply added to the
  // namespace, while "none" replaces the default of the existing --none.
  p->set_defaults(Dict{{"extra", "x"}, {"none", "from set_defaults"}});
  return p;
}

const char* const kDefaultsPython = R"py(
p = argparse.ArgumentParser(prog="defaults")
p.add_argument("--empty", default="")
p.add_argument("--none")
p.add_argument("--hidden", default=argparse.SUPPRESS, help="absent unless given")
p.add_argument("--secret", help=argparse.SUPPRESS)
p.add_argument("--keep", action="store_false")
p.add_argument("-v", "--verbose", action="count", default=0)
p.add_argument("--tag", action="append", default=["base"])
p.add_argument("--const", dest="tag", action="append_const", const="K")
p.add_argument("--ext", action="extend", nargs="+")
p.set_defaults(extra="x", none="from set_defaults")
)py";

// Builds the parser whose help is hardest to lay out. The program name is a parameter because its
// length decides how the usage is wrapped; a row has to pass the same name here and in its prog
// field, which reaches the Python source as PROG.
std::unique_ptr<ArgumentParser> layout_parser(std::string prog) {
  // The address in the description is 83 characters long, more than even the 80-column row can
  // hold, so wrapping has to cut inside a word as Python's textwrap does by default.
  auto p = std::make_unique<ArgumentParser>(ParserOptions{
      .prog = std::move(prog),
      .description =
          "A description long enough that it has to be wrapped onto more than "
          "one "
          "line by the formatter, with well-known hyphenated words and a URL "
          "https://example.com/a/very/long/path/that/does/not/fit/anywhere/at/"
          "all/in/one/line.",
      .epilog = "Report bugs to the {prog} maintainers."});
  // The placeholder becomes the default value and the doubled percent sign becomes a single one,
  // so the text ends in "(default: 3); 100% sure".
  p->add_argument(
      {"--retries"},
      {.default_value = 3,
       .type = int_type(),
       .help = "how many times to retry (default: %(default)s); 100%% sure"});
  // With its metavar and indent this takes 40 columns, past column 24 where argparse normally
  // starts the help text, so the help moves to a line of its own.
  p->add_argument(
      {"--a-very-long-option-name-indeed"},
      {.metavar = "VALUE",
       .help = "long invocation: the help starts on the next line"});
  // Expands to "pick one, two for choice of wrap" when the program is called wrap: the choices are
  // joined with commas and the destination comes from the option's name.
  p->add_argument({"--choice"},
                  {.choices = {"one", "two"},
                   .help = "pick %(choices)s for %(dest)s of %(prog)s"});
  // Help that is present but blank is a different input from help left out, which the next
  // argument covers, so the layout of both is compared.
  p->add_argument({"--blank"}, {.help = "   "});
  p->add_argument({"--nohelp"});
  // Exercises the places where textwrap may break a line: after hyphens inside words and around
  // double dashes, but not at just any dash. A simpler rule would give different lines at 60 and
  // 30 columns.
  p->add_argument(
      {"--co-operate"},
      {.help =
           "re-enter the non-trivial self-evident state-of-the-art e-mail -- "
           "with dashes--and em-dashes, well-being, "
           "supercalifragilisticexpialidocious-and-then-some-more-words"});
  // Adds --option-0 with VALUE0 up to --option-5 with VALUE5, which makes the usage too long for
  // one line in the rows that print it.
  for (int i = 0; i < 6; ++i)
    p->add_argument({"--option-" + std::to_string(i)},
                    {.metavar = "VALUE" + std::to_string(i)});
  // The greedy list has to leave a word for the positional after it: "in out" gives inputs=[in]
  // and output=out, and "in" alone is an error.
  p->add_argument({"inputs"}, {.nargs = '+', .help = "input files"});
  p->add_argument({"output"}, {.help = "output"});
  return p;
}

const char* const kLayoutPython = R"py(
p = argparse.ArgumentParser(prog=PROG,
    description="A description long enough that it has to be wrapped onto more than one "
                "line by the formatter, with well-known hyphenated words and a URL "
                "https://example.com/a/very/long/path/that/does/not/fit/anywhere/at/all/in/one/line.",
    epilog="Report bugs to the %(prog)s maintainers.")
p.add_argument("--retries", type=int, default=3,
               help="how many times to retry (default: %(default)s); 100%% sure")
p.add_argument("--a-very-long-option-name-indeed", metavar="VALUE",
               help="long invocation: the help starts on the next line")
p.add_argument("--choice", choices=["one", "two"], help="pick %(choices)s for %(dest)s of %(prog)s")
p.add_argument("--blank", help="   ")
p.add_argument("--nohelp")
p.add_argument("--co-operate",
               help="re-enter the non-trivial self-evident state-of-the-art e-mail -- "
                    "with dashes--and em-dashes, well-being, "
                    "supercalifragilisticexpialidocious-and-then-some-more-words")
for i in range(6):
    p.add_argument(f"--option-{i}", metavar=f"VALUE{i}")
p.add_argument("inputs", nargs="+", help="input files")
p.add_argument("output", help="output")
)py";

// Raw text keeps indentation and line breaks in the description, the group text and the argument
// help. Argparse still squeezes longer runs of newlines when it assembles the help, so the four
// newlines in the description come out as two, that is, one blank line.
std::unique_ptr<ArgumentParser> raw_text_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{
      .prog = "raw",
      .description = "  kept\n    as written\n\n\n\nwith many blank lines\n",
      .epilog = "epilog line one\nline two",
      .formatter = HelpFormatter::raw_text,
      .add_help = false});
  auto& g = p->add_argument_group("Group", "group text\n  indented");
  g.add_argument({"--table"}, {.help = "col1  col2\nval1  val2\n"});
  p->add_argument({"--plain"}, {.help = "one line"});
  return p;
}

const char* const kRawTextPython = R"py(
p = argparse.ArgumentParser(prog="raw",
    description="  kept\n    as written\n\n\n\nwith many blank lines\n",
    epilog="epilog line one\nline two",
    formatter_class=argparse.RawTextHelpFormatter, add_help=False)
g = p.add_argument_group("Group", "group text\n  indented")
g.add_argument("--table", help="col1  col2\nval1  val2\n")
p.add_argument("--plain", help="one line")
)py";

// The cases end in an error or in help: no command, an unknown one, a switch without a command,
// and --help. None of them selects build or test, so the row says nothing about what follows a
// valid command.
std::unique_ptr<ArgumentParser> subcommand_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "sub"});
  p->add_argument({"--verbose"}, {.action = Action::store_true});
  p->add_subcommands(
      {.title = "commands",
       .description = "what to do",
       .metavar = "<cmd>",
       .choices = {"build", "test"},
       .entries = {{"build", "build things"}, {"test", "test things"}}});
  return p;
}

// Python has to be told the destination and that a command is required. The C++ call passes
// neither, so this row also checks that add_subcommands behaves that way by itself.
const char* const kSubcommandPython = R"py(
p = argparse.ArgumentParser(prog="sub")
p.add_argument("--verbose", action="store_true")
sp = p.add_subparsers(title="commands", description="what to do", metavar="<cmd>",
                      dest="command", required=True)
sp.add_parser("build", help="build things")
sp.add_parser("test", help="test things")
)py";

// Registering an option that looks like a negative number changes how argparse reads all such
// words: they count as options. So "-2" is unknown and "--x -5" lacks its value, while "--x=-5"
// still works because the value is attached.
std::unique_ptr<ArgumentParser> negative_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "neg"});
  p->add_argument({"-1"}, {.dest = "one", .action = Action::store_true});
  p->add_argument({"--x"});
  p->add_argument({"pos"}, {.nargs = '*'});
  return p;
}

const char* const kNegativePython = R"py(
p = argparse.ArgumentParser(prog="neg")
p.add_argument("-1", dest="one", action="store_true")
p.add_argument("--x")
p.add_argument("pos", nargs="*")
)py";

// Without a number-like option, negative numbers are ordinary values: "--x -5" stores -5 and "-1
// -2.5 -.5" are three positionals. "-5x" is not a number and counts as an option, while "-c d"
// contains a space and is taken as a positional.
std::unique_ptr<ArgumentParser> plain_numbers_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "nums"});
  p->add_argument({"--x"});
  p->add_argument({"pos"}, {.nargs = '*'});
  return p;
}

const char* const kPlainNumbersPython = R"py(
p = argparse.ArgumentParser(prog="nums")
p.add_argument("--x")
p.add_argument("pos", nargs="*")
)py";

// With abbreviations off, "--verb" no longer stands for --verbose. The row also tries a shortened
// single-dash option, which argparse handles by a separate path, and leaves the right answer to
// Python.
std::unique_ptr<ArgumentParser> no_abbrev_parser() {
  auto p = std::make_unique<ArgumentParser>(
      ParserOptions{.prog = "noabbrev", .allow_abbrev = false});
  p->add_argument({"--verbose"}, {.action = Action::store_true});
  p->add_argument({"-long_single"});
  return p;
}

const char* const kNoAbbrevPython = R"py(
p = argparse.ArgumentParser(prog="noabbrev", allow_abbrev=False)
p.add_argument("--verbose", action="store_true")
p.add_argument("-long_single")
)py";

// Single-letter options can be joined, and the first one that takes a value uses up the rest of
// the word: "-xyov" sets x and y and gives o the value v. In "-o -x" the second word is a known
// option, so -o is left without a value. With add_help off, -h is unknown.
std::unique_ptr<ArgumentParser> short_parser() {
  auto p = std::make_unique<ArgumentParser>(
      ParserOptions{.prog = "short", .add_help = false});
  p->add_argument({"-x"}, {.action = Action::store_true});
  p->add_argument({"-y"}, {.action = Action::store_true});
  p->add_argument({"-o"});
  p->add_argument({"-n"}, {.nargs = 2});
  return p;
}

const char* const kShortPython = R"py(
p = argparse.ArgumentParser(prog="short", add_help=False)
p.add_argument("-x", action="store_true")
p.add_argument("-y", action="store_true")
p.add_argument("-o")
p.add_argument("-n", nargs=2)
)py";

std::unique_ptr<ArgumentParser> version_parser() {
  auto p = std::make_unique<ArgumentParser>(ParserOptions{.prog = "tool"});
  // The help is spelled out here although the Python source omits it, because argparse's version
  // action supplies this very sentence as its default.
  p->add_argument({"--version"},
                  {.action = Action::version,
                   .help = "show program's version number and exit",
                   .version = "{prog} 1.2.3"});
  p->add_argument({"file"}, {.nargs = '?'});
  return p;
}

const char* const kVersionPython = R"py(
p = argparse.ArgumentParser(prog="tool")
p.add_argument("--version", action="version", version="%(prog)s 1.2.3")
p.add_argument("file", nargs="?")
)py";

// ---- running both -----------------------------------------------------------

const char* const kHarness = R"py(
import argparse, contextlib, io, json, sys
mode, code, prog = sys.argv[1], sys.argv[3], sys.argv[4]
cases = json.loads(sys.argv[2])
def build():
    scope = {"argparse": argparse, "PROG": prog}
    exec(code, scope)
    return scope["p"]
results = []
for words in cases:
    p = build()
    out, err = io.StringIO(), io.StringIO()
    r = {"status": None, "ns": None, "extras": None}
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            if mode == "known":
                ns, extras = p.parse_known_args(words)
                r["extras"] = extras
            else:
                ns = p.parse_args(words)
        r["ns"] = json.dumps(vars(ns))
    except SystemExit as e:
        r["status"] = e.code
    r["stdout"], r["stderr"] = out.getvalue(), err.getvalue()
    results.append(r)
p = build()
print(json.dumps({"help": p.format_help(), "usage": p.format_usage(), "cases": results}))
)py";

// Result of one command line, from either side. ns holds JSON text rather than a dictionary, so
// key order and the difference between 1 and 1.0 count. Fields that were not reached keep the
// default Value, which has to print like the null that Python reports.
struct Outcome {
  Value status;
  std::string out, err;
  Value ns, extras;
  // Joins all the fields into one string, so that a single comparison covers them and a failure
  // prints both outcomes in full.
  std::string text() const {
    return "status=" + status.repr() + "\nstdout:\n" + out + "\nstderr:\n" +
           err + "\nns=" + ns.str() + "\nextras=" + extras.repr();
  }
};

// Builds a new parser for each command line, as the harness does, so that no state can pass from
// one case to the next. An exception other than ParserExit is not caught and fails the test.
Outcome run_ours(const Builder& build, const Words& words, bool known) {
  Outcome o;
  auto p = build();
  try {
    if (known) {
      KnownArgs r = p->parse_known_args(words);
      // Converted to JSON text at once, to match the harness, which sends json.dumps of the
      // namespace as a string inside its own JSON.
      o.ns = to_json(Value(r.args.items()));
      List extras;
      for (const auto& w : r.extras) extras.emplace_back(w);
      o.extras = Value(std::move(extras));
    } else {
      o.ns = to_json(Value(p->parse_args(words).items()));
    }
  } catch (const ParserExit& e) {
    // The parser hands over its text in the exception instead of printing it. Argparse writes help
    // and version to standard output and errors to standard error, so status 0 selects out and any
    // other status selects err. The namespace stays unset, as in the harness, where the exit skips
    // its assignment.
    o.status = e.code();
    (e.code() == 0 ? o.out : o.err) = e.text();
  }
  return o;
}

// The table fills these fields by position, so a row that sets columns or prog also has to write
// out known before them. An empty cases list still compares help and usage.
struct Row {
  std::string name;
  Builder build;
  const char* python;
  std::vector<Words> cases;
  bool known = false;
  int columns = 80;
  std::string prog = "";  // PROG in the Python code
};

// GoogleTest finds this overload through the namespace of Row and uses it in its messages. Without
// it a failing parameter would be shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ArgparseParity : public ::testing::TestWithParam<Row> {};

// Compares the help and usage of a fresh parser first, then each command line in turn. Mismatches
// there use EXPECT, so one run reports all the cases of a row that differ.
TEST_P(ArgparseParity, HelpParsesAndErrorsMatchPythonArgparse) {
  const Row& row = GetParam();
  // Argparse takes the line width from COLUMNS, and the C++ side is given the same value through
  // its own environment. The setting outlives the test, which is why each row sets it, including
  // those with the default of 80.
  setenv("COLUMNS", std::to_string(row.columns).c_str(), 1);
  List cases;
  for (const auto& words : row.cases) {
    List w;
    for (const auto& s : words) w.emplace_back(s);
    cases.emplace_back(std::move(w));
  }
  // The arguments after the script arrive as sys.argv[1] to [4]: mode, cases, parser source and
  // PROG, in the order the harness reads them. Option -I keeps PYTHON* variables and user packages
  // from affecting the result, but COLUMNS still gets through. One process serves the whole row,
  // which saves an interpreter start per case.
  os::RunResult py = os::run(
      {"/usr/bin/python3", "-I", "-c", kHarness, row.known ? "known" : "all",
       to_json(Value(std::move(cases))), row.python, row.prog},
      {.env_update = {{"COLUMNS", std::to_string(row.columns)}},
       .timeout = std::chrono::seconds(60)});
  // Has to stop the test, since after a failed run there is no JSON for from_json to read. The
  // process's error output is added to the message.
  ASSERT_EQ(py.status, os::ExitStatus{}) << py.err;
  Value expected = from_json(py.out);

  auto parser = row.build();
  EXPECT_EQ(parser->format_help(), expected.getitem("help").as_text());
  EXPECT_EQ(parser->format_usage(), expected.getitem("usage").as_text());
  // Kept in a named variable because the next line binds a reference to the list inside it, and
  // the loop uses that reference to its end.
  const Value cases_taken = expected.getitem("cases");
  const List& results = cases_taken.as_list();
  // An assertion rather than an expectation, because the loop indexes results with positions taken
  // from row.cases.
  ASSERT_EQ(results.size(), row.cases.size());
  for (std::size_t i = 0; i < row.cases.size(); ++i) {
    const Words& words = row.cases[i];
    std::string shown;
    // Quotes around each word keep empty words and words with spaces recognisable in the trace.
    for (const auto& w : words) shown += " '" + w + "'";
    SCOPED_TRACE("words:" + shown);
    const Value& r = results[i];
    // Filled by position, so the lookups follow the member order of Outcome: status, out, err, ns,
    // extras.
    Outcome theirs{r.getitem("status"), r.getitem("stdout").as_text(),
                   r.getitem("stderr").as_text(), r.getitem("ns"),
                   r.getitem("extras")};
    EXPECT_EQ(run_ours(row.build, words, row.known).text(), theirs.text());
  }
}

// Mind the braces in the cases: {} inside the list is one empty command line, so {{}} runs a
// single case without words, while a plain {} in that place, as in the 30-column row, runs none.
const Row kRows[] = {
    {"job_command",
     job_parser,
     kJobPython,
     {{"job.py"},
      {},
      {"job.py", "-t", "tb.yaml", "--mail-to", "a@x", "--mail-to=b@x"},
      {"job.py", "--testbed", "tb.yaml"},
      {"job.py", "--te", "x"},
      {"job.py", "-clean_f", "a.yaml", "b.yaml", "-clean_dev", "r1"},
      {"job.py", "-clean_file"},
      {"job.py", "-clean_devices"},
      {"job.py", "--testbed-file"},
      {"job.py", "-t"},
      {"job.py", "-ttb.yaml"},
      {"job.py", "--bogus", "x"},
      {"job.py", "--no-mail=yes"},
      {"job.py", "-invoke_clean"},
      {"-clean_file", "a", "b", "job.py"},
      {"job.py", "--", "--no-mail"},
      {"--", "-job.py"},
      {"--help"},
      {"job.py", "-h", "--bogus"}}},
    {"job_command_known_args",
     job_parser,
     kJobPython,
     {{"--foo", "1", "job.py", "--bar=2", "-z", "--testbed-file", "t"},
      {"job.py", "extra1", "--x", "extra2", "--no-mail"},
      {"-q", "job.py", "-clean_file", "c.yaml", "--unknown", "v"},
      {"job.py", "--te", "x"}},
     true},
    {"nargs",
     nargs_parser,
     kNargsPython,
     {{"a", "b", "c"},
      {"a", "b", "c", "d", "e", "f"},
      {"a", "b"},
      {"a", "b", "c", "--opt"},
      {"--opt", "x", "a", "b", "c"},
      {"a", "--many", "1", "2", "b", "c"},
      {"a", "b", "c", "--two", "1"},
      {"a", "b", "c", "--two", "1", "2", "3"},
      {"a", "b", "c", "--rem", "--opt", "z"},
      {"a", "b", "c", "--any"},
      {"a", "b", "c", "--many"},
      {"-1", "-2", "-3"},
      {"a", "--", "-b", "-c"}}},
    {"mutually_exclusive",
     exclusive_parser,
     kExclusivePython,
     {{"-a"},
      {"-a", "-b", "1"},
      {"-b", "1", "-a"},
      {},
      {"--gamma", "g"},
      {"-a", "--on", "--off"},
      {"--beta=2", "--x", "--x"},
      {"-a", "--x", "--y", "3"},
      {"-ab", "v"},
      {"-a", "--y", "q"}}},
    {"types_and_choices",
     types_parser,
     kTypesPython,
     {{},
      {"--n", "7"},
      {"--n", "a"},
      {"--n", " 1_000 "},
      {"--f", "1e3"},
      {"--f", "-.5"},
      {"--f", "x"},
      {"--level", "debug"},
      {"--level", "warn"},
      {"--color", "blue"},
      {"--num", "4"},
      {"--num", "2"},
      {"slow"},
      {"medium"},
      {"--n=-3"},
      {"--n", "-3"},
      {"--help"}}},
    {"defaults_and_suppress",
     defaults_parser,
     kDefaultsPython,
     {{},
      {"--hidden", "h"},
      {"-vvv"},
      {"-v", "--verbose", "--verb"},
      {"--tag", "a", "--const"},
      {"--ext", "a", "b", "--ext", "c"},
      {"--keep"},
      {"--secret=s"},
      {"--empty=", "--none", ""},
      {"--keep", "--help"}}},
    {"layout_at_60_columns",
     [] { return layout_parser("wrap"); },
     kLayoutPython,
     {{"--help"}, {"--retries", "x", "in", "out"}},
     false,
     60,
     "wrap"},
    {"layout_at_80_columns",
     [] { return layout_parser("wrap"); },
     kLayoutPython,
     {{"in"}},
     false,
     80,
     "wrap"},
    {"layout_of_a_long_prog",
     [] {
       // Argparse compares "usage: " plus the name with three quarters of the text width. Here
       // that is 7 + 45 = 52 against 0.75 * 58 = 43.5, so the name gets a line to itself and the
       // arguments start below it. The name "wrap" needs 11 and shares its line.
       return layout_parser("a-rather-long-program-name-for-usage-wrapping");
     },
     kLayoutPython,
     {{}},
     false,
     60,
     "a-rather-long-program-name-for-usage-wrapping"},
    {"layout_at_30_columns",
     [] { return layout_parser("wrap"); },
     kLayoutPython,
     {},
     false,
     30,
     "wrap"},
    {"raw_text", raw_text_parser, kRawTextPython, {{"--table", "t"}}},
    {"subcommand_listing_and_errors",
     subcommand_parser,
     kSubcommandPython,
     {{}, {"x"}, {"--verbose"}, {"--help"}}},
    {"negative_number_options",
     negative_parser,
     kNegativePython,
     {{"-1"}, {"-2"}, {"--x", "-5"}, {"--x=-5"}, {"1", "-1"}}},
    {"negative_numbers_as_values",
     plain_numbers_parser,
     kPlainNumbersPython,
     {{"--x", "-5"},
      {"-1", "-2.5", "-.5"},
      {"--x", "-y"},
      {"-5x"},
      {"a b", "-c d"}}},
    {"no_abbreviations",
     no_abbrev_parser,
     kNoAbbrevPython,
     {{"--verb"}, {"--verbose"}, {"-long_s", "v"}, {"-long_single=v"}}},
    {"version",
     version_parser,
     kVersionPython,
     {{"--version"}, {"f", "--version"}, {"--vers"}, {"f"}, {"--version=1"}}},
    {"short_option_clusters",
     short_parser,
     kShortPython,
     {{"-xy"},
      {"-xyo", "v"},
      {"-xyov"},
      {"-xz"},
      {"-o=v"},
      {"-ov"},
      {"-n", "1"},
      {"-n1", "2"},
      {"-o", "-x"},
      {"-h"},
      {"-x=1"}}},
};

// Row names become part of the test names, so they have to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ArgparseParity, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

// ---- what Python cannot be asked ------------------------------------------

TEST(ArgumentParser, FillsAGivenNamespaceAndKeepsWhatItHolds) {
  ArgumentParser p({.prog = "plugin", .add_help = false});
  p.add_argument({"--level"}, {.default_value = "low"});
  p.add_argument({"--name"});
  Namespace ns;
  // Set before parsing, so that the default "low" has something to overwrite if the parser gets
  // this wrong. Defaults may fill only the keys that are missing.
  ns.set("level", "preset");
  ns.set("other", 7);
  // This parser has no positional and no --mail-to, so those words come back as extras in their
  // original order instead of causing an error.
  auto extras =
      p.parse_known_args({"job.py", "--name", "n", "--mail-to", "x"}, ns);
  EXPECT_EQ(extras, (Words{"job.py", "--mail-to", "x"}));
  EXPECT_EQ(ns.get("level"), Value("preset"));
  EXPECT_EQ(ns.get("name"), Value("n"));
  EXPECT_EQ(ns.get("other"), Value(7));
  // A second parse into the same namespace: a value given on the command line does replace what is
  // held, unlike a default.
  p.parse_known_args({"--level", "high"}, ns);
  EXPECT_EQ(ns.get("level"), Value("high"));
}

TEST(ArgumentParser, UsageErrorCarriesMessageStatusAndText) {
  ArgumentParser p({.prog = "prog"});
  p.add_argument({"jobfile"});
  try {
    p.parse_args({});
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.kind(), "SystemExit");
    // error() is the bare message for callers that word their own output, whereas text() is the
    // complete output with the usage line, program name and final newline.
    EXPECT_EQ(e.error(), "the following arguments are required: jobfile");
    EXPECT_EQ(e.text(),
              "usage: prog [-h] jobfile\n"
              "prog: error: the following arguments are required: jobfile\n");
  }
  try {
    // Calling error() directly takes the same path as a parsing failure, so a program can report
    // its own checks in the same format.
    p.error("custom trouble");
    FAIL() << "no error";
  } catch (const UsageError& e) {
    EXPECT_EQ(e.text(),
              "usage: prog [-h] jobfile\nprog: error: custom trouble\n");
  }
}

TEST(ArgumentParser, HelpIsRequestedWithStatusZero) {
  ArgumentParser p({.prog = "prog", .usage = "{prog} [options]"});
  try {
    p.parse_args({"-h"});
    FAIL() << "no help";
  } catch (const HelpRequested& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.text(), p.format_help());
    // Written out in full, so that a mistake shared by format_help and the exception's text would
    // still be noticed.
    EXPECT_EQ(e.text(),
              "usage: prog [options]\n\noptions:\n  -h, --help  show this help "
              "message and exit\n");
  }
}

// The mistakes are reported while the parser is being defined; nothing is parsed here. Both the
// error kind and the exact message are checked.
TEST(ArgumentParser, DefinitionMistakesAreRefusedWithArgparseMessages) {
  struct Row {
    const char* name;
    std::function<void(ArgumentParser&)> define;
    std::string kind;
    std::string message;
  } rows[] = {
      {"conflicting option",
       [](ArgumentParser& p) {
         p.add_argument({"-t", "--testbed-file"});
         p.add_argument({"-t"});
       },
       "ArgumentError", "argument -t: conflicting option string: -t"},
      {"conflicting options",
       [](ArgumentParser& p) {
         p.add_argument({"-a", "--bb"});
         // Three names are given and two are taken. The message starts with all the names of the
         // new argument but lists only the clashing ones.
         p.add_argument({"-a", "--bb", "--c"});
       },
       "ArgumentError",
       "argument -a/--bb/--c: conflicting option strings: -a, --bb"},
      {"help clashes", [](ArgumentParser& p) { p.add_argument({"-h"}); },
       "ArgumentError", "argument -h: conflicting option string: -h"},
      {"dest twice",
       [](ArgumentParser& p) { p.add_argument({"x"}, {.dest = "y"}); },
       "ValueError", "dest supplied twice for positional argument"},
      {"required positional",
       [](ArgumentParser& p) { p.add_argument({"x"}, {.required = true}); },
       "TypeError", "'required' is an invalid argument for positionals"},
      {"bad option string",
       [](ArgumentParser& p) {
         // The leading "-a" makes this an optional argument, so "b" cannot be meant as a
         // positional name and is refused.
         p.add_argument({"-a", "b"});
       },
       "ValueError",
       "invalid option string 'b': must start with a character '-'"},
      {"no dest", [](ArgumentParser& p) { p.add_argument({"--"}); },
       "ValueError", "dest= is required for options like '--'"},
      {"bad nargs",
       [](ArgumentParser& p) { p.add_argument({"--x"}, {.nargs = 'x'}); },
       "ValueError", "invalid nargs value"},
      {"zero nargs",
       [](ArgumentParser& p) { p.add_argument({"--x"}, {.nargs = 0}); },
       "ValueError",
       "nargs for store actions must be != 0; if you have nothing to store, "
       "actions such as "
       "store true or store const may be more appropriate"},
      {"const without ?",
       [](ArgumentParser& p) { p.add_argument({"--x"}, {.const_value = 1}); },
       "ValueError", "nargs must be '?' to supply const"},
      {"store_true with type",
       [](ArgumentParser& p) {
         p.add_argument({"--x"},
                        {.action = Action::store_true, .type = int_type()});
       },
       "TypeError", "argument --x: action store_true does not take type"},
      {"two subcommand lists",
       [](ArgumentParser& p) {
         p.add_subcommands({.choices = {"a"}});
         p.add_subcommands({.choices = {"b"}});
       },
       "ArgumentError", "cannot have multiple subparser arguments"},
      {"required in exclusive group",
       [](ArgumentParser& p) {
         // Being required is a property of the group, set through its own parameter as in
         // exclusive_parser, and not of a single member.
         p.add_mutually_exclusive_group().add_argument({"--x"},
                                                       {.required = true});
       },
       "ValueError", "mutually exclusive arguments must be optional"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new parser for each row, so definitions from one mistake cannot clash with the next. It
    // keeps the automatic -h, which the "help clashes" row depends on.
    ArgumentParser p({.prog = "p"});
    try {
      row.define(p);
      // Unlike FAIL, this does not return from the function, so the remaining rows are still
      // checked.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// The first name with two dashes wins, and its inner dashes become underscores: -t, --testbed-file
// gives testbed_file. If there is none, the first name is used, so -x, -long-single gives x. A
// positional keeps its name unchanged, dash included.
TEST(ArgumentParser, DestinationsAreDerivedAsArgparseDerivesThem) {
  ArgumentParser p({.prog = "p"});
  p.add_argument({"-clean_file"});
  p.add_argument({"-t", "--testbed-file"});
  p.add_argument({"-x", "-long-single"});
  p.add_argument({"job-file"});
  Namespace ns = p.parse_args({"j"});
  Words dests;
  for (const auto& k : ns.items().keys()) dests.push_back(k.as_text());
  // Also checks that keys follow the order of definition and that the automatic help option adds
  // no key of its own.
  EXPECT_EQ(dests, (Words{"clean_file", "testbed_file", "x", "job-file"}));
}

// An ArgumentTypeError keeps its own wording, while a ValueError from the inner conversion is
// replaced by a message made from the type's name and the word. That is why "x" is reported as an
// invalid port value although int_type rejected it.
TEST(ArgumentParser, ConversionErrorsNameTheArgument) {
  ArgumentParser p({.prog = "p", .add_help = false});
  p.add_argument({"--port"},
                 {.type = ValueType("port", [](const std::string& s) -> Value {
                    if (s == "0") throw ArgumentTypeError("port 0 is reserved");
                    return int_type().convert(s);
                  })});
  struct Row {
    const char* name;
    Words words;
    std::string error;
  } rows[] = {
      {"own message", {"--port", "0"}, "argument --port: port 0 is reserved"},
      {"inner ValueError",
       {"--port", "x"},
       "argument --port: invalid port value: 'x'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      p.parse_args(row.words);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.error(), row.error);
    }
  }
  EXPECT_EQ(p.parse_args({"--port", "8080"}).get("port"), Value(8080));
}

// A missing expectation means that the conversion has to throw ValueError. Several words guard
// against relying on C's strtod, which accepts "0x10" and "nan(1)" where Python's float does not.
// Underscores are allowed only between digits. Twenty nines are refused as an integer, although
// Python's int has no limit, but are read as 1e20 as a float, and "1e999" becomes infinity instead
// of an error.
TEST(ValueTypes, ReadNumbersAsPythonDoes) {
  struct Row {
    const char* word;
    std::optional<Value> as_int;
    std::optional<double> as_float;
  } rows[] = {
      {"12", Value(12), 12.0},
      {" -3 ", Value(-3), -3.0},
      {"+7", Value(7), 7.0},
      {"1_000", Value(1000), 1000.0},
      {"1__0", std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20},
      {"1.5", std::nullopt, 1.5},
      {"-.5", std::nullopt, -0.5},
      {"5.", std::nullopt, 5.0},
      {"1e3", std::nullopt, 1000.0},
      {"1E-2", std::nullopt, 0.01},
      {"1e", std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {"1e999", std::nullopt, HUGE_VAL},
      {"-Infinity", std::nullopt, -HUGE_VAL},
      {"1_0.2_5", std::nullopt, 10.25},
      {"nan(1)", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    if (row.as_int) {
      EXPECT_EQ(int_type().convert(row.word), *row.as_int);
    } else {
      EXPECT_THROW(int_type().convert(row.word), ValueError);
    }
    if (row.as_float) {
      EXPECT_EQ(float_type().convert(row.word).as_float(), *row.as_float);
    } else {
      EXPECT_THROW(float_type().convert(row.word), ValueError);
    }
  }
  // Kept out of the table because NaN is not equal to itself, so the equality check used there
  // could not pass.
  EXPECT_TRUE(std::isnan(float_type().convert("NaN").as_float()));
  // Past the largest double, whatever the sign of the exponent says.
  EXPECT_EQ(
      float_type().convert("1" + std::string(400, '0') + "e-10").as_float(),
      HUGE_VAL);
}

}  // namespace
}  // namespace tolvar::cli
