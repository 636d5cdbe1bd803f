#include "tolvar/logview/listing.hpp"

#include <algorithm>
#include <array>

#include "tolvar/pytext/str.hpp"

namespace tolvar::logview {
namespace {

constexpr std::array<std::string_view, 5> kResultFiles = {
    "report.json", "results_summary.xml", "report.xml", "rerun.results",
    "ledgex.xml"};

}  // namespace

std::optional<FileKind> classify(std::string_view name) {
  if (!is_plain_name(name)) return std::nullopt;
  if (name.ends_with(".yaml") || name.ends_with(".yml")) return std::nullopt;
  if (name.starts_with("JobLog.") && name.size() > 7) return FileKind::job_log;
  if (name.starts_with("TaskLog.") && name.size() > 8)
    return name.ends_with(".html") ? FileKind::page : FileKind::task_log;
  if (std::find(kResultFiles.begin(), kResultFiles.end(), name) !=
      kResultFiles.end())
    return FileKind::result;
  if (name == "report.html") return FileKind::page;
  if (name.ends_with(".pdf") && name.size() > 4) return FileKind::drawing;
  return std::nullopt;
}

std::string_view content_type(FileKind kind) {
  switch (kind) {
    case FileKind::page:
      return "text/html; charset=utf-8";
    case FileKind::drawing:
      return "application/pdf";
    case FileKind::job_log:
    case FileKind::task_log:
    case FileKind::result:
      break;
  }
  return "text/plain; charset=utf-8";
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool natural_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (pytext::is_ascii_digit(a[i]) && pytext::is_ascii_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && pytext::is_ascii_digit(a[ie])) ++ie;
      while (je < b.size() && pytext::is_ascii_digit(b[je])) ++je;
      std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
      // Compare by value without overflow: strip leading zeros, then
      // length, then digits.
      auto strip = [](std::string_view d) {
        auto nz = d.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view() : d.substr(nz);
      };
      std::string_view va = strip(da), vb = strip(db);
      if (va.size() != vb.size()) return va.size() < vb.size();
      if (va != vb) return va < vb;
      if (da.size() != db.size()) return da.size() < db.size();
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

Listing make_listing(const std::vector<std::string>& names) {
  Listing out;
  for (const auto& n : names) {
    auto kind = classify(n);
    if (!kind) continue;
    switch (*kind) {
      case FileKind::job_log:
        out.job_logs.push_back(n);
        break;
      case FileKind::task_log:
        out.task_logs.push_back(n);
        break;
      case FileKind::result:
      case FileKind::page:
      case FileKind::drawing:
        out.results.push_back(n);
        break;
    }
  }
  for (auto* v : {&out.job_logs, &out.task_logs, &out.results})
    std::sort(v->begin(), v->end(),
              [](const auto& x, const auto& y) { return natural_less(x, y); });
  return out;
}

}  // namespace tolvar::logview
