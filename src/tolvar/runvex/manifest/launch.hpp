#pragma once
// What the first phase of the launcher hands to the second: the facts of
// one launch, ready to be written into a script or a job description.

#include <memory>
#include <string>

#include "tolvar/datastructures.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/value.hpp"

namespace tolvar::runvex::manifest::detail {

struct Launch {
  std::shared_ptr<datastructures::NestedAttrDict> runtime;
  Value script_type;
  std::string command;
  std::string script_file;
  std::string script_file_name;
  std::string jobpath;
  Dict script_arguments;
  std::string argument_string;
  /// The same with secret-looking values masked, for the log.
  std::string masked_argument_string;
  Value profile;
  Value manifest;
};

log::Logger& logger();

/// The text a value takes in a script: null is empty, the rest Python's
/// str().
std::string script_text_form(const Value& value);

/// The runtime section's `environment`; TypeError when it is not a
/// mapping.
datastructures::NestedAttrDict& environment_of(
    datastructures::NestedAttrDict& runtime);

/// Logs the launch, composes the script, then saves the job description
/// or runs the script (see main()).
Value compose_and_run(const Launch& launch);

}  // namespace tolvar::runvex::manifest::detail
