// The Ixia HLTAPI Tcl variables, with stand-in tcl_brel and ixia_tcl
// packages written for each case into a directory on the interpreter's
// path.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tolvar/manifest/support.hpp"
#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/manifest/cradle.hpp"

namespace tolvar::runvex::manifest {
namespace {

namespace fs = std::filesystem;
using datastructures::NestedAttrDict;
using ::tolvar::manifest::testing::ManifestTest;

// Checks how `update_runtime_ixia` turns the versions listed by the Python packages tcl_brel and
// ixia_tcl into environment entries of a runtime, and which errors and log lines come with them. A
// case writes its packages into one directory shared by the suite, runs the update, compares the
// environment as text and then has the packages removed from disk and from Python's caches. The
// directory has to be on the interpreter's path before Python first starts, so it lives as long as
// the suite while its contents change from case to case. The last test goes through `main` to see
// where these entries land among the others.
class Ixia : public ManifestTest {
 protected:
  static void SetUpTestSuite() {
    // The interpreter reads its path once, when it starts.
    ASSERT_FALSE(python::is_started());
    // Owned through a raw pointer, since a static member has to outlive the single fixtures;
    // `TearDownTestSuite` deletes it.
    packages_ = new os::TempDir(os::TempDir::create("manifest-python-"));
    setenv("TOLVAR_PYTHONPATH", packages_->path().c_str(), 1);
    // Keeps Python from writing `__pycache__` into the packages, so no compiled copy of one case's
    // `__init__.py` is made that a later case could meet.
    setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }
  // Also runs when a fatal assertion has left a test early, so the packages of a failed case do
  // not reach the next test.
  void TearDown() override {
    remove_packages();
    ManifestTest::TearDown();
  }

  static std::string directory(const char* package) {
    return (packages_->path() / package).string();
  }
  // A stand-in package with `body` as its __init__.py; null: none.
  static void install(const char* package, const char* body) {
    // With no directory written, the import fails as it does for a package that is not installed.
    if (body == nullptr) return;
    fs::create_directories(directory(package));
    os::fs::write_text(fs::path(directory(package)) / "__init__.py", body);
  }
  // Python keeps imported modules and directory listings: forget both.
  static void remove_packages() {
    fs::remove_all(directory("tcl_brel"));
    fs::remove_all(directory("ixia_tcl"));
    // Before the interpreter runs there are no imported modules or listings to forget, and the
    // call below is not needed.
    if (!python::is_started()) return;
    // `pop` with a default accepts a package that was never imported. `invalidate_caches` matters
    // because the import system remembers directory listings by modification time, so a package
    // written moments later could otherwise go unseen.
    python::call("builtins", "exec",
                 {"import importlib, sys\n"
                  "for name in ('tcl_brel', 'ixia_tcl'):\n"
                  "    sys.modules.pop(name, None)\n"
                  "importlib.invalidate_caches()\n",
                  Dict()});
  }
  // {tcl} and {ixia} stand for the packages' directories.
  static std::string expand(std::string text) {
    // Searches again from the start after each replacement, until the mark is gone; this ends
    // because the directory put in does not contain the mark. `{tcl}/5.3/lib` becomes the tcl_brel
    // directory followed by `/5.3/lib`.
    for (auto [mark, package] :
         {std::pair{"{tcl}", "tcl_brel"}, std::pair{"{ixia}", "ixia_tcl"}}) {
      for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, std::string_view(mark).size(), directory(package));
    }
    return text;
  }
  // The repr shows the order of the entries and the kind of each value, so a version 9.1 and a
  // version '9.1' compare as different.
  static std::string environment_of(const NestedAttrDict& runtime) {
    return runtime.to_value().as_dict().at("environment").repr();
  }

  static os::TempDir* packages_;
};

os::TempDir* Ixia::packages_ = nullptr;

// Serves two purposes: where a package must not be looked up, importing it would fail the case;
// elsewhere it is the import error that has to reach the caller.
const char* kRaisesOnImport = "raise RuntimeError('looked up')\n";

struct Row {
  const char* name;
  const char* tcl;          // __init__.py of tcl_brel; null: not installed
  const char* ixia;         // of ixia_tcl
  const char* runtime;      // YAML of the runtime section
  const char* environment;  // YAML of `environment` afterwards
  const char* error;        // ValueError's message; null: none
  // Left out, it is empty, and the case then requires that nothing is logged.
  std::vector<std::string> logs{};
};

// A wanted version matches where its text occurs anywhere in an installed one: '0' finds both
// '9.10.2' and '8.50'. YAML's 9.10 is the float 9.1, whose text occurs in '9.10', '9.1' and '9.15'
// but not in '9.2'; the exact '9.1' gets no preference, so the case is an error.
TEST_F(Ixia, VariablesFromTheInstalledPackages) {
  // tcl_brel must list exactly one version; none and two give the same message and leave the
  // environment as it was. Its entries are written before ixia_tcl is examined, so they remain
  // when the Ixia match fails. For TCLLIBPATH, leading blanks go but the trailing one stays, and
  // with the joining blank '/opt/tcl ' is followed by two.
  const Row rows[] = {
      {"neither package, no version", nullptr, nullptr,
       "{environment: {A: '1'}}", "{A: '1'}", nullptr},
      {"neither package, a version", nullptr, nullptr,
       "{environment: {}, ixia: {hltapi_version: '9.1'}}", "{}", nullptr},
      {"framework only", "versions = ['5.3']", nullptr, "{environment: {}}",
       "{AUTOTEST: '{tcl}/5.3', TCLLIBPATH: '{tcl}/5.3/lib', "
       "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4'}",
       nullptr},
      {"existing TCLLIBPATH keeps its place and inner blanks",
       "versions = ('5.3',)", nullptr,
       "{environment: {TCLLIBPATH: \"\\t /opt/tcl \"}}",
       "{TCLLIBPATH: '/opt/tcl  {tcl}/5.3/lib', AUTOTEST: '{tcl}/5.3', "
       "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4'}",
       nullptr},
      {"both packages, one match",
       "versions = ['5.3']",
       "versions = ['9.10.2', '8.50']",
       "{environment: {}, ixia: {hltapi_version: '9.10'}}",
       "{AUTOTEST: '{tcl}/5.3', TCLLIBPATH: '{tcl}/5.3/lib {ixia}/9.10.2/lib', "
       "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4', IXIA_HOME: '{ixia}/9.10.2', "
       "IXIA_VERSION: '9.10', IXIA_HLTAPI_LIBRARY: '{ixia}/9.10.2/lib'}",
       nullptr,
       {"INFO: Using IXIA path {ixia}/9.10.2"}},
      {"existing values replaced in place, IXIA_VERSION kept",
       "versions = ['5.3']",
       "versions = ['9.1.2']",
       "{environment: {AUTOTEST: x, ITCL_LIBRARY: x, IXIA_HOME: x, "
       "IXIA_HLTAPI_LIBRARY: x, IXIA_VERSION: ~}, ixia: {hltapi_version: '9'}}",
       "{AUTOTEST: '{tcl}/5.3', ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4', "
       "IXIA_HOME: '{ixia}/9.1.2', IXIA_HLTAPI_LIBRARY: '{ixia}/9.1.2/lib', "
       "IXIA_VERSION: ~, TCLLIBPATH: '{tcl}/5.3/lib {ixia}/9.1.2/lib'}",
       nullptr,
       {"INFO: Using IXIA path {ixia}/9.1.2"}},
      {"a number stays a number; a version path is normalised",
       nullptr,
       "versions = ['./9.1.2/']",
       "{environment: {}, ixia: {hltapi_version: 9.1}}",
       "{IXIA_HOME: '{ixia}/9.1.2', IXIA_VERSION: 9.1, "
       "IXIA_HLTAPI_LIBRARY: '{ixia}/9.1.2/lib', TCLLIBPATH: "
       "'{ixia}/9.1.2/lib'}",
       nullptr,
       {"INFO: Using IXIA path {ixia}/9.1.2"}},
      {"empty version skips ixia_tcl", "versions = ['5.3']", kRaisesOnImport,
       "{environment: {}, ixia: {hltapi_version: ''}}",
       "{AUTOTEST: '{tcl}/5.3', TCLLIBPATH: '{tcl}/5.3/lib', "
       "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4'}",
       nullptr},
      {"zero version skips ixia_tcl", nullptr, kRaisesOnImport,
       "{environment: {}, ixia: {hltapi_version: 0}}", "{}", nullptr},
      {"no ixia entry skips ixia_tcl", nullptr, kRaisesOnImport,
       "{environment: {}}", "{}", nullptr},
      {"version wanted, ixia_tcl missing", "versions = ['5.3']", nullptr,
       "{environment: {}, ixia: {hltapi_version: '9.1'}}",
       "{AUTOTEST: '{tcl}/5.3', TCLLIBPATH: '{tcl}/5.3/lib', "
       "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4'}",
       nullptr},
      {"a missing dependency counts as not installed",
       "import tolvar_no_such_dependency\nversions = ['5.3']", nullptr,
       "{environment: {}}", "{}", nullptr},
      {"two framework versions", "versions = ['5.3', '5.4']", nullptr,
       "{environment: {A: '1'}}", "{A: '1'}",
       "Multiple TCL-BREL versions found"},
      {"no framework version", "versions = []", nullptr,
       "{environment: {A: '1'}}", "{A: '1'}",
       "Multiple TCL-BREL versions found"},
      {"several matches, framework written", "versions = ['5.3']",
       "versions = ['9.10.2', '8.50']",
       "{environment: {}, ixia: {hltapi_version: '0'}}",
       "{AUTOTEST: '{tcl}/5.3', TCLLIBPATH: '{tcl}/5.3/lib', "
       "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4'}",
       "Multiple matches for ixia HLTAPI version 0: ['9.10.2', '8.50']"},
      {"a float version matches by its text", nullptr,
       "versions = ['9.10', '9.1', '9.15', '9.2']",
       "{environment: {}, ixia: {hltapi_version: 9.10}}", "{}",
       "Multiple matches for ixia HLTAPI version 9.1: ['9.10', '9.1', '9.15']"},
      {"no match", nullptr, "versions = ['9.10', '9.20']",
       "{environment: {}, ixia: {hltapi_version: '9.3'}}", "{}",
       "No matches for ixia HLTAPI version 9.3. Available versions: "
       "['9.10', '9.20']"},
      {"no versions at all", nullptr, "versions = []",
       "{environment: {}, ixia: {hltapi_version: '9.3'}}", "{}",
       "No matches for ixia HLTAPI version 9.3. Available versions: []"},
      {"matching is case-sensitive", nullptr, "versions = ['9.10a']",
       "{environment: {}, ixia: {hltapi_version: 'A'}}", "{}",
       "No matches for ixia HLTAPI version A. Available versions: ['9.10a']"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    install("tcl_brel", row.tcl);
    install("ixia_tcl", row.ixia);
    NestedAttrDict runtime(yaml(row.runtime));
    // The log grows over all rows, so only lines from this position on belong to the current one.
    const std::size_t logged = log_lines().size();
    try {
      NestedAttrDict& result = update_runtime_ixia(runtime);
      // The update works in place and hands back its argument, not a copy.
      EXPECT_EQ(&result, &runtime);
      // Reached only when nothing was thrown, so a row that names an error fails here.
      EXPECT_EQ(row.error, nullptr) << "no error";
    } catch (const ValueError& e) {
      // Fatal, because without an expected message there is nothing to compare with below; the
      // rest of the rows are then skipped.
      ASSERT_NE(row.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), row.error);
    }
    // Compared after an error too, which is how entries written before the failure are checked.
    EXPECT_EQ(environment_of(runtime), yaml(expand(row.environment)).repr());
    std::vector<std::string> logs(log_lines().begin() + logged,
                                  log_lines().end());
    std::vector<std::string> expected;
    for (const auto& line : row.logs) expected.push_back(expand(line));
    EXPECT_EQ(logs, expected);
    // A later row with a null package relies on this: otherwise it would still find the one
    // installed here.
    remove_packages();
  }
}

// Only a missing module counts as "not installed". Another exception raised during the import
// comes out as a `PythonError` that keeps its Python kind and message.
TEST_F(Ixia, OtherImportErrorsAndWrongKindsPass) {
  install("tcl_brel", kRaisesOnImport);
  NestedAttrDict runtime(yaml("{environment: {}}"));
  try {
    update_runtime_ixia(runtime);
    ADD_FAILURE() << "no error";
  } catch (const PythonError& e) {
    EXPECT_STREQ(e.kind(), "RuntimeError");
    EXPECT_STREQ(e.what(), "looked up");
  }
  // Python must look the package up afresh for the second half, which installs a working tcl_brel
  // under the same name.
  remove_packages();

  install("tcl_brel", "versions = ['5.3']");
  // The framework's lib directory is appended to an existing TCLLIBPATH as text, which the number
  // 5 does not allow.
  NestedAttrDict numeric(yaml("{environment: {TCLLIBPATH: 5}}"));
  try {
    update_runtime_ixia(numeric);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "TCLLIBPATH in the runtime environment is a int, not text");
  }
}

// Through a launch: the manifest's variables, then the Ixia ones, then the
// legacy command-line style; an empty ixia entry looks nothing up.
TEST_F(Ixia, LaunchOrdersTheEnvironment) {
  install("tcl_brel", "versions = ['5.3']");
  install("ixia_tcl", "versions = ['9.10.2']");
  Value manifest = yaml(R"(
command: runvex
runtimes:
  system:
    environment: {A: '1'}
    ixia: {hltapi_version: '9.10'}
  bare:
    ixia: {}
)");
  // With this set, `main` returns the job description as JSON text, so the environment can be read
  // without running a job.
  manifest.as_dict().set("SAVE_JOB_JSON", (dir() / "job.json").string());
  // The empty profile names no runtime, and the `system` one is used.
  Value json = main(Dict(), manifest, "demo.manifest", {});
  Value vars = from_json(json.as_text()).as_dict().at("environment_vars");
  // Comparing reprs checks the order as well: A from the manifest first, the Ixia group next,
  // TOLVAR_CLI_STYLE last.
  EXPECT_EQ(vars.repr(),
            yaml(expand("{A: '1', AUTOTEST: '{tcl}/5.3', "
                        "TCLLIBPATH: '{tcl}/5.3/lib {ixia}/9.10.2/lib', "
                        "ITCL_LIBRARY: '{tcl}/5.3/lib/itcl3.4', "
                        "IXIA_HOME: '{ixia}/9.10.2', IXIA_VERSION: '9.10', "
                        "IXIA_HLTAPI_LIBRARY: '{ixia}/9.10.2/lib', "
                        "TOLVAR_CLI_STYLE: legacy}"))
                .repr());

  remove_packages();
  // Here even tcl_brel fails on import, so the launch below succeeds only if neither package is
  // touched for `ixia: {}`.
  install("tcl_brel", kRaisesOnImport);
  // The profile selects the `bare` runtime; the manifest is the same as before.
  json = main(yaml("{runtime: bare}"), manifest,
                                "demo.manifest", {});
  EXPECT_EQ(from_json(json.as_text()).as_dict().at("environment_vars").repr(),
            yaml("{TOLVAR_CLI_STYLE: legacy}").repr());
}

}  // namespace
}  // namespace tolvar::runvex::manifest
