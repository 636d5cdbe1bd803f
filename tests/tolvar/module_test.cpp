/*
 * Drives the module loader against real shared libraries: finding them by dotted path, reading the
 * classes, attributes, functions and hooks they register, and the exact text of the errors when
 * that fails. Each test starts without TOLVAR_PATH, so only the build and install library
 * directories are searched until it calls set_path. No test unloads a module, so tests run in one
 * process share the loader's registry; that is why they compare addresses to prove identity and
 * measure counters as differences. Error cases are tables of deferred calls, each checked for the
 * exception's kind and its whole message.
 */
#include "tolvar/module.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "modules/stages.hpp"
#include "support/temp_dir.hpp"
#include "tolvar/cli/parser.hpp"
#include "tolvar/errors.hpp"

// The runtime and the plugin reporter belong to the runner core, which this
// executable does not link; the test modules only hand them on, so empty
// classes stand in for them here.
namespace tolvar::runvex {
// Must be a complete type: the fixture holds one by value, and its address is what shows that a
// component got this runtime.
class Runtime {};
class PluginReporter {};
}  // namespace tolvar::runvex

namespace tolvar::module {
namespace {

namespace fs = std::filesystem;
using runvex::Component;

// Resolves symlinks and dot segments in the build directory, because tests compare this path
// literally with Module::file() and with paths inside error messages. The weak form also accepts a
// path whose tail does not exist.
fs::path lib_dir() {
  return fs::weakly_canonical(fs::path(TOLVAR_BUILD_DIR) / "lib");
}
// Kept exactly as configured, without resolving symlinks, since the expected search path and error
// messages contain this spelling.
fs::path install_lib_dir() { return fs::path(TOLVAR_INSTALL_LIB_DIR); }

// Turns a pointer into a signed integer that fits a Value, so it can be compared with the
// "reporter" attribute of a component; there 0 means that no reporter was handed over.
std::intptr_t address_of(const void* p) {
  return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Builds an expected call log, e.g. texts({"pre_job()"}) is a List of one text Value, comparable
// with the "calls" attribute.
List texts(std::initializer_list<const char*> items) {
  List list;
  for (const char* item : items) list.emplace_back(item);
  return list;
}

// Isolates each test from the caller's TOLVAR_PATH and supplies the runtime that components are
// built for. It does not reset the loader, so a module loaded by one test is still loaded in the
// next one of the same process.
class ModuleLoader : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The value is copied into a string before unsetenv, after which the pointer from getenv may
    // no longer be used.
    if (const char* path = std::getenv("TOLVAR_PATH")) saved_path_ = path;
    unsetenv("TOLVAR_PATH");
  }

  void TearDown() override {
    // An empty optional means the variable was unset, which differs from set but empty: the first
    // is removed again, the second is restored as "".
    if (saved_path_) {
      setenv("TOLVAR_PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("TOLVAR_PATH");
    }
  }

  static void set_path(const std::string& value) {
    setenv("TOLVAR_PATH", value.c_str(), 1);
  }

  // Runs one hook the way the plugin base will: through the erased table.
  static List run_hook(const ClassSpec& spec, Stage stage, Component& object,
                       runvex::PluginReporter& reporter) {
    // The fixed ids show up in the recorded calls, as in "post_job(job-1)", so the expected rows
    // depend on them.
    tolvar_test::Job job("job-1");
    tolvar_test::Task task("task-1");
    bool job_stage = stage == Stage::pre_job || stage == Stage::post_job;
    // Job and Task are unrelated operand types for the conditional, so one arm is cast to the
    // shared base and the other converts to it. The reference binds to the local object itself,
    // which the hook can then take back to its real type.
    runvex::StageObject& obj =
        job_stage ? static_cast<runvex::StageObject&>(job) : task;
    spec.hook(stage)(object, obj, reporter);
    // This is the object's whole log, not just the latest call, so callers pass a freshly
    // constructed object to see one entry.
    return object.getattr("calls").as_list();
  }

  // Components refer to this object by address, so those a test builds must not outlive the
  // fixture.
  runvex::Runtime runtime_;
  std::optional<std::string> saved_path_;
};

// Compares addresses rather than contents: a second load, loaded_module and the entry in loaded()
// must all lead to the one Module, or the library would have been registered again.
TEST_F(ModuleLoader, LoadsByDottedPathFromTheLibraryDirectoryOnce) {
  const Module& animals = load("tolvar_test.modules.animals");
  EXPECT_EQ(animals.name(), "tolvar_test.modules.animals");
  EXPECT_EQ(animals.file(), lib_dir() / "tolvar_test/modules/animals.so");
  EXPECT_FALSE(animals.is_builtin());
  EXPECT_EQ(&load("tolvar_test.modules.animals"), &animals);
  EXPECT_EQ(&loaded_module("tolvar_test.modules.animals"), &animals);
  ASSERT_TRUE(loaded().contains("tolvar_test.modules.animals"));
  EXPECT_EQ(&loaded().find("tolvar_test.modules.animals")->second, &animals);
}

TEST_F(ModuleLoader, FindsAModuleOnTolvarPathOnly) {
  const std::string dotted = "tolvar_test.elsewhere.birds";
  const fs::path root = fs::path(TOLVAR_BUILD_DIR) / "tests/module_path";
  // The failing attempt has to come before the successful one. Once the module is loaded, load
  // returns it without needing the search path, and this error could not be seen.
  try {
    load(dotted);
    FAIL() << "found without TOLVAR_PATH";
  } catch (const ModuleNotFoundError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "No module named 'tolvar_test.elsewhere.birds' (searched: " +
            (lib_dir() / "tolvar_test/elsewhere/birds.so").string() + ", " +
            (install_lib_dir() / "tolvar_test/elsewhere/birds.so").string() +
            ")");
  }
  // A failed search leaves no entry behind, so the load below searches again with the new path.
  EXPECT_FALSE(loaded().contains(dotted));

  // Empty entries are ignored; a directory without the file is passed over.
  set_path(":" + dir().string() + "::" + root.string() + ":");
  const Module& birds = load(dotted);
  EXPECT_EQ(birds.file(), root / "tolvar_test/elsewhere/birds.so");
  EXPECT_EQ(birds.get_class("Bird").construct(runtime_)->class_name(), "Bird");

  unsetenv("TOLVAR_PATH");
  // The file can no longer be found through the search path here, so success with the same address
  // proves that loaded modules are looked up first.
  EXPECT_EQ(&load(dotted), &birds);
}

// The entries read dir, empty, lib_dir, dir, and the two defaults follow. The empty one is dropped
// and the first occurrence wins, so lib_dir keeps its earlier place and is not repeated as a
// default.
TEST_F(ModuleLoader, SearchPathPutsTolvarPathFirstAndListsEachDirectoryOnce) {
  set_path(dir().string() + "::" + lib_dir().string() + ":" + dir().string());
  EXPECT_EQ(search_path(),
            (std::vector<fs::path>{dir(), lib_dir(), install_lib_dir()}));
}

// Covers what a Module exposes after loading. Attributes and functions are separate tables:
// DEFAULT_CONFIGURATION is an attribute and so is not reported as a function.
TEST_F(ModuleLoader, ModuleKeepsItsClassesAttributesAndTypedFunctions) {
  const Module& animals = load("tolvar_test.modules.animals");
  std::vector<std::string> names;
  for (const ClassSpec& spec : animals.classes()) {
    names.push_back(spec.path());
    EXPECT_EQ(spec.module_path, "tolvar_test.modules.animals");
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"tolvar_test.modules.animals.Animal",
                                      "tolvar_test.modules.animals.Cat"}));
  EXPECT_EQ(animals.attribute("DEFAULT_CONFIGURATION"),
            Value("plugins:\n  Animal: {}\n"));
  EXPECT_EQ(animals.attribute("__runvex_infra__"), Value(true));
  // find_attribute answers a missing name with null, while attribute() throws for the same name in
  // the table below.
  EXPECT_EQ(animals.find_attribute("main"), nullptr);
  EXPECT_TRUE(animals.has_function("count_animals"));
  EXPECT_FALSE(animals.has_function("DEFAULT_CONFIGURATION"));

  int before = animals.function<int()>("count_animals")();
  // The returned object is a temporary destroyed at the end of this statement, yet the count still
  // rises by one, so the function counts constructions and not living animals. Other tests may
  // have built some already, hence the comparison with `before`.
  find_class_path("tolvar_test.modules.animals.Animal").construct(runtime_);
  EXPECT_EQ(animals.function<int()>("count_animals")(), before + 1);

  struct Row {
    const char* name;
    // Wrapped in a function so that the throw happens inside the try block of the loop and not
    // while the table is built.
    std::function<void()> call;
    std::string kind;
    std::string message;
  };
  // The requested signature must match the registered one exactly. long() is refused although an
  // int would convert to long, because the stored function is recovered by its type; the message
  // shows both types.
  const Row rows[] = {
      {"missing attribute", [&] { animals.attribute("main"); },
       "AttributeError",
       "module 'tolvar_test.modules.animals' has no attribute 'main'"},
      {"missing function", [&] { animals.function<int()>("main"); },
       "AttributeError",
       "module 'tolvar_test.modules.animals' has no attribute 'main'"},
      {"other return type", [&] { animals.function<long()>("count_animals"); },
       "TypeError",
       "Function 'count_animals' of module 'tolvar_test.modules.animals' has "
       "type int (), "
       "not long ()"},
      {"other parameters",
       [&] { animals.function<int(const Value&)>("count_animals"); },
       "TypeError",
       "Function 'count_animals' of module 'tolvar_test.modules.animals' has "
       "type int (), "
       "not int (tolvar::Value const&)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      // ADD_FAILURE records the failure and goes on, so one row that does not throw does not hide
      // the results of the later rows.
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// Checks that the public construct() and the raw factory both yield a component that knows its
// runtime and its registered name.
TEST_F(ModuleLoader, FactoryBuildsANamedComponentForTheRuntime) {
  struct Row {
    const char* path;
    const char* name;
  };
  const Row rows[] = {
      {"tolvar_test.modules.animals.Animal", "Animal"},
      {"tolvar_test.modules.animals.Cat", "Cat"},
      {"tolvar_test.modules.dogs.Dog", "Dog"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const ClassSpec& spec = find_class_path(row.path);
    EXPECT_EQ(spec.name, row.name);
    std::unique_ptr<Component> objects[] = {spec.construct(runtime_),
                                            spec.factory(runtime_)};
    for (const std::unique_ptr<Component>& object : objects) {
      ASSERT_NE(object, nullptr);
      // Compared by address: the component must refer to the fixture's runtime, not to another
      // instance.
      EXPECT_EQ(&object->runtime(), &runtime_);
      EXPECT_EQ(object->class_name(), row.name);
      EXPECT_EQ(object->type_name(), row.name);
      EXPECT_EQ(object->repr(), std::string("<") + row.name + " object>");
    }
  }
}

// A hook may take nothing, the stage object, or the stage object and the reporter; the erased
// table has one call form for all. Animal shows the three forms in pre_job, post_job and pre_task,
// and lacks post_task.
TEST_F(ModuleLoader, HooksRunInTheFormTheirParametersDeclare) {
  runvex::PluginReporter reporter;
  struct Row {
    const char* path;
    Stage stage;
    bool present;
    List calls;
    // True only for hooks that declare the reporter parameter; for the others the component's
    // "reporter" attribute must still be 0.
    bool gets_reporter;
  };
  const Row rows[] = {
      {"tolvar_test.modules.animals.Animal", Stage::pre_job, true,
       texts({"pre_job()"}), false},
      {"tolvar_test.modules.animals.Animal", Stage::post_job, true,
       texts({"post_job(job-1)"}), false},
      {"tolvar_test.modules.animals.Animal", Stage::pre_task, true,
       texts({"pre_task(task-1, reporter)"}), true},
      {"tolvar_test.modules.animals.Animal",
       Stage::post_task,
       false,
       {},
       false},
      {"tolvar_test.modules.animals.Cat", Stage::pre_job, false, {}, false},
      {"tolvar_test.modules.animals.Cat", Stage::post_job, false, {}, false},
      {"tolvar_test.modules.animals.Cat", Stage::pre_task, false, {}, false},
      {"tolvar_test.modules.animals.Cat", Stage::post_task, false, {}, false},
      // Inherited from Animal, in another module.
      {"tolvar_test.modules.dogs.Dog", Stage::pre_job, true,
       texts({"pre_job()"}), false},
      {"tolvar_test.modules.dogs.Dog", Stage::pre_task, true,
       texts({"pre_task(task-1, reporter)"}), true},
      // Its own, hiding Animal's.
      {"tolvar_test.modules.dogs.Dog", Stage::post_job, true,
       texts({"Dog.post_job(job-1)"}), false},
      {"tolvar_test.modules.dogs.Dog", Stage::post_task, true,
       texts({"Dog.post_task(task-1)"}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " +
                 std::string(stage_name(row.stage)));
    const ClassSpec& spec = find_class_path(row.path);
    // Fatal on purpose: a mismatch ends the test before an absent hook could be called.
    ASSERT_EQ(spec.has_hook(row.stage), row.present);
    EXPECT_EQ(static_cast<bool>(spec.hook(row.stage)), row.present);
    if (!row.present) continue;
    // A new object for each row keeps its call log to the single hook under test and its reporter
    // value at the initial 0.
    std::unique_ptr<Component> object = spec.construct(runtime_);
    EXPECT_EQ(run_hook(spec, row.stage, *object, reporter), row.calls);
    EXPECT_EQ(object->getattr("reporter"),
              Value(row.gets_reporter ? address_of(&reporter) : 0));
  }
}

// The module logs each configure_parser call as text, which lets this test see that the parser and
// the legacy flag arrive unchanged through the erased entry.
TEST_F(ModuleLoader, ConfigureParserIsRegisteredWhenTheClassHasOne) {
  cli::ArgumentParser parser;
  // The parser's address in decimal, the form in which the module's log identifies the parser it
  // was given.
  const std::string at =
      std::to_string(reinterpret_cast<std::uintptr_t>(&parser));
  const Module& animals = load("tolvar_test.modules.animals");
  auto parser_calls = animals.function<std::string()>("parser_calls");

  struct Row {
    const char* path;
    bool present;
    // The flag to pass, not a property of the class: Animal is called with true and Dog with
    // false, so both words appear in the log.
    bool legacy;
  };
  const Row rows[] = {
      {"tolvar_test.modules.animals.Animal", true, true},
      {"tolvar_test.modules.animals.Cat", false, false},
      {"tolvar_test.modules.dogs.Dog", true, false},  // inherited
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const ClassSpec& spec = find_class_path(row.path);
    ASSERT_EQ(spec.has_configure_parser(), row.present);
    if (!row.present) continue;
    // The log is kept in the module and grows with every call, so each row checks only what was
    // appended. For Animal that is "configure_parser(", the address, and ", legacy)".
    std::string before = parser_calls();
    spec.configure_parser(parser, row.legacy);
    EXPECT_EQ(parser_calls(), before + "configure_parser(" + at + ", " +
                                  (row.legacy ? "legacy" : "modern") + ")");
  }
}

TEST_F(ModuleLoader, ImportedModuleIsTheSameLibraryItsImporterLinks) {
  // Loading dogs maps animals through the link before animals is loaded by
  // name; both must then share one copy of animals' code and data.
  const ClassSpec& dog = find_class_path("tolvar_test.modules.dogs.Dog");
  // Loaded by name only after dogs has been mapped, the order under test. The function returned
  // reads the counter in the library that load found.
  auto count =
      load("tolvar_test.modules.animals").function<int()>("count_animals");
  int before = count();
  dog.construct(runtime_);
  // Building a Dog runs Animal's constructor through the link. If the loader had mapped a second
  // copy of animals, that copy's counter would stay at `before`.
  EXPECT_EQ(count(), before + 1);
}

// Walks through the ways a load can fail, from a malformed name through a missing or unreadable
// file to a registration that goes wrong. Each has its own message, and none may leave an entry in
// loaded().
TEST_F(ModuleLoader, LoadErrorsNameTheFileAndTheFault) {
  fs::create_directories(dir() / "tolvar_test/broken");
  {
    std::ofstream garbage(dir() / "tolvar_test/broken/garbage.so");
    // These 101 bytes exceed the 64-byte header of a 64-bit ELF file, so the dynamic linker gets
    // as far as judging the header's content and reports it as invalid instead of calling the file
    // too short.
    garbage << std::string(100, 'x') << '\n';
  }
  // Puts the temporary directory ahead of the library directory, which is why it comes first in
  // the "searched" list for nowhere.so.
  set_path(dir().string());
  auto lib_file = [](const char* name) {
    return (lib_dir() / "tolvar_test/modules" / name).string();
  };
  // Begins with the quote that closes the module path, so a row appends it directly: "Invalid
  // module path 'a/b" plus this gives the full message.
  const std::string invalid =
      "': expected identifiers joined by dots, like 'a.b.c'";
  struct Row {
    std::string dotted;
    std::string kind;
    std::string message;
  };
  // The first seven names are refused as ValueError before any search, so their messages list no
  // directories. From "nowhere" on the names are well formed, and the failure comes from the
  // search, the linker or the registration.
  const Row rows[] = {
      {"", "ValueError", "Invalid module path '" + invalid},
      {"a/b", "ValueError", "Invalid module path 'a/b" + invalid},
      {"a..b", "ValueError", "Invalid module path 'a..b" + invalid},
      {".a", "ValueError", "Invalid module path '.a" + invalid},
      {"a.", "ValueError", "Invalid module path 'a." + invalid},
      {"a.1b", "ValueError", "Invalid module path 'a.1b" + invalid},
      {"a.b-c", "ValueError", "Invalid module path 'a.b-c" + invalid},
      {"tolvar_test.modules.nowhere", "ModuleNotFoundError",
       "No module named 'tolvar_test.modules.nowhere' (searched: " +
           (dir() / "tolvar_test/modules/nowhere.so").string() + ", " +
           lib_file("nowhere.so") + ", " +
           (install_lib_dir() / "tolvar_test/modules/nowhere.so").string() +
           ")"},
      {"tolvar_test.broken.garbage", "ImportError",
       "Cannot load module 'tolvar_test.broken.garbage' from " +
           (dir() / "tolvar_test/broken/garbage.so").string() +
           ": invalid ELF header"},
      {"tolvar_test.modules.no_entry", "ImportError",
       "Cannot load module 'tolvar_test.modules.no_entry' from " +
           lib_file("no_entry.so") +
           ": it defines no entry point 'tolvar_module_init_v1' (write one "
           "with "
           "TOLVAR_MODULE)"},
      {"tolvar_test.modules.misnamed", "ImportError",
       "Cannot load module 'tolvar_test.modules.misnamed' from " +
           lib_file("misnamed.so") +
           ": the file registers module 'tolvar_test.modules.other_name'"},
      {"tolvar_test.modules.raises", "ImportError",
       "Cannot load module 'tolvar_test.modules.raises' from " +
           lib_file("raises.so") +
           ": registration failed: ValueError: no licence for module "
           "'tolvar_test.modules.raises'"},
      {"tolvar_test.modules.duplicate", "ImportError",
       "Cannot load module 'tolvar_test.modules.duplicate' from " +
           lib_file("duplicate.so") +
           ": registration failed: ValueError: Class 'Pet' registered twice in "
           "module "
           "'tolvar_test.modules.duplicate': by tolvar_test::Hamster and by "
           "tolvar_test::Gerbil"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dotted);
    try {
      load(row.dotted);
      ADD_FAILURE() << "loaded";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
    EXPECT_FALSE(loaded().contains(row.dotted));
  }
  // misnamed.so registers itself under this other name. The mismatch must not leave it loaded
  // under that name either, or a later lookup would find a module that was refused.
  EXPECT_FALSE(loaded().contains("tolvar_test.modules.other_name"));
}

// Unlike the ValueError in the `raises` module, which is wrapped in an ImportError, a
// KeyboardInterrupt leaves load with its own type so that the user's interrupt is not mistaken for
// a broken module.
TEST_F(ModuleLoader, InterruptDuringRegistrationPassesThrough) {
  EXPECT_THROW(load("tolvar_test.modules.interrupted"), KeyboardInterrupt);
  EXPECT_FALSE(loaded().contains("tolvar_test.modules.interrupted"));
}

// Lookup has two stages, module then class, and the error tells which one failed: an unknown class
// lists the classes that exist, an unknown module lists the files searched.
TEST_F(ModuleLoader, ClassLookUpErrorsSayWhatWasLookedForAndWhere) {
  const std::string animals_file =
      (lib_dir() / "tolvar_test/modules/animals.so").string();
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string kind;
    std::string message;
  };
  // A class path is split at its last dot. "animals.Cat.Tail" therefore asks for class Tail in a
  // module animals.Cat, and "tolvar_test..Animal" leaves the module part "tolvar_test.", which is
  // then refused as a module path.
  const Row rows[] = {
      {"unknown class",
       [] { find_class("tolvar_test.modules.animals", "Horse"); },
       "ImportError",
       "cannot import name 'Horse' from 'tolvar_test.modules.animals' (" +
           animals_file + "); its classes: Animal, Cat"},
      {"unknown class by path",
       [] { find_class_path("tolvar_test.modules.animals.Horse"); },
       "ImportError",
       "cannot import name 'Horse' from 'tolvar_test.modules.animals' (" +
           animals_file + "); its classes: Animal, Cat"},
      {"split at the last dot",
       [] { find_class_path("tolvar_test.modules.animals.Cat.Tail"); },
       "ModuleNotFoundError",
       "No module named 'tolvar_test.modules.animals.Cat' (searched: " +
           (lib_dir() / "tolvar_test/modules/animals/Cat.so").string() + ", " +
           (install_lib_dir() / "tolvar_test/modules/animals/Cat.so").string() +
           ")"},
      {"no module part", [] { find_class_path("Keepsake"); }, "ValueError",
       "Invalid class path 'Keepsake': expected 'module.path.ClassName'"},
      {"no class part", [] { find_class_path("tolvar_test.modules.animals."); },
       "ValueError",
       "Invalid class path 'tolvar_test.modules.animals.': expected "
       "'module.path.ClassName'"},
      {"bad module part", [] { find_class_path("tolvar_test..Animal"); },
       "ValueError",
       "Invalid module path 'tolvar_test.': expected identifiers joined by "
       "dots, like "
       "'a.b.c'"},
      {"not loaded", [] { loaded_module("tolvar_test.modules.never"); },
       "KeyError", "'tolvar_test.modules.never'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

// A platform-provided module: its class lives in this executable.
class Toolbox : public Component {
 public:
  using Component::Component;
  // Declares only the task parameter, so the table built by add_class has to adapt the call and
  // drop the reporter.
  void post_task(tolvar_test::Task& task) {
    calls_.emplace_back("post_task(" + task.id + ")");
  }
  // Exposes the log under the name run_hook reads; every other name goes to the base class.
  Value getattr(std::string_view name) const override {
    return name == "calls" ? Value(calls_) : Component::getattr(name);
  }

 private:
  List calls_;
};

// A built-in module has no file, yet load, loaded_module and find_class_path must treat it like
// any other from registration on. The registration lasts for the process, so no other test may
// register the same dotted name.
TEST_F(ModuleLoader, BuiltinModuleIsLoadedFromRegistrationOn) {
  const std::string dotted = "tolvar_test.builtin.tools";
  // The callback fills the module before register_builtin returns, so its classes and attributes
  // can be used at once.
  const Module& tools = register_builtin(dotted, [](ModuleBuilder& m) {
    m.add_class<Toolbox>("Toolbox");
    m.attribute("__runvex_infra__", true);
  });
  EXPECT_TRUE(tools.is_builtin());
  EXPECT_EQ(tools.file(), fs::path());
  EXPECT_EQ(&loaded_module(dotted), &tools);
  EXPECT_EQ(&load(dotted), &tools);
  EXPECT_EQ(tools.attribute("__runvex_infra__"), Value(true));

  const ClassSpec& spec = find_class_path(dotted + ".Toolbox");
  runvex::PluginReporter reporter;
  std::unique_ptr<Component> object = spec.construct(runtime_);
  EXPECT_EQ(object->repr(), "<Toolbox object>");
  EXPECT_FALSE(spec.has_hook(Stage::pre_task));
  EXPECT_EQ(run_hook(spec, Stage::post_task, *object, reporter),
            texts({"post_task(task-1)"}));

  const std::string animals_file =
      (lib_dir() / "tolvar_test/modules/animals.so").string();
  // Ensures that the name is already taken by a file for the second row, even when this test runs
  // alone.
  load("tolvar_test.modules.animals");
  // Registers no contents; the rows that use it must be refused because of the name alone.
  auto nothing = [](ModuleBuilder&) {};
  struct Row {
    const char* name;
    std::function<void()> call;
    std::string kind;
    std::string message;
  };
  const Row rows[] = {
      {"registered twice", [&] { register_builtin(dotted, nothing); },
       "ValueError",
       "Cannot register built-in module 'tolvar_test.builtin.tools': it is "
       "already "
       "registered as built-in"},
      {"taken by a file",
       [&] { register_builtin("tolvar_test.modules.animals", nothing); },
       "ValueError",
       "Cannot register built-in module 'tolvar_test.modules.animals': it is "
       "already loaded "
       "from " +
           animals_file},
      {"registration throws",
       [] {
         // An exception from the callback is wrapped in an ImportError that keeps the original
         // kind and text, here KeyError: 'colour'.
         register_builtin("tolvar_test.builtin.broken", [](ModuleBuilder&) {
           throw KeyError(std::string("colour"));
         });
       },
       "ImportError",
       "Cannot register built-in module 'tolvar_test.builtin.broken': "
       "registration failed: "
       "KeyError: 'colour'"},
      {"bad class name",
       [] {
         // A dot in a class name would make its class path ambiguous, since find_class_path splits
         // at the last dot: "Tool.box" would be read as class box in a module ending in Tool.
         register_builtin(
             "tolvar_test.builtin.badly_named",
             [](ModuleBuilder& m) { m.add_class<Toolbox>("Tool.box"); });
       },
       "ImportError",
       "Cannot register built-in module 'tolvar_test.builtin.badly_named': "
       "registration "
       "failed: ValueError: Invalid class name 'Tool.box' in module "
       "'tolvar_test.builtin.badly_named': expected an identifier"},
      {"bad name", [&] { register_builtin("tolvar_test/tools", nothing); },
       "ValueError",
       "Invalid module path 'tolvar_test/tools': expected identifiers joined "
       "by dots, like "
       "'a.b.c'"},
      {"unknown class", [&] { tools.get_class("Hammer"); }, "ImportError",
       "cannot import name 'Hammer' from 'tolvar_test.builtin.tools' "
       "(built-in); its "
       "classes: Toolbox"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.call();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // A registration that threw must not leave a half-filled module behind.
  EXPECT_FALSE(loaded().contains("tolvar_test.builtin.broken"));
  // The refused attempt to take over this name has left the module loaded from the file in place.
  EXPECT_EQ(&load("tolvar_test.modules.animals"),
            &loaded_module("tolvar_test.modules.animals"));
}

}  // namespace
}  // namespace tolvar::module
