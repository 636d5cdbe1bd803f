// Loads the module given as argv[1] the way the module loader does and
// exits with the status of its probe function.

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE.so\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto probe =
      reinterpret_cast<int (*)()>(dlsym(module, "tolvar_test_import_speedups"));
  if (!probe) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  return probe();
}
