// The Ixia HLTAPI Tcl set-up of a manifest runtime. Both packages are
// optional and looked up only when a launch asks for them, so the launcher
// works, and starts no interpreter, without them.

#include <optional>
#include <string>

#include "launch.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/python.hpp"
#include "tolvar/runvex/manifest/cradle.hpp"

namespace tolvar::runvex::manifest {

using datastructures::NestedAttrDict;

namespace {

// A version name joined onto the directory gives the path of that version's files.
struct Package {
  std::string directory;  // no trailing separator
  std::vector<std::string> versions;
};

// An import error (the package or something it needs is missing) means
// "not installed"; any other error is the package's fault and passes.
std::optional<Package> find_package(const std::string& name) {
  if (!python::module_available(name)) return std::nullopt;
  Value file = python::import_attr(name, "__file__");
  if (!file.is_text())
    throw TypeError("package " + name + " cannot be located: its __file__ is " +
                    file.repr());
  // Python's list() accepts any iterable, so a package may declare its versions as a tuple, for
  // example.
  Value versions =
      python::call("builtins", "list", {python::import_attr(name, "versions")});
  Package package{os::path::dirname(file.as_text()), {}};
  for (const Value& version : versions.as_list()) {
    if (!version.is_text())
      throw TypeError("package " + name + ": version " + version.repr() +
                      " is not text");
    package.versions.push_back(version.as_text());
  }
  return package;
}

// TCLLIBPATH with one more library directory after what it holds.
void extend_tcllibpath(NestedAttrDict& environment, const std::string& lib) {
  std::string current;
  if (environment.contains("TCLLIBPATH")) {
    Value value = environment.getitem(Value("TCLLIBPATH"));
    if (!value.is_text())
      throw TypeError("TCLLIBPATH in the runtime environment is a " +
                      value.type_name() + ", not text");
    current = value.as_text();
  }
  // The strip drops the leading space left when nothing was set: an empty value plus /p/lib gives
  // "/p/lib", while "/a" gives "/a /p/lib".
  environment.set("TCLLIBPATH",
                  std::string(pytext::strip(current + " " + lib)));
}

// Names are quoted and comma-separated for error messages, as in ['8.5', '9.0']; no names give [].
std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// A missing or null ixia section and a missing hltapi_version all give null, which the caller
// takes as nothing requested. An ixia value of another kind, such as a plain true, is a TypeError.
Value wanted_version(NestedAttrDict& runtime) {
  if (!runtime.contains("ixia")) return {};
  Value ixia = runtime.getattr("ixia");
  if (ixia.is_null()) return {};
  auto* mapping = ixia.is_object()
                      ? dynamic_cast<NestedAttrDict*>(ixia.as_object().get())
                      : nullptr;
  if (mapping == nullptr)
    throw TypeError(
        "runtime ixia must be a mapping (with hltapi_version), "
        "not " +
        ixia.type_name());
  if (!mapping->contains("hltapi_version")) return {};
  return mapping->getitem(Value("hltapi_version"));
}

}  // namespace

// Edits the runtime's environment in place and returns the same object. The tcl_brel variables are
// set whenever that package is found, even if no HLTAPI version is wanted, and they stay set if
// the version search below throws. This order also puts the tcl_brel library ahead of the ixia one
// in TCLLIBPATH.
NestedAttrDict& update_runtime_ixia(NestedAttrDict& runtime) {
  if (auto tcl = find_package("tcl_brel")) {
    // front() below needs exactly one version, so an empty list is refused as well.
    if (tcl->versions.size() != 1)
      throw ValueError("Multiple TCL-BREL versions found");
    NestedAttrDict& environment = detail::environment_of(runtime);
    const std::string autotest = tcl->directory + "/" + tcl->versions.front();
    environment.set("AUTOTEST", autotest);
    extend_tcllibpath(environment, autotest + "/lib");
    environment.set("ITCL_LIBRARY", autotest + "/lib/itcl3.4");
  }

  const Value wanted = wanted_version(runtime);
  // This also keeps empty text out of the search below, where it would match every version.
  if (!wanted.truthy()) return runtime;
  auto ixia = find_package("ixia_tcl");
  if (!ixia) return runtime;

  const std::string wanted_text = wanted.str();
  std::vector<std::string> matches;
  // A version matches if it contains the wanted text anywhere. With 9.10 and 9.12 installed, "9.1"
  // matches both and is refused as ambiguous, while "9.12" picks one.
  for (const std::string& version : ixia->versions)
    if (version.find(wanted_text) != std::string::npos)
      matches.push_back(version);
  if (matches.size() > 1)
    throw ValueError("Multiple matches for ixia HLTAPI version " + wanted_text +
                     ": " + list_text(matches));
  if (matches.empty())
    throw ValueError("No matches for ixia HLTAPI version " + wanted_text +
                     ". Available versions: " + list_text(ixia->versions));

  const std::string pkg_path =
      os::path::pure(os::path::join(ixia->directory, matches.front()));
  detail::logger().info("Using IXIA path " + pkg_path);
  NestedAttrDict& environment = detail::environment_of(runtime);
  environment.set("IXIA_HOME", pkg_path);
  // A version already in the environment is kept, whereas IXIA_HOME and IXIA_HLTAPI_LIBRARY are
  // overwritten. The value stored is the one asked for, not the full name that matched.
  if (!environment.contains("IXIA_VERSION"))
    environment.set("IXIA_VERSION", wanted);
  environment.set("IXIA_HLTAPI_LIBRARY", pkg_path + "/lib");
  extend_tcllibpath(environment, pkg_path + "/lib");
  return runtime;
}

}  // namespace tolvar::runvex::manifest
