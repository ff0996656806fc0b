// Real journal files for tests and benchmarks.
//
// Entries are written in journal export format and fed to
// systemd-journal-remote, which turns them into a .journal file; writing
// to the same file again appends, which a running follower sees.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ExportEntry {
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
  // Field name and value; values with bytes outside printable ASCII are
  // written in the export format's length-prefixed binary form.
  std::vector<std::pair<std::string, std::string>> fields;
};

// The entries in journal export format.
std::string ExportFormat(const std::vector<ExportEntry>& entries);

// Appends entries to journal_file (a path ending in ".journal"); returns
// false when systemd-journal-remote failed.
bool AppendJournal(const std::string& journal_file, const std::vector<ExportEntry>& entries);

// A journal of count realistic entries (MESSAGE "bench <batch start> <i>"
// in batches of 20,000) in /tmp/kelm-bench-journal-<count>, generated on
// the first call and reused afterwards; empty when generating failed.
std::string CachedRealisticJournal(size_t count);

// Microseconds since the Unix epoch now.
uint64_t NowUsec();

// count entries with the fields journald writes for a typical service
// message, one millisecond apart from first_usec on. Entry i carries
// MESSAGE "<prefix> <i> ..." so it can be told apart.
std::vector<ExportEntry> RealisticEntries(size_t count, uint64_t first_usec, const std::string& prefix = "entry");

}  // namespace testsupport
