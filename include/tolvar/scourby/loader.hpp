#pragma once
// Clean files: YAML mappings read in order and merged, then checked.
//
//   cleaners:                     # name -> cleaner definition
//     reset:
//       class: command            # a registered cleaner (noop, command)
//       devices: [R1, R2]         # names or aliases of testbed devices
//       command: [reset-device, "{device}", "{images}"]
//       timeout: 120
//   devices:                      # per-device clean data
//     R1: {images: [/images/r1.bin]}
//   clean_devices: "[[R1], R2]"   # optional default device selection
//   bringup:                      # optional: launcher name -> settings
//     local: {launch: [...], teardown: [...], timeout: 60, clean: {...}}

#include <string>
#include <string_view>
#include <vector>

#include "tolvar/api.hpp"
#include "tolvar/scourby/utils.hpp"
#include "tolvar/value.hpp"

namespace tolvar::scourby {

class TOLVAR_API ScourbyFileLoader {
 public:
  /// `testbed` (a Testbed object or null) resolves image assignments by
  /// device, OS, group and platform; with `invoke_clean` every cleaner's
  /// class must also be registered.
  ScourbyFileLoader(Value testbed, bool invoke_clean);

  /// Reads the clean files (local paths, or http(s) URLs fetched with TLS
  /// verified, at most 4 MiB within 30 s), merges them in order with
  /// recursive_update, applies `image_sets` (command-line images replace
  /// a device's "images") and checks the shape. Without files the result
  /// is {cleaners: {}, devices: {}}. Throws the OSError kind of a file
  /// that cannot be read, ConnectionError or ValueError for a URL,
  /// ValueError naming the file (and line) for bad YAML, a bad shape, an
  /// unknown key or cleaner class, or an image assignment that fits no
  /// device.
  Dict load(const std::vector<std::string>& clean_files,
            const utils::ImageSets& image_sets = {},
            std::string_view clean_separator = ":") const;
  /// Checks an already merged clean-file content (a copy is returned);
  /// errors name `source`.
  Dict load_mapping(const Dict& content,
                    std::string_view source = "<mapping>") const;

  /// The merged content of the files, unchecked (for just-in-time merges);
  /// no files give an empty mapping. Throws as load() does for reading.
  static Dict read(const std::vector<std::string>& clean_files);

 private:
  Dict check(Dict content, const std::string& source) const;

  Value testbed_;
  bool invoke_clean_;
};

}  // namespace tolvar::scourby
