#pragma once
// Which pages of its read-only file mappings (code, constant data) a
// process touched, noted in memory it shares with the other processes
// forked from the same parent. fork() copies none of those page-table
// entries, so each child maps every such page again on first touch, with a
// page fault. A child forked ahead of its work maps the pages an earlier
// child's work touched while it waits, and its own work does not stop for
// them.

#include <sys/types.h>

#include "tolvar/api.hpp"

namespace tolvar::os {

class TOLVAR_API PageRecord {
 public:
  /// No record: noting and mapping do nothing.
  PageRecord() = default;
  /// An empty record, shared with every process this one forks from now
  /// on. Throws OSError when no shared memory can be had.
  static PageRecord create();
  PageRecord(PageRecord&& other) noexcept;
  PageRecord& operator=(PageRecord&& other) noexcept;
  PageRecord(const PageRecord&) = delete;
  PageRecord& operator=(const PageRecord&) = delete;
  ~PageRecord();

  /// Notes the pages this process has mapped now, unless a process noted
  /// them first: the first one's work stands for all. Best effort: never
  /// throws.
  void note_mapped() noexcept;
  /// Maps the noted pages in this process, as far as they are still
  /// mapped files here; stops early once `until` (a descriptor, if not -1)
  /// has something to read. Best effort: never throws.
  void map_noted(int until = -1) const noexcept;
  /// Whether a process has noted its pages.
  bool is_noted() const noexcept;

 private:
  struct Shared;
  Shared* shared_ = nullptr;
};

}  // namespace tolvar::os
