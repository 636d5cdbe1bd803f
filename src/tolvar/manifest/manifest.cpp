// The module of the manifest command, so the program's command table can
// load it by dotted path as it loads the job command.

#include "tolvar/manifest/manifest.hpp"

#include "tolvar/module.hpp"

TOLVAR_MODULE("tolvar.manifest.manifest") {
  m.function("ManifestCommand", &tolvar::manifest::make_manifest_command);
}
