#pragma once
// The result tree's XML forms: the results summary that
// get_results_summary reads, and the XML report.

#include <functional>
#include <string>
#include <string_view>

#include "tolvar/reporter/tree.hpp"

namespace tolvar::reporter::detail {

/// <summary> with the task results counted under the nine names of
/// ResultTree::summary().
std::string summary_xml(const ResultTree& tree);
/// report.xml, handed to `sink` in pieces: a task's elements at a time.
void write_report_xml(const ResultTree& tree,
                      const std::function<void(std::string_view)>& sink);

}  // namespace tolvar::reporter::detail
