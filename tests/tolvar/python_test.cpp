/*
 * Exercises the bridge between C++ and an embedded Python interpreter: values, errors, objects,
 * modules, scripts, templates and forks, each crossing the border and checked on the far side.
 * Most tests call small functions in the fixture modules and compare the repr of the result, which
 * shows order and type. The interpreter is shared by the tests of one process and reads its search
 * path when it starts, so the fixture sets the environment before each test. The start itself is
 * checked in a separate process. The fork tests depend on the calls before and after fork being
 * made in order.
 */
#include "tolvar/python.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/value.hpp"

namespace tolvar::python {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() {
  return fs::path(TOLVAR_SOURCE_DIR) / "tests/tolvar/python";
}
fs::path templates(const char* name) { return fixtures() / "templates" / name; }

// Every test may be the one that starts the interpreter, so each sets the
// search path first.
class PythonTest : public ::testing::Test {
 protected:
  // Each test sets the same values, so it makes no difference which one starts the interpreter or
  // whether it is already running.
  void SetUp() override {
    setenv("TOLVAR_PYTHONPATH", (fixtures() / "modules").c_str(), 1);
    // No __pycache__ in the source tree.
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  }
};

/// A C++ object as a job or a runtime looks to Python.
class Job : public Object {
 public:
  std::string type_name() const override { return "Job"; }
  // The two fixed names are looked up before notes, so setting "name" from Python would store a
  // note that this method never returns. An unknown name goes on to the base class, whose
  // AttributeError the proxy test expects to see in Python.
  Value getattr(std::string_view name) const override {
    if (name == "name") return Value("nightly \u2713");
    if (name == "count") return Value(3);
    if (const Value* note = notes.find(name)) return *note;
    return Object::getattr(name);
  }
  // Stores into the public notes dict, which lets a test see from C++ what Python has set.
  void setattr(std::string_view name, Value value) override {
    notes.set(std::string(name), std::move(value));
  }
  Value getitem(const Value& key) const override {
    // Only the text "key" is found; other keys raise KeyError, so both outcomes of a subscript can
    // be tried.
    if (key == Value("key")) return Value("item");
    throw KeyError(key);
  }
  // Python objects are true by default, so false shows that the proxy really asks the C++ object.
  bool truthy() const override { return false; }
  std::string str() const override { return "job nightly"; }
  std::string repr() const override { return "<Job nightly>"; }

  Dict notes;
};

// The exception `f` throws, of its dynamic type (PythonImportError stays
// one when caught as PythonError).
template <class E, class F>
std::shared_ptr<const E> caught(F&& f) {
  try {
    f();
  } catch (const E& e) {
    // The returned pointer shares ownership of the exception_ptr but points at the exception
    // itself, which therefore outlives the catch block. Copying e instead would slice it down to
    // E.
    auto owner = std::make_shared<std::exception_ptr>(std::current_exception());
    return std::shared_ptr<const E>(owner, &e);
  }
  // Reached only when f returns normally; an exception of another type passes through to the test.
  // The throw ends the test, as there is no exception to hand back.
  ADD_FAILURE() << "nothing of the expected kind was thrown";
  throw std::logic_error("no exception");
}

TEST(PythonStart, IsLazySmallAndHonoursTheSearchPath) {
  // In this style the child runs the test binary again from the start instead of only forking, so
  // it does not inherit an interpreter that an earlier test started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process: nothing else may have started the interpreter.
  auto check = [] {
    setenv("TOLVAR_PYTHONPATH", (fixtures() / "modules").c_str(), 1);
    // Both variables are set to different directories, so the checks below can tell which of the
    // two a module came from and which comes first.
    setenv("PYTHONPATH", (fixtures() / "modules_extra").c_str(), 1);
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
    // At its default, where CPython would take it.
    signal(SIGINT, SIG_DFL);
    // Taken before Python starts and compared afterwards, since an interpreter that installs its
    // own signal handlers would replace the handler for SIGINT.
    struct sigaction sigint_before;
    sigaction(SIGINT, nullptr, &sigint_before);
    if (is_started()) {
      std::fprintf(stderr, "started before first use\n");
      std::exit(1);
    }
    // This first call is what starts the interpreter, with nothing else having asked for it.
    Dict facts = call("helpers", "interpreter_facts").as_dict();
    if (!is_started()) {
      std::fprintf(stderr, "not started after a call\n");
      std::exit(1);
    }
    std::string expected_path0 = (fixtures() / "modules").string();
    std::string expected_path1 = (fixtures() / "modules_extra").string();
    const std::vector<std::pair<std::string, Value>> rows = {
        {"jinja2", Value(false)},
        {"site", Value(false)},
        {"executable", Value("/usr/bin/python3")},
        {"encoding", Value("utf-8")},
        {"path0", Value(expected_path0)},
        {"path1", Value(expected_path1)},
        {"dont_write_bytecode", Value(true)},
    };
    for (const auto& [fact, expected] : rows) {
      // The first fact that differs is printed and ends the child with status 1, so a failure
      // names one fact and its actual value.
      if (!(facts.at(fact) == expected)) {
        std::fprintf(stderr, "%s is %s\n", fact.c_str(),
                     facts.at(fact).repr().c_str());
        std::exit(1);
      }
    }
    // "shadowed" must come from the TOLVAR_PYTHONPATH directory, which is searched first, while
    // "only_extra" shows that the PYTHONPATH directory is still reached.
    if (import_attr("shadowed", "WHO") != Value("TOLVAR_PYTHONPATH") ||
        import_attr("only_extra", "WHO") != Value("PYTHONPATH")) {
      std::fprintf(stderr, "search path order is wrong\n");
      std::exit(1);
    }
    struct sigaction sigint;
    sigaction(SIGINT, nullptr, &sigint);
    if (sigint.sa_handler != sigint_before.sa_handler) {
      std::fprintf(stderr, "Python took SIGINT\n");
      std::exit(1);
    }
    // The child has to end by exiting: a check that merely returned would fail the death test.
    std::exit(0);
  };
  // The pattern matches only empty stderr, so any warning printed by the interpreter fails the
  // test even when the status is 0.
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(PythonTest, ValuesRoundTrip) {
  Dict mixed_keys;
  mixed_keys.set(Value(1), Value("int key"));
  mixed_keys.set(Value(), Value("none key"));
  mixed_keys.set(Value("text"), Value(2.5));
  Dict ordered;
  // Inserted against alphabetical order, so a conversion that sorted the keys would show in the
  // repr.
  ordered.set("zeta", Value(1));
  ordered.set("alpha", Value(2));
  struct Row {
    const char* name;
    Value value;
  };
  // The rows take in both ends of the 64-bit range, text outside the Basic Multilingual Plane,
  // bytes that are not valid UTF-8, and dict keys that are not text. All must survive the trip to
  // Python and back.
  const Row rows[] = {
      {"null", Value()},
      {"true", Value(true)},
      {"false", Value(false)},
      {"zero", Value(0)},
      {"negative", Value(-7)},
      {"int64 max", Value(INT64_MAX)},
      {"int64 min", Value(INT64_MIN)},
      {"float", Value(1.5)},
      {"empty text", Value("")},
      {"non-ASCII", Value("h\u00e9llo \u2713 \U0001F600")},
      {"bytes that are not UTF-8", Value(std::string("\xff\xfe", 2))},
      {"nested",
       Value(List{Value(1),
                  Value(List{Value("a"), Value(Dict{{"k", Value(List{})}})})})},
      {"order kept", Value(ordered)},
      {"non-text keys", Value(mixed_keys)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Value back = call("helpers", "identity", {row.value});
    // Checked apart from equality, because values of different kinds, such as an int and a float,
    // may compare equal.
    EXPECT_EQ(back.kind(), row.value.kind());
    EXPECT_EQ(back, row.value);
    // repr shows order and the int/float/bool distinction that == hides.
    EXPECT_EQ(back.repr(), row.value.repr());
  }
}

TEST_F(PythonTest, TupleBecomesList) {
  // The brackets in the repr show a list; Python would print a tuple in parentheses.
  EXPECT_EQ(call("helpers", "pair").repr(), "[1, 'x']");
}

TEST_F(PythonTest, IntBeyond64BitsIsValueError) {
  // The number is 2 to the power 64, while the largest value that fits is 2 to the power 63 minus
  // 1. The conversion must refuse it, not wrap it to 0.
  auto error = caught<ValueError>([] { call("helpers", "big"); });
  EXPECT_STREQ(
      error->what(),
      "Python int 18446744073709551616 does not fit in a 64-bit integer");
}

TEST_F(PythonTest, PythonErrorKeepsKindMessageAndTraceback) {
  auto error = caught<PythonError>([] { call("helpers", "outer"); });
  std::string file = (fixtures() / "modules/helpers.py").string();
  EXPECT_STREQ(error->kind(), "ValueError");
  EXPECT_STREQ(error->what(), "bad value: 42");
  EXPECT_EQ(error->traceback(),
            "Traceback (most recent call last):\n"
            "  File \"" +
                file +
                "\", line 24, in outer\n"
                "    inner()\n"
                "  File \"" +
                file +
                "\", line 28, in inner\n"
                "    raise ValueError(\"bad value: 42\")\n"
                "ValueError: bad value: 42\n");
  EXPECT_FALSE(is_import_error(*error));
  // The error is copied into a new exception_ptr here, so the traceback has to travel with the
  // copy.
  EXPECT_EQ(format_exception(std::make_exception_ptr(*error)),
            error->traceback());
}

TEST_F(PythonTest, ImportErrorsMeanNotInstalled) {
  struct Row {
    const char* name;
    const char* module;
    const char* attribute;
    const char* kind;
    std::string message;
    // What module_available should answer. It is true for json even though the row is an import
    // error: the module loads and only the name is missing. A module that is there but lacks a
    // dependency counts as not available.
    bool module_imports;
  };
  const Row rows[] = {
      {"missing module", "tolvar_no_such_module", "x", "ModuleNotFoundError",
       "No module named 'tolvar_no_such_module'", false},
      {"missing dependency", "missing_dependency", "x", "ModuleNotFoundError",
       "No module named 'tolvar_no_such_dependency'", false},
      {"missing name", "json", "no_such_name", "ImportError",
       "cannot import name 'no_such_name' from 'json' "
       "(/usr/lib/python3.11/json/__init__.py)",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Caught through the base type, with the dynamic type kept for is_import_error to examine.
    auto error =
        caught<PythonError>([&] { import_attr(row.module, row.attribute); });
    EXPECT_TRUE(is_import_error(*error));
    EXPECT_STREQ(error->kind(), row.kind);
    // The expected text for json includes the path of the system's Python 3.11 library, so it is
    // tied to that installation.
    EXPECT_EQ(error->what(), row.message);
    EXPECT_EQ(module_available(row.module), row.module_imports);
    // The same failures that import_attr throws come back here as an empty optional.
    EXPECT_FALSE(try_import_attr(row.module, row.attribute).has_value());
  }
  EXPECT_TRUE(try_import_attr("json", "dumps").value().is_object());
  // Any error other than an import error is a fault to report.
  auto broken = caught<PythonError>([] { module_available("broken_import"); });
  EXPECT_STREQ(broken->kind(), "RuntimeError");
  EXPECT_STREQ(broken->what(), "broken on purpose");
  EXPECT_FALSE(is_import_error(*broken));
  auto probed =
      caught<PythonError>([] { try_import_attr("broken_import", "x"); });
  EXPECT_STREQ(probed->kind(), "RuntimeError");
  EXPECT_STREQ(probed->what(), "broken on purpose");
  // A function missing from a module that loads gives AttributeError from call, unlike
  // import_attr, which reports a missing name as ImportError. It is therefore not taken to mean
  // that something is not installed.
  auto no_function =
      caught<PythonError>([] { call("json", "no_such_function"); });
  EXPECT_STREQ(no_function->kind(), "AttributeError");
  EXPECT_FALSE(is_import_error(*no_function));
}

TEST_F(PythonTest, CppErrorsArriveAsPythonBuiltins) {
  struct Row {
    const char* name;
    std::function<void()> raise;
    List expected;  // type name, module, str(error)
  };
  // Each C++ type is paired with the builtin that Python code can catch. KeyError's text is quoted
  // because Python's str of a KeyError is the repr of its key. A plain tolvar Exception becomes
  // RuntimeError with its kind in front of the message, while a std::exception brings only its
  // message. std::invalid_argument has to be told apart from other standard exceptions, since it
  // must become ValueError.
  const Row rows[] = {
      {"ValueError",
       [] { throw ValueError("bad duration"); },
       {Value("ValueError"), Value("builtins"), Value("bad duration")}},
      {"KeyError",
       [] { throw KeyError(std::string("testbed")); },
       {Value("KeyError"), Value("builtins"), Value("'testbed'")}},
      {"AttributeError",
       [] { throw AttributeError("no attribute 'x'"); },
       {Value("AttributeError"), Value("builtins"), Value("no attribute 'x'")}},
      {"TypeError",
       [] { throw TypeError("wrong kind"); },
       {Value("TypeError"), Value("builtins"), Value("wrong kind")}},
      {"FileNotFoundError",
       [] { throw_os_error(ENOENT, "open", "/no/file"); },
       {Value("FileNotFoundError"), Value("builtins"),
        Value("[Errno 2] open failed: No such file or directory: '/no/file'")}},
      {"other tolvar kind",
       [] { throw UnicodeDecodeError("bad byte 0xff"); },
       {Value("ValueError"), Value("builtins"), Value("bad byte 0xff")}},
      {"tolvar::Exception",
       [] { throw Exception("plain"); },
       {Value("RuntimeError"), Value("builtins"), Value("Exception: plain")}},
      {"std::invalid_argument",
       [] { throw std::invalid_argument("not a number"); },
       {Value("ValueError"), Value("builtins"), Value("not a number")}},
      {"std::exception",
       [] { throw std::logic_error("broken invariant"); },
       {Value("RuntimeError"), Value("builtins"), Value("broken invariant")}},
      {"a Python error passing through",
       [] { call("helpers", "outer"); },
       {Value("ValueError"), Value("builtins"), Value("bad value: 42")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Defining the same module again replaces its function, so fail must be imported after this
    // call in each round. The lambda owns a copy of raise and does not refer to a row that ends
    // with the test.
    define_module(
        "tolvar_test.raising",
        {{"fail", [raise = row.raise](const List&, const Dict&) -> Value {
            raise();
            return Value();
          }}});
    Value fail = import_attr("tolvar_test.raising", "fail");
    // The helper returns what it saw of the exception as a list, and comparing reprs checks type
    // name, module and text at once.
    EXPECT_EQ(call("helpers", "catching", {fail}).repr(),
              Value(row.expected).repr());
  }
  define_module("tolvar_test.raising",
                {{"fail", [](const List&, const Dict&) -> Value {
                    throw_os_error(ENOENT, "open", "/no/file");
                  }}});
  // The error number and the path must be available to Python as separate values, not only inside
  // the message; 2 is ENOENT.
  EXPECT_EQ(call("helpers", "catching_errno",
                 {import_attr("tolvar_test.raising", "fail")})
                .repr(),
            "[2, '/no/file']");
}

TEST_F(PythonTest, InterruptAndExitNeverBecomeOrdinaryErrors) {
  define_module("tolvar_test.stopping",
                {{"interrupt",
                  [](const List&, const Dict&) -> Value {
                    throw KeyboardInterrupt("stop now");
                  }},
                 {"exit", [](const List&, const Dict&) -> Value {
                    throw SystemExit(3);
                  }}});
  Value interrupt = import_attr("tolvar_test.stopping", "interrupt");
  Value exit = import_attr("tolvar_test.stopping", "exit");

  // Python code that asks for KeyboardInterrupt by name can still catch one thrown in C++, with
  // its message.
  EXPECT_EQ(call("helpers", "catching_interrupt", {interrupt}),
            Value("caught: stop now"));
  // In Python these two derive from BaseException and not from Exception, so a handler for
  // ordinary errors does not stop them. They have to come out on the C++ side as their own types,
  // with message and code intact.
  auto through = caught<KeyboardInterrupt>(
      [&] { call("helpers", "swallowing", {interrupt}); });
  EXPECT_EQ(through->message(), "stop now");
  EXPECT_EQ(caught<SystemExit>([&] {
              call("helpers", "swallowing", {exit});
            })->code(),
            3);

  // Raised by Python itself.
  EXPECT_EQ(caught<KeyboardInterrupt>([] {
              call("helpers", "interrupt");
            })->message(),
            "from python");
  struct Row {
    const char* name;
    Value argument;
    int code;
  };
  // An int is the exit code itself, None means success, and a text counts as failure with code 1,
  // following the rules of Python's own exit.
  const Row rows[] = {
      {"int", Value(5), 5}, {"None", Value(), 0}, {"text", Value("failed"), 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(caught<SystemExit>([&] {
                call("helpers", "exit_with", {row.argument});
              })->code(),
              row.code);
  }
}

TEST_F(PythonTest, CppObjectIsProxiedIntoPython) {
  auto job = std::make_shared<Job>();
  // The helper uses the proxy in the ways Python code would: attributes, a subscript, an
  // assignment, str, repr and failed lookups. Each entry of the result is one answer, and the
  // failures are given as text.
  Value result = call("helpers", "walk", {Value(job)});
  EXPECT_EQ(
      result.repr(),
      Value(
          List{
              Value("nightly \u2713"), Value(3), Value("item"),
              Value("set from python"), Value("job nightly"),
              Value("<Job nightly>"), Value(false), Value(false),
              Value("KeyError: 'missing'"),
              Value("AttributeError: 'Job' object has no attribute 'missing'")})
          .repr());
  // The attribute set in Python reached the C++ object itself, not a state kept by the proxy.
  EXPECT_EQ(job->notes.at("note"), Value("set from python"));
  // The same C++ object comes back, not a copy.
  Value back = call("helpers", "identity", {Value(job)});
  EXPECT_EQ(back.as_object().get(), job.get());
}

TEST_F(PythonTest, OrderableDictIsEditedInPlaceThroughPython) {
  auto sections = std::make_shared<datastructures::OrderableDict>(
      datastructures::OrderableDict{{"x", 0}, {"a", 1}});
  // The edits are made by Python code on the shared C++ dict, and the list records what Python saw
  // along the way. The checks after it look at the same dict from C++, so both views must agree.
  Value result = call("sections", "edit", {Value(sections)});
  EXPECT_EQ(result.repr(),
            "[['a', 'c', 'b'], ['a', 'c', 'b'], "
            "['first again', 'three', 'two'], "
            "[['a', 'first again'], ['c', 'three'], ['b', 'two']], 3, True, "
            "False, 0, 'three', 'four', 'fallback', "
            "\"OrderableDict({'a': 'first again', 'c': 'three', 'b': "
            "'two'})\", True]");
  EXPECT_EQ(sections->keys(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(sections->at("a"), Value("first again"));
  // The same C++ object comes back, not a copy.
  Value back = call("helpers", "identity", {Value(sections)});
  EXPECT_EQ(back.as_object().get(), sections.get());

  // Missing texts give KeyError. An int key is a TypeError in one operation, as keys must be
  // texts, but a KeyError in another, where it is simply not found.
  EXPECT_EQ(call("sections", "errors", {Value(sections)}).repr(),
            "[\"KeyError: 'missing'\", \"KeyError: 'missing'\", "
            "\"KeyError: 'missing'\", "
            "\"TypeError: OrderableDict keys are texts, not 'int'\", "
            "'KeyError: 1', \"KeyError: 'missing'\"]");
  // None of the failed operations may have changed the dict.
  EXPECT_EQ(sections->keys(), (std::vector<std::string>{"a", "c", "b"}));
}

TEST_F(PythonTest, OrderableDictIsAFullMutableMappingInPython) {
  auto sections = std::make_shared<datastructures::OrderableDict>(
      datastructures::OrderableDict{{"a", 1}, {"b", 2}});
  Value result = call("sections", "mapping", {Value(sections)});
  // The nested lists follow the order of the operations in the helper. They show among other
  // things that the key added to a copy stays out of the original, that removing from an empty
  // dict raises KeyError, and that the object cannot be hashed, as is usual for a mutable Python
  // mapping.
  EXPECT_EQ(result.repr(),
            "[True, "
            "[['a', 'one'], ['b', 2], ['c', 3], ['d', 4]], "
            "['one', None], "
            "['OrderableDict', ['b', 'c', 'd', 'e', 'only in the copy', 'a'], "
            "False], "
            "[True, False, True, False], "
            "[['e', None], ['a', 'one'], ['b', 'c', 'd']], "
            "[0, False], "
            "\"KeyError: 'dictionary is empty'\", "
            "\"TypeError: unhashable type: '_tolvar.OrderableDict'\", "
            "\"TypeError: OrderableDict keys are texts, not 'int'\", "
            "\"TypeError: OrderableDict keys are texts, not 'int'\"]");
  // The Python code ends by emptying the mapping, and that must be visible through the C++
  // pointer.
  EXPECT_TRUE(sections->empty());
}

TEST_F(PythonTest, PythonObjectIsAHandle) {
  Value box = call("helpers", "make_box");
  ASSERT_TRUE(box.is_object());
  // The reference stays valid because box keeps the object alive for the whole test. It is const,
  // so the setattr below goes through box instead.
  const Object& handle = *box.as_object();
  EXPECT_EQ(handle.type_name(), "Box");
  EXPECT_EQ(handle.getattr("size"), Value(3));
  EXPECT_EQ(handle.getitem(Value("a")), Value(1));
  EXPECT_FALSE(handle.truthy());
  EXPECT_EQ(handle.str(), "box");
  EXPECT_EQ(handle.repr(), "Box()");
  // Errors raised by a Python object during an access arrive as the C++ kinds AttributeError and
  // KeyError. The temporary pointer returned by caught lives until the end of the full statement,
  // so what() can still be read by the comparison.
  EXPECT_STREQ(caught<AttributeError>([&] { handle.getattr("nope"); })->what(),
               "'Box' object has no attribute 'nope'");
  EXPECT_EQ(caught<KeyError>([&] { handle.getitem(Value("z")); })->text(),
            "'z'");
  box.as_object()->setattr("size", Value(4));
  EXPECT_EQ(box.getattr("size"), Value(4));
  // Passing the handle back twice must give Python its original object both times, not two
  // wrappers.
  EXPECT_EQ(call("helpers", "same", {box, box}), Value(true));
  // A plain value has no Python object to call, so the request is refused with a message that
  // names its type.
  EXPECT_STREQ(caught<TypeError>([] { call_object(Value(1)); })->what(),
               "'int' object is not a Python callable");
}

TEST_F(PythonTest, DefinedModuleImportsAsAPackage) {
  define_module("tolvar_test.pkg",
                {{"f",
                  [](const List& args, const Dict& kwargs) -> Value {
                    // Returns both arguments as they came, so the result shows how positional and
                    // keyword arguments are split: [1, 'two'] and {'x': 3}.
                    return Value(List{Value(args), Value(kwargs)});
                  }}},
                Dict{{"answer", Value(42)}});
  // After the echoed arguments come the constant 42 and the names of the module and the function.
  // The last entry shows that an undefined sibling in the same package fails like any other
  // missing module.
  EXPECT_EQ(call("helpers", "use_pkg").repr(),
            "[[[1, 'two'], {'x': 3}], 42, True, 'tolvar_test.pkg', 'f', "
            "\"No module named 'tolvar_test.other'\"]");
}

TEST_F(PythonTest, DefineModuleRejectsBadNames) {
  // Makes sure json can be imported, since the last two rows depend on a real module of that name.
  ASSERT_TRUE(module_available("json"));
  struct Row {
    const char* name;
    std::string message;
  };
  // The first four names break the rule that each dotted part is an identifier: an empty name, an
  // empty part, a leading digit, a hyphen. The json rows are well formed but would take over a
  // module made elsewhere; for "json.extra" the parent is what is refused.
  const Row rows[] = {
      {"", "python module name '' is not a dotted name of identifiers"},
      {"a..b", "python module name 'a..b' is not a dotted name of identifiers"},
      {"tolvar_test.1st",
       "python module name 'tolvar_test.1st' is not a dotted name of "
       "identifiers"},
      {"a.b-c",
       "python module name 'a.b-c' is not a dotted name of identifiers"},
      {"json",
       "python module 'json' exists already and was not made by define_module"},
      {"json.extra",
       "python module 'json' exists already and was not made by define_module"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(caught<ValueError>([&] { define_module(row.name, {}); })->what(),
              row.message);
  }
}

TEST_F(PythonTest, ExecFileRunsAScriptAndItsMain) {
  fs::path script = fixtures() / "scripts/job.py";
  // The preset must be in the module before the script's top level runs, because greeting is built
  // from it: "world" gives "hello world".
  ObjectRef module = exec_file(script, Dict{{"preset", Value("world")}});
  EXPECT_EQ(module->getattr("greeting"), Value("hello world"));
  auto job = std::make_shared<Job>();
  // Running the file does not call main; it is fetched as an attribute and called like any other
  // Python object.
  Value result = call_object(module->getattr("main"), {Value(job)});
  EXPECT_EQ(result.repr(), "['nightly \u2713', 'hello world', 'job', True]");
  EXPECT_EQ(job->notes.at("seen"), Value("main ran"));
}

TEST_F(PythonTest, ExecFileErrorsNameTheFile) {
  fs::path missing = fixtures() / "scripts/no_such_job.py";
  // A file that cannot be opened is a C++ FileNotFoundError, while the errors of the script
  // itself, below, are PythonErrors.
  EXPECT_STREQ(caught<FileNotFoundError>([&] { exec_file(missing); })->what(),
               ("[Errno 2] open failed: No such file or directory: '" +
                missing.string() + "'")
                   .c_str());

  fs::path syntax = fixtures() / "scripts/syntax_error.py";
  auto bad_syntax = caught<PythonError>([&] { exec_file(syntax); });
  EXPECT_STREQ(bad_syntax->kind(), "SyntaxError");
  // Looks only for the entry with the file and line, as the rest of the text is the parser's own
  // wording.
  EXPECT_NE(bad_syntax->traceback().find("  File \"" + syntax.string() +
                                         "\", line 2\n"),
            std::string::npos)
      << bad_syntax->traceback();

  fs::path fails = fixtures() / "scripts/fails_at_load.py";
  auto at_load = caught<PythonError>([&] { exec_file(fails); });
  EXPECT_STREQ(at_load->kind(), "ZeroDivisionError");
  // The first frame is the script's own, with nothing from the loader above it. The markers point
  // at the division because it is only part of the line.
  EXPECT_EQ(at_load->traceback(),
            "Traceback (most recent call last):\n"
            "  File \"" +
                fails.string() +
                "\", line 2, in <module>\n"
                "    y = x / 0\n"
                "        ~~^~~\n"
                "ZeroDivisionError: division by zero\n");
}

std::string duration(const Value& seconds) {
  // The filter error test relies on this throw: the text "soon" gives the message "bad duration
  // 'soon'", quotes included.
  if (!seconds.is_int()) throw ValueError("bad duration " + seconds.repr());
  // 65 seconds is 65 / 60 = 1 minute and 65 % 60 = 5 seconds, so "1m 5s".
  return std::to_string(seconds.as_int() / 60) + "m " +
         std::to_string(seconds.as_int() % 60) + "s";
}

TEST_F(PythonTest, RendersTemplates) {
  auto job = std::make_shared<Job>();
  struct Row {
    const char* name;
    TemplateRequest request;
    std::string expected;
  };
  TemplateRequest page{
      .search_path = {templates("one")},
      .name = "page.html",
      .context = Dict{{"job", Value(job)},
                      {"items", Value(List{Value("a"), Value("b")})}}};
  TemplateRequest escaped{.search_path = {templates("one")},
                          .name = "escape.html",
                          .context = Dict{{"text", Value("<b>&")}},
                          .autoescape = true};
  // A copy that differs only in the flag, so any difference in the output is due to autoescaping.
  TemplateRequest raw = escaped;
  raw.autoescape = false;
  TemplateRequest filtered{.search_path = {templates("one")},
                           .name = "filtered.html",
                           .context = Dict{{"seconds", Value(65)}},
                           .filters = {{"duration", [](const Value& v) {
                                          return Value(duration(v));
                                        }}}};
  // Directories are searched in order. shared.html must come from the first, and only_two.html is
  // found in the second although it also draws on the first, as its expected text shows.
  TemplateRequest first_wins{
      .search_path = {templates("one"), templates("two")},
      .name = "shared.html"};
  TemplateRequest second_fills{
      .search_path = {templates("one"), templates("two")},
      .name = "only_two.html"};
  Dict items{{"items", Value(List{Value(1), Value(2)})}};
  TemplateRequest blocks{.search_path = {templates("one")},
                         .name = "blocks.html",
                         .context = items};
  // The same template and data as blocks. trim_blocks drops the newline after a block tag and
  // lstrip_blocks the spaces before it; without them each tag leaves a line of two spaces in the
  // output.
  TemplateRequest trimmed = blocks;
  trimmed.trim_blocks = true;
  trimmed.lstrip_blocks = true;
  const Row rows[] = {
      {"one directory, object attributes", page, "Hello nightly \u2713, a, b."},
      {"autoescape on", escaped, "&lt;b&gt;&amp;"},
      {"autoescape off", raw, "<b>&"},
      {"custom filter", filtered, "took 1m 5s"},
      {"first directory wins", first_wins, "from one"},
      {"second directory fills in", second_fills, "only in two: from one"},
      {"blocks kept", blocks,
       "<ul>\n  \n  <li>1</li>\n  \n  <li>2</li>\n  \n</ul>"},
      {"blocks trimmed", trimmed, "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(render_template(row.request), row.expected);
  }
}

TEST_F(PythonTest, TemplateErrorsNameFileAndLine) {
  std::string one = templates("one").string();
  std::string two = templates("two").string();
  // The value is a text, which makes the C++ filter throw inside the render. The error passes
  // through Python and must come out with the template's name and line added.
  TemplateRequest bad_filter{.search_path = {templates("one")},
                             .name = "filtered.html",
                             .context = Dict{{"seconds", Value("soon")}},
                             .filters = {{"duration", [](const Value& v) {
                                            return Value(duration(v));
                                          }}}};
  struct Row {
    const char* name;
    TemplateRequest request;
    const char* kind;
    std::string message;
  };
  // Messages begin with the full path and the line in the template, here 3, 2 and 1. A template
  // that is not found has no line, so its message lists the directories searched, in order.
  const Row rows[] = {
      {"syntax error",
       {.search_path = {templates("one")}, .name = "broken.html"},
       "TemplateSyntaxError",
       one + "/broken.html:3: unexpected 'end of print statement'"},
      {"undefined",
       {.search_path = {templates("one")}, .name = "undefined.html"},
       "UndefinedError",
       one + "/undefined.html:2: 'missing' is undefined"},
      {"missing template",
       {.search_path = {templates("one"), templates("two")},
        .name = "nowhere.html"},
       "TemplateNotFound",
       "template 'nowhere.html' not found in " + one + ", " + two},
      {"filter error", bad_filter, "ValueError",
       one + "/filtered.html:1: bad duration 'soon'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = caught<PythonError>([&] { render_template(row.request); });
    EXPECT_STREQ(error->kind(), row.kind);
    EXPECT_EQ(error->what(), row.message);
    // Only the opening is compared, since the frames in between belong to the template library.
    EXPECT_TRUE(
        error->traceback().starts_with("Traceback (most recent call last):\n"))
        << error->traceback();
  }
  // With no directories given the request is refused as a C++ ValueError, not reported as a
  // missing template.
  EXPECT_STREQ(caught<ValueError>([] {
                 render_template({.name = "page.html"});
               })->what(),
               "template 'page.html': no template directories given");
}

TEST_F(PythonTest, StreamedRenderMatchesWholeRender) {
  TemplateRequest big{.search_path = {templates("one")},
                      .name = "big.html",
                      .context = Dict{{"count", Value(20000)}}};
  std::vector<std::string> pieces;
  // Each piece is copied into a string because a string_view does not own its bytes.
  render_template_to(
      big, [&](std::string_view piece) { pieces.emplace_back(piece); });
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  // More than one piece shows that the output was really delivered in parts. The lines run from 0
  // to 19999, so the checks at both ends would notice a lost first or last piece.
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_EQ(joined, render_template(big));
  EXPECT_TRUE(joined.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(joined.ends_with("line 19999\n"));

  // A failing sink stops the render with its own error.
  auto error = caught<OSError>([&] {
    render_template_to(
        big, [](std::string_view) { throw OSError("write to page failed"); });
  });
  EXPECT_STREQ(error->what(), "write to page failed");
}

int child_status(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait before the child has ended, so the call is repeated in that
  // case.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives 128 plus the signal number, as in a shell, so it cannot be
  // mistaken for a normal exit with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(PythonTest, MarkupsafeSpeedupsImport) {
  EXPECT_TRUE(import_attr("markupsafe._speedups", "escape").is_object());
  // From a module loaded RTLD_LOCAL, where libpython's symbols are not
  // global unless we make them so.
  std::string probe =
      std::string(TOLVAR_BUILD_DIR) + "/tests/python_dlopen_probe";
  std::string module =
      std::string(TOLVAR_BUILD_DIR) + "/tests/libpython_speedups_plugin.so";
  // No fork hooks are needed here, as the child runs no Python before exec replaces it.
  pid_t pid = fork();
  if (pid == 0) {
    execl(probe.c_str(), probe.c_str(), module.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and buffered output inherited from
    // the parent. The probe's own failures use 1 and 2, so 127 points to the launch.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(child_status(pid), 0);
}

// The child answers through its exit status: 0 when Python still works.
[[noreturn]] void child_runs_python() {
  // Has to come before any call into Python, as the interpreter was prepared for the fork by the
  // parent.
  after_fork_child();
  int code = 1;
  try {
    // The exit code separates the failures: 1 is a wrong answer and 2 an exception.
    if (call("helpers", "add", {Value(2), Value(3)}) == Value(5)) code = 0;
  } catch (...) {
    code = 2;
  }
  // Must not return, or the child would go on running the rest of the test suite alongside its
  // parent.
  _exit(code);
}

int fork_and_check() {
  // The order is fixed: prepare, fork, then let parent and child each resume Python in its own
  // way. The parent's step also runs when fork fails, since the preparation has to be undone then
  // too.
  before_fork();
  pid_t pid = fork();
  if (pid == 0) child_runs_python();
  after_fork_parent();
  if (pid < 0) return -1;
  return child_status(pid);
}

TEST_F(PythonTest, ChildOfForkRunsPython) {
  // Without this the interpreter might first start in the child, and the fork of a running one
  // would go untested.
  ensure_started();
  EXPECT_EQ(fork_and_check(), 0);
  // From inside a C++ callable that Python called, as a job file's run().
  define_module("tolvar_test.forking", {{"fork", [](const List&, const Dict&) {
                                           // Here the fork happens with Python frames on the
                                           // stack. The child never returns into them, as it ends
                                           // with _exit, and only the parent hands the status back
                                           // to Python.
                                           return Value(fork_and_check());
                                         }}});
  EXPECT_EQ(call("helpers", "fork_from_python",
                 {import_attr("tolvar_test.forking", "fork")}),
            Value(0));
  // The parent's interpreter must still work after both forks.
  EXPECT_EQ(call("helpers", "add", {Value(1), Value(1)}), Value(2));
}

}  // namespace
}  // namespace tolvar::python

namespace tolvar::python {
namespace {

// Uses no fixture, as the names asked for belong to the standard library or do not exist. The
// three that are found differ in kind, so a lookup that handled only plain .py files would fail.
TEST(PythonPath, ModuleOnPathWithoutStartingTheInterpreter) {
  EXPECT_TRUE(module_on_path("json"));          // a package
  EXPECT_TRUE(module_on_path("email.mime"));    // a dotted subpackage
  EXPECT_TRUE(module_on_path("_json"));         // an extension module
  EXPECT_FALSE(module_on_path("no_such_package_here"));
  EXPECT_FALSE(search_path().empty());
}

}  // namespace
}  // namespace tolvar::python
