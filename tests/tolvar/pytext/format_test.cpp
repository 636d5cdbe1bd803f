/*
 * Checks Python-style text formatting: format() on whole templates, format_value() on one value
 * and specification, and ascii(). The first tests are tables of inputs with the exact text, or the
 * exact exception kind and message, expected for them. The later tests send inputs as JSON to a
 * Python script and compare its answers with ours. Both sides are brought to the same shape first:
 * {"ok": text} or {"error": kind, "message": text}. Infinity and NaN travel as tagged dicts that
 * untag() turns back into numbers, and expected_of() evens out the one accepted difference in
 * exception kind.
 */
#include "tolvar/pytext/format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tolvar/errors.hpp"
#include "tolvar/os/process.hpp"

namespace tolvar::pytext {
namespace {

// A live object with named fields, as the runtime object and its parts
// reach a template.
class Record : public Object {
 public:
  // The type name is free to choose, so one class can stand for the runtime, the job and the
  // environment, and error messages show the chosen name.
  Record(std::string type, Dict fields)
      : type_(std::move(type)), fields_(std::move(fields)) {}
  std::string type_name() const override { return type_; }
  // Known fields come first; for other names the base class raises the AttributeError, such as
  // "'RunvexRuntime' object has no attribute 'jobs'".
  Value getattr(std::string_view name) const override {
    if (const Value* found = fields_.find(name)) return *found;
    return Object::getattr(name);
  }
  // This is what a bare {runtime.job} prints: <Job record>.
  std::string str() const override { return "<" + type_ + " record>"; }

 private:
  std::string type_;
  Dict fields_;
};

Value record(std::string type, Dict fields) {
  return Value(std::make_shared<Record>(std::move(type), std::move(fields)));
}

// The runtime object as the mail texts see it: objects for the runtime,
// the job and the environment, mappings for the results and the host.
Value runtime_with(Dict results) {
  // The results stay a plain mapping inside the job record, so templates reach the job by ".job"
  // but a count by "[total]".
  Dict job{{"name", "nightly"}, {"results", Value(std::move(results))}};
  // The host is a mapping too, yet the templates read it as {runtime.env.host.distro}: a field
  // step on a mapping has to find its keys.
  Dict env{{"user", "alice"},
           {"host", Dict{{"name", "lab-7"},
                         {"distro", "Debian 12"},
                         {"architecture", "x86_64"}}}};
  return record("RunvexRuntime",
                Dict{{"job", record("Job", std::move(job))},
                     {"env", record("Environment", std::move(env))}});
}

Dict full_results() {
  // Whole numbers except for success_rate, which is a float so that ":.02f" has something to round
  // out: 87.5 becomes 87.50.
  return Dict{{"passed", 7},  {"passx", 1},   {"failed", 0},
              {"aborted", 0}, {"blocked", 0}, {"skipped", 2},
              {"errored", 0}, {"total", 10},  {"success_rate", 87.5}};
}

// One table row. A row that expects an error leaves text empty and fills in kind and message; the
// others leave those two at their defaults.
struct Expect {
  const char* name;
  std::string templ;
  Dict named;
  List positional;
  std::string text;       // when kind is empty
  std::string kind = {};  // the exception kind expected
  std::string message = {};
};

// Runs one row. An empty kind selects the comparison of texts; otherwise format() must throw, and
// both the kind and the full message have to match.
void check(const Expect& row) {
  SCOPED_TRACE(row.name);
  if (row.kind.empty()) {
    EXPECT_EQ(format(row.templ, row.named, row.positional), row.text);
    return;
  }
  try {
    std::string got = format(row.templ, row.named, row.positional);
    // Reached when nothing was thrown; showing the text that came out tells more than the mere
    // absence of an error.
    ADD_FAILURE() << "no error, got '" << got << "'";
  } catch (const Exception& error) {
    EXPECT_EQ(error.kind(), row.kind);
    EXPECT_EQ(error.text(), row.message);
  }
}

TEST(Format, MailTextsFillAsTheReportExpects) {
  Value runtime = runtime_with(full_results());
  Dict with_runtime{{"runtime", runtime}};
  // A copy whose rate is the integer 100, to show that ":.02f" accepts whole numbers as well and
  // prints 100.00.
  Dict rate_100 = full_results();
  rate_100.set("success_rate", 100);
  // The width of the first column is itself a field. With max_len 20, the 12 characters of
  // "common_setup" get 8 spaces, and "passed" gets 4 in front to fill its 10. With max_len 5 the
  // name is printed whole, since a width is a minimum.
  const std::string row_template = "{name:<{max_len}s}{result:>10s}";
  // Columns are name, template, named values, positional values, expected text, then kind and
  // message for failures. Filled-in values are not read as templates again, so the
  // {runtime.job.name} inside the custom value comes out as it is.
  Expect rows[] = {
      {"subject",
       "Tolvar Report - job: {runtime.job.name} by: {runtime.env.user}, total: "
       "{runtime.job.results[total]} (P:{runtime.job.results[passed]}, "
       "PX:{runtime.job.results[passx]}, F:{runtime.job.results[failed]} ...)",
       with_runtime,
       {},
       "Tolvar Report - job: nightly by: alice, total: 10 (P:7, PX:1, F:0 "
       "...)"},
      {"host line walks a mapping by field",
       "Host OS Version  : {runtime.env.host.distro} "
       "({runtime.env.host.architecture})",
       with_runtime,
       {},
       "Host OS Version  : Debian 12 (x86_64)"},
      {"success rate",
       "Success Rate   : {runtime.job.results[success_rate]:.02f} %",
       with_runtime,
       {},
       "Success Rate   : 87.50 %"},
      {"whole success rate",
       "Success Rate   : {runtime.job.results[success_rate]:.02f} %",
       Dict{{"runtime", runtime_with(rate_100)}},
       {},
       "Success Rate   : 100.00 %"},
      {"result row",
       row_template,
       Dict{{"name", "common_setup"}, {"max_len", 20}, {"result", "passed"}},
       {},
       "common_setup" + std::string(8, ' ') + std::string(4, ' ') + "passed"},
      {"result row never cuts",
       row_template,
       Dict{{"name", "common_setup"}, {"max_len", 5}, {"result", "passed"}},
       {},
       "common_setup" + std::string(4, ' ') + "passed"},
      {"doubled braces stay unfilled",
       "{{runtime.job.name}}",
       with_runtime,
       {},
       "{runtime.job.name}"},
      {"crash body ends with its traceback",
       "\n{traceback}\n",
       Dict{{"traceback", "ValueError: boom"}},
       {},
       "\nValueError: boom\n"},
      {"section file: filled values are not scanned again",
       "<style>h2 {{ color: red; }}</style><h2>{section_title}</h2>{custom}",
       Dict{{"section_title", "Topology"},
            {"custom", "<p>{runtime.job.name}</p>"}},
       {},
       "<style>h2 { color: red; "
       "}</style><h2>Topology</h2><p>{runtime.job.name}</p>"},
      {"missing count",
       "{runtime.job.results[missing]}",
       with_runtime,
       {},
       "",
       "KeyError",
       "'missing'"},
      {"missing name", "{job.name}", with_runtime, {}, "", "KeyError", "'job'"},
      {"empty placeholder",
       "Report {}",
       with_runtime,
       {},
       "",
       "IndexError",
       "Replacement index 0 out of range for positional args tuple"},
      {"digits placeholder",
       "Report {3}",
       with_runtime,
       {},
       "",
       "IndexError",
       "Replacement index 3 out of range for positional args tuple"},
      {"lone opening brace",
       "Report { ",
       with_runtime,
       {},
       "",
       "ValueError",
       "expected '}' before end of string"},
      {"lone brace at the end",
       "Report {",
       with_runtime,
       {},
       "",
       "ValueError",
       "Single '{' encountered in format string"},
      {"lone closing brace",
       "Report } {runtime.job.name}",
       with_runtime,
       {},
       "",
       "ValueError",
       "Single '}' encountered in format string"},
      {"missing field",
       "{runtime.jobs}",
       with_runtime,
       {},
       "",
       "AttributeError",
       "'RunvexRuntime' object has no attribute 'jobs'"},
      {"missing field of a mapping record",
       "{runtime.env.host.kernel}",
       with_runtime,
       {},
       "",
       "AttributeError",
       "'dict' object has no attribute 'kernel'"},
      {"number format on text",
       "{runtime.job.name:.02f}",
       with_runtime,
       {},
       "",
       "ValueError",
       "Unknown format code 'f' for object of type 'str'"},
      {"number format on an empty value",
       "{x:.02f}",
       Dict{{"x", nullptr}},
       {},
       "",
       "TypeError",
       "unsupported format string passed to NoneType.__format__"},
      {"item step on a number",
       "{runtime.job.results[total][0]}",
       with_runtime,
       {},
       "",
       "TypeError",
       "'int' object is not subscriptable"},
      {"object in its text form",
       "{runtime.job}",
       with_runtime,
       {},
       "<Job record>"},
      {"format spec on an object",
       "{runtime.job:>20}",
       with_runtime,
       {},
       "",
       "TypeError",
       "unsupported format string passed to Job.__format__"},
  };
  for (const auto& row : rows) check(row);
}

TEST(Format, FieldsStepsAndNumbering) {
  // The map holds "1" as a text key on purpose: digits in brackets are read as an integer, so
  // {map[1]} looks for the number 1 and fails with KeyError 1.
  Dict named{{"a", "héllo"},
             {"n", 42},
             {"items", Value::list({10, "x", Value::list({1, 2})})},
             {"map", Dict{{"k", "v"}, {"1", "text key"}}},
             {"w", 8}};
  // Two entries are enough to show the numbering: in "{a}{}{n}{}" the named fields do not use up a
  // position, so the empty ones take p0 and 1.5.
  List positional{"p0", 1.5};
  // Positions and widths count characters, not bytes: {a[1]} is the whole "é", and "héllo" in
  // width 8 gets 3 spaces. A nested field takes its number after the field around it, so "{:{}}"
  // with 5 and 3 prints 5 in width 3. Fields are worked through from left to right, which is why a
  // failed lookup is reported before a stray brace further on.
  Expect rows[] = {
      {"plain text", "no fields", named, positional, "no fields"},
      {"doubled braces", "{{}} {{a}} }}{{", named, positional, "{} {a} }{"},
      {"brace around a field", "{{{a}}}", named, positional, "{héllo}"},
      {"auto numbering", "{} and {}", named, positional, "p0 and 1.5"},
      {"manual numbering", "{1} {0} {1}", named, positional, "1.5 p0 1.5"},
      {"manual then auto", "{0}{}", named, positional, "", "ValueError",
       "cannot switch from manual field specification to automatic field "
       "numbering"},
      {"auto then manual", "{}{0}", named, positional, "", "ValueError",
       "cannot switch from automatic field numbering to manual field "
       "specification"},
      {"names do not count for numbering", "{a}{}{n}{}", named, positional,
       "héllop042"
       "1.5"},
      {"index into a list", "{items[0]} {items[2][1]}", named, positional,
       "10 2"},
      {"index into a text counts characters", "{a[1]}{a[4]}", named, positional,
       "éo"},
      {"text index past the end", "{a[9]}", named, positional, "", "IndexError",
       "string index out of range"},
      {"list index past the end", "{items[3]}", named, positional, "",
       "IndexError", "list index out of range"},
      {"text key into a list", "{items[x]}", named, positional, "", "TypeError",
       "list indices must be integers or slices, not str"},
      {"text key into a text", "{a[x]}", named, positional, "", "TypeError",
       "string indices must be integers, not 'str'"},
      {"key into a mapping", "{map[k]}", named, positional, "v"},
      {"digits key is an integer", "{map[1]}", named, positional, "",
       "KeyError", "1"},
      {"bracket hides a closing brace", "{map[}]}", named, positional, "",
       "KeyError", "'}'"},
      {"attribute of a number", "{n.nope}", named, positional, "",
       "AttributeError", "'int' object has no attribute 'nope'"},
      {"empty attribute", "{a.}", named, positional, "", "ValueError",
       "Empty attribute in format string"},
      {"empty key", "{a[]}", named, positional, "", "ValueError",
       "Empty attribute in format string"},
      {"text after a key", "{items[0]x}", named, positional, "", "ValueError",
       "Only '.' or '[' may follow ']' in format field specifier"},
      {"step applied before the next is read", "{a[x]y}", named, positional, "",
       "TypeError", "string indices must be integers, not 'str'"},
      {"brace in a field name", "{a{b}", named, positional, "", "ValueError",
       "unexpected '{' in field name"},
      {"unclosed key", "{a[0", named, positional, "", "ValueError",
       "expected '}' before end of string"},
      {"conversions", "{a!r} {a!s} {a!a} {n!r:>4}", named, positional,
       "'héllo' héllo 'h\\xe9llo'   42"},
      {"unknown conversion", "{a!x}", named, positional, "", "ValueError",
       "Unknown conversion specifier x"},
      {"non-ASCII conversion", "{a!é}", named, positional, "", "ValueError",
       "Unknown conversion specifier \\xe9"},
      {"conversion at the end", "{a!", named, positional, "", "ValueError",
       "end of string while looking for conversion specifier"},
      {"text after a conversion", "{a!rx}", named, positional, "", "ValueError",
       "expected ':' after conversion specifier"},
      {"lookup fails before the conversion", "{zz!x}", named, positional, "",
       "KeyError", "'zz'"},
      {"nested width", "[{a:>{w}}]", named, positional, "[   héllo]"},
      {"nested fill, align and width",
       "[{n:{f}{al}{w}}]",
       Dict{{"n", 42}, {"f", "*"}, {"al", "^"}, {"w", 7}},
       {},
       "[**42***]"},
      {"nested fields are numbered too", "{:{}}", {}, List{5, 3}, "  5"},
      {"nesting is one level deep", "{a:{w:{w}}}", named, positional, "",
       "ValueError", "Max string recursion exceeded"},
      {"unclosed format spec", "{a:{w}", named, positional, "", "ValueError",
       "unmatched '{' in format spec"},
      {"empty format spec", "{a:}", named, positional, "héllo"},
      {"huge index", "{99999999999999999999}", named, positional, "",
       "ValueError", "Too many decimal digits in format string"},
      {"a lookup fails before a later lone brace", "{zz} }", named, positional,
       "", "KeyError", "'zz'"},
  };
  for (const auto& row : rows) check(row);
}

TEST(FormatValue, SpecificationsAsPython) {
  // With "08," the number 1234 becomes 0,001,234, nine characters wide: filling exactly eight
  // would start the text with a comma, so one more zero is added. The prefix counts towards the
  // width, so "#010x" leaves eight digits after 0x. 2.675 rounds to 2.67 because the nearest
  // double lies slightly below it. The smallest 64-bit integer is included because its magnitude
  // does not fit the signed type.
  struct Row {
    Value value;
    const char* spec;
    const char* text;
  } rows[] = {
      {"ab", "05", "ab000"},
      {"é", "^5", "  é  "},
      {"x", "é>4", "éééx"},
      {"abc", ".1", "a"},
      {1234, "08,", "0,001,234"},
      {1234, "010,", "00,001,234"},
      {-5, "*=6", "-****5"},
      {255, "#010x", "0x000000ff"},
      {255, "#_b", "0b1111_1111"},
      {12345678, "_x", "bc_614e"},
      {65, "05c", "0000A"},
      {true, ">5", "    1"},
      {true, "", "True"},
      {std::numeric_limits<std::int64_t>::min(), "x", "-8000000000000000"},
      {1.0, ".3", "1.0"},
      {100.0, ".3", "1e+02"},
      {1.5, "#.0", "2.e+00"},
      {1e16, "#", "1.e+16"},
      {-0.0, "z.1f", "0.0"},
      {-0.0, "", "-0.0"},
      {2.675, ".2f", "2.67"},
      {1234567.891, "020,.2f", "0,000,001,234,567.89"},
      {0.5, "%", "50.000000%"},
      {std::numeric_limits<double>::infinity(), "010", "0000000inf"},
      {-std::numeric_limits<double>::infinity(), "08", "-0000inf"},
      {std::numeric_limits<double>::quiet_NaN(), "+", "+nan"},
      {5, "%", "500.000000%"},
  };
  for (const auto& row : rows) {
    // Several rows share a specification, so the trace needs the value as well.
    SCOPED_TRACE(std::string(row.spec) + " on " + row.value.repr());
    EXPECT_EQ(format_value(row.value, row.spec), row.text);
  }
}

TEST(FormatValue, RefusedSpecificationsSayWhy) {
  // Each row names the full message, since callers see these texts. The offending character is
  // shown escaped when it is not ASCII, as with '\xe9'. For -1 with "c" the kind is ValueError,
  // where Python raises OverflowError; expected_of() below allows for the same difference.
  struct Row {
    Value value;
    const char* spec;
    const char* kind;
    const char* message;
  } rows[] = {
      {"ab", "+", "ValueError", "Sign not allowed in string format specifier"},
      {"ab", "=5", "ValueError",
       "'=' alignment not allowed in string format specifier"},
      {"ab", ",", "ValueError", "Cannot specify ',' with 's'."},
      {"ab", "10xx", "ValueError",
       "Invalid format specifier '10xx' for object of type 'str'"},
      {5, ".2", "ValueError",
       "Precision not allowed in integer format specifier"},
      {5, "é", "ValueError",
       "Unknown format code '\\xe9' for object of type 'int'"},
      {true, "s", "ValueError",
       "Unknown format code 's' for object of type 'bool'"},
      {5, ",_", "ValueError", "Cannot specify both ',' and '_'."},
      {5, ",x", "ValueError", "Cannot specify ',' with 'x'."},
      {5, "._", "ValueError", "Format specifier missing precision"},
      {65, "+c", "ValueError",
       "Sign not allowed with integer format specifier 'c'"},
      {-1, "c", "ValueError", "%c arg not in range(0x110000)"},
      {1.5, "d", "ValueError",
       "Unknown format code 'd' for object of type 'float'"},
      {Value::list({1}), "s", "TypeError",
       "unsupported format string passed to list.__format__"},
      {5, "99999999999999999999", "ValueError",
       "Too many decimal digits in format string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.spec) + " on " + row.value.repr());
    try {
      // Kept in a variable so that a specification accepted by mistake shows what it produced.
      std::string got = format_value(row.value, row.spec);
      ADD_FAILURE() << "no error, got '" << got << "'";
    } catch (const Exception& error) {
      EXPECT_EQ(error.kind(), std::string(row.kind));
      EXPECT_EQ(error.text(), row.message);
    }
  }
}

TEST(Ascii, EscapesEveryNonAsciiCharacter) {
  // The escape grows with the code point: two hex digits up to 0xff, four up to 0xffff and eight
  // beyond that. The number in the list has nothing to escape and keeps its usual form.
  EXPECT_EQ(ascii(Value::list({"é", "ā", "\xF0\x9F\x98\x80", 1.5})),
            "['\\xe9', '\\u0101', '\\U0001f600', 1.5]");
  EXPECT_EQ(ascii("plain"), "'plain'");
}

// ---- against Python, live -------------------------------------------------

// JSON cannot carry inf and nan; the oracle reads {"float": "inf"}.
Value tagged_float(const char* text) { return Value(Dict{{"float", text}}); }

// Undoes tagged_float() at whatever depth it occurs, by rebuilding dicts and lists from their
// converted parts. Other values come back unchanged.
Value untag(const Value& value) {
  if (value.is_dict()) {
    const Dict& dict = value.as_dict();
    // A dict counts as a tag when "float" is its sole key. Test data must therefore not use such a
    // dict for anything else, as it would turn into a number.
    if (dict.size() == 1 && dict.contains("float")) {
      // std::stod reads "inf", "-inf" and "nan" as well as ordinary numbers.
      return std::stod(dict.at("float").as_text());
    }
    Dict out;
    for (std::size_t i = 0; i < dict.size(); ++i)
      out.set(dict.key_at(i), untag(dict.value_at(i)));
    return out;
  }
  if (value.is_list()) {
    List out;
    for (const Value& item : value.as_list()) out.push_back(untag(item));
    return out;
  }
  return value;
}

// Sends one JSON request on the script's stdin and parses its stdout. A test packs its whole table
// into a single request, so Python is started once per test and not once per case.
Value ask_python(const Value& request) {
  auto result = os::run({"/usr/bin/python3", TOLVAR_SOURCE_DIR
                         "/tests/tolvar/pytext/format_oracle.py"},
                        {.input = to_json(request)});
  // The script's stderr is attached, so a failure inside Python shows its own message here.
  EXPECT_EQ(result.status.code, 0) << result.err;
  return from_json(result.out, "format oracle");
}

// Runs one of our calls and records the outcome as data, so that an exception can be compared with
// Python's answer in the same way as a text.
Value ours(const std::function<std::string()>& call) {
  try {
    return Dict{{"ok", call()}};
  } catch (const Exception& error) {
    return Dict{{"error", error.kind()}, {"message", error.text()}};
  }
}

// Python's OverflowError for "c" out of range is a ValueError here.
Value expected_of(Value answer) {
  Dict& dict = answer.as_dict();
  // A successful answer has no "error" entry, so find() gives null and the answer passes through
  // unchanged. Just the kind is replaced; the message still has to match Python's word for word.
  if (const Value* kind = dict.find("error");
      kind && kind->as_text() == "OverflowError")
    dict.set("error", "ValueError");
  return answer;
}

TEST(FormatAgainstPython, SpecificationsOnPlainValues) {
  // The C++ type of each literal matters: 0, 0.0 and false are formatted as int, float and bool.
  // -0.0 and 5e-324 cover the sign of zero and the smallest double, while the list and the dict
  // show what happens to types that take no specification.
  List values{0,
              1,
              -1,
              7,
              255,
              -255,
              1234567,
              -9876543210LL,
              4611686018427387904LL,
              true,
              false,
              0.0,
              -0.0,
              1.0,
              0.1,
              2.5,
              -2.5,
              0.125,
              1234.5678,
              1e16,
              1e-5,
              1.5e300,
              -1e-7,
              123456789.123,
              999.9999,
              5e-324,
              tagged_float("inf"),
              tagged_float("-inf"),
              tagged_float("nan"),
              "",
              "abc",
              "é",
              "héllo wörld",
              nullptr,
              Value::list({1, "a"}),
              Dict{{"k", 1}}};
  // Each specification is applied to each value, whether it suits the type or not; for pairs that
  // do not fit, the error is what gets compared.
  List specs{"",      "s",    "d",         "10",      "<10",  ">10",     "^10",
             "*^11",  "=10",  "+",         "-",       " ",    "+10",     "010",
             "#x",    "#o",   "#b",        "X",       "#X",   "c",       ",",
             "_",     ",d",   "_x",        "_b",      ".2f",  ".0f",     "#.0f",
             "10.3f", "+.3e", "E",         "#.0e",    "g",    ".3g",     "#g",
             "#.3g",  "G",    ".1",        ".12",     "%",    ".1%",     "n",
             ".3",    "#",    "z",         "z.1f",    "z.2e", "020,.2f", "x",
             ".1s",   "é^7",  "0=+12,.2f", ">+#15_b", "0^9",  "-08.3",   " ,",
             ".0%",   "F",    "12_.1f",    ",.15g",   "q",    "10.2s",   ",c"};
  // The request carries its three keys in both tests, with an empty list for the part that is not
  // needed.
  Value answer = ask_python(
      Dict{{"values", values}, {"specs", specs}, {"templates", List{}}});
  ASSERT_TRUE(answer.is_dict());
  // The answers are nested like the loops below: first by value, then by specification, in the
  // order they were sent.
  const List& per_value = answer.as_dict().at("values").as_list();
  // Stops the test if the count is off, because the loop indexes both lists with the same number.
  ASSERT_EQ(per_value.size(), values.size());
  for (std::size_t v = 0; v < values.size(); ++v) {
    // The list keeps the tagged form that was sent to Python; our side needs the real infinity or
    // NaN.
    Value value = untag(values[v]);
    for (std::size_t s = 0; s < specs.size(); ++s) {
      const std::string& spec = specs[s].as_text();
      SCOPED_TRACE("format(" + value.repr() + ", " + spec + ")");
      // Comparing JSON text covers the result, or the error with its message, in one check, and a
      // mismatch prints both sides in readable form.
      EXPECT_EQ(to_json(ours([&] { return format_value(value, spec); })),
                to_json(expected_of(per_value[v].as_list()[s])));
    }
  }
}

TEST(FormatAgainstPython, Templates) {
  // Width, fill and count double as parts of specifications: "{count:{fill}^{width},}" becomes
  // "·^9,", which centres 12 in nine characters with three fill characters before it and four
  // after.
  Dict named{{"name", "nightly"},
             {"count", 12},
             {"rate", 87.5},
             {"items", Value::list({"a", 2, Value::list({3.25, "é"})})},
             {"results", Dict{{"passed", 7}, {"1", "one"}, {"total", 9}}},
             {"width", 9},
             {"fill", "·"},
             {"none", nullptr},
             {"flag", true}};
  List positional{"zero", 1, 2.5};
  // Working and broken templates are mixed, as the errors must agree too. {name[-1]} belongs to
  // the broken ones: "-1" is not made of digits alone, so it is taken as a text key, which a text
  // cannot be indexed with.
  const char* templates[] = {
      "plain",
      "{{}}",
      "{{{name}}}",
      "}}{{",
      "{name}",
      "{name!r:^14}",
      "{name!a}",
      "{items!r}",
      "{results!s}",
      "{results[passed]:>5d}",
      "{results[1]}",
      "{results[2]}",
      "{items[2][1]!a}",
      "{items[2][0]:+.3e}",
      "{name[0]}{name[6]}",
      "{name[-1]}",
      "{name[x]}",
      "{count:{fill}^{width},}",
      "{rate:{width}.{count}g}",
      "{rate:.02f} %",
      "{none}",
      "{none:>4}",
      "{flag}",
      "{flag:d}",
      "{flag!r:>6}",
      "{}",
      "{} {} {}",
      "{2} {0}",
      "{0}{}",
      "{}{1}",
      "{:{}}",
      "{3}",
      "{name:{width:{width}}}",
      "{",
      "}",
      "a}b",
      "{name",
      "{name:",
      "{name!",
      "{name!r",
      "{name!rr}",
      "{name!z}",
      "{name.nope}",
      "{count.nope}",
      "{items[5]}",
      "{items[]}",
      "{items.}",
      "{items[0]x}",
      "{a{b}",
      "{missing}",
      "{missing} }",
      "{0.x}",
      "{results[passed][0]}",
      "{name:d}",
      "{count:s}",
      "{rate:x}",
      "{count:.2}",
      "{name:=9}",
      "{name:+}",
      "{count:,_}",
      "{:{}{}}",
      "{!r}",
      "{[0]}",
      "{ }",
      "{-1}",
      "{0a}",
  };
  // Each case carries the same named and positional values, so the template is the one thing that
  // varies between them.
  List cases;
  for (const char* t : templates) {
    cases.push_back(
        Dict{{"t", t}, {"named", named}, {"positional", positional}});
  }
  Value answer = ask_python(
      Dict{{"values", List{}}, {"specs", List{}}, {"templates", cases}});
  ASSERT_TRUE(answer.is_dict());
  const List& results = answer.as_dict().at("templates").as_list();
  ASSERT_EQ(results.size(), cases.size());
  // Results come back in the order of the cases, so one index serves the template, its trace and
  // Python's answer.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(templates[i]);
    EXPECT_EQ(
        to_json(ours([&] { return format(templates[i], named, positional); })),
        to_json(expected_of(results[i])));
  }
}

}  // namespace
}  // namespace tolvar::pytext
