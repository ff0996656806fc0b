// Tells of journal files that libsystemd leaves unread: it skips a file it
// cannot open (truncated, a damaged header) without a word, and its
// entries would be missing in silence.
//
// Check lists the journal files (names ending in ".journal" or
// ".journal~") in the followed directories and the files this process has
// open (/proc/self/fd); each file on disk that is not open gets one log
// line, once for the life of the report. Call it when the journal was
// opened and whenever libsystemd says the set of files changed. Used by
// the follow loop's thread only.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace journal {

class UnreadFileReport {
 public:
  explicit UnreadFileReport(std::vector<std::string> directories) : directories_(std::move(directories)) {}
  void Check();

 private:
  const std::vector<std::string> directories_;
  std::set<std::string> reported_;
};

// The directories a journal is read from: path when given, else the local
// machine's journal directories for namespace ns ("" the default journal,
// "*" every namespace and the default).
std::vector<std::string> JournalDirectories(const std::string& path, const std::string& ns);

}  // namespace journal
