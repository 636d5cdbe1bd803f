// The runner core's own modules, which configurations name like any other.

#include "tolvar/runvex/builtin_modules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "support/errors.hpp"
#include "tolvar/module.hpp"
#include "tolvar/runvex/job.hpp"
#include "tolvar/runvex/keepsake/base.hpp"
#include "tolvar/runvex/main.hpp"

namespace tolvar::runvex {
namespace {

TEST(BuiltinModules, TheCoresClassesAreFoundByTheirDottedNamesAndBuiltByTheRegistry) {
  register_builtin_modules();
  // A second registration would be refused as a taken name; this one is not.
  register_builtin_modules();
  struct Row {
    const char* module;
    std::vector<std::string> classes;
  };
  // A module without classes must still be loaded under its name. Keepsake is listed under two
  // modules, and both paths have to lead to a class that can be built.
  const Row rows[] = {
      {"tolvar.runvex.main", {}},
      {"tolvar.runvex.job", {"Job"}},
      {"tolvar.runvex.keepsake", {"Keepsake"}},
      {"tolvar.runvex.keepsake.base", {"Keepsake"}},
  };
  Runtime runtime;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.module);
    const module::Module& m = module::loaded_module(row.module);
    EXPECT_TRUE(m.is_builtin());
    std::vector<std::string> names;
    for (const module::ClassSpec& spec : m.classes()) names.push_back(spec.name);
    EXPECT_EQ(names, row.classes);
    for (const std::string& name : row.classes) {
      // The path is the module's name, a dot and the class name, for example
      // "tolvar.runvex.job.Job".
      const module::ClassSpec& spec = module::find_class_path(std::string(row.module) + "." + name);
      std::unique_ptr<Component> object = spec.construct(runtime);
      // Stops the test here, since the checks below dereference the pointer.
      ASSERT_NE(object, nullptr);
      EXPECT_EQ(object->class_name(), name);
      // Compares addresses: the object must point to the very spec it was looked up by, not to a
      // copy.
      EXPECT_EQ(object->class_spec(), &spec);
      EXPECT_EQ(object->repr(), "<" + name + " object>");
      // Component is polymorphic, so typeid on the dereferenced pointer gives the class really
      // built. The name checks above would pass for a wrong class registered under the right name.
      const std::type_info& built = typeid(*object);
      EXPECT_EQ(built, name == "Job" ? typeid(Job) : typeid(Keepsake));
    }
  }
  // The module exists but the class doesn't, so the error lists the classes the module has.
  test_support::expect_error([] { module::find_class_path("tolvar.runvex.job.Task"); },
                             "ImportError",
                             "cannot import name 'Task' from 'tolvar.runvex.job' (built-in); its "
                             "classes: Job");
}

}  // namespace
}  // namespace tolvar::runvex
