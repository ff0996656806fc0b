#include "internal/journal/unread_files.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "internal/common/log.h"
#include "internal/common/quote.h"

namespace journal {
namespace {

bool IsJournalFile(const std::string& name) { return name.ends_with(".journal") || name.ends_with(".journal~"); }

// The files this process has open, by their paths.
std::set<std::string> OpenFiles() {
  std::set<std::string> open;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    char target[4096];
    ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
    if (n > 0) open.emplace(target, size_t(n));
  }
  return open;
}

}  // namespace

void UnreadFileReport::Check() {
  std::set<std::string> open;
  bool listed_open = false;
  for (const std::string& directory : directories_) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
      std::string file = entry.path().string();
      if (!IsJournalFile(entry.path().filename().string()) || reported_.count(file) > 0) continue;
      if (!entry.is_regular_file(ignored)) continue;
      if (!listed_open) {
        open = OpenFiles();
        listed_open = true;
      }
      if (open.count(file) > 0) continue;
      reported_.insert(file);
      common::Log("journal file " + common::Quote(file) +
                  " is not read: libsystemd could not open it (truncated, damaged, or not readable to this "
                  "user); its entries are not shipped");
    }
  }
}

std::vector<std::string> JournalDirectories(const std::string& path, const std::string& ns) {
  if (!path.empty()) return {path};
  std::string machine;
  std::ifstream("/etc/machine-id") >> machine;
  if (machine.empty()) return {};
  std::vector<std::string> directories;
  for (const char* root : {"/var/log/journal/", "/run/log/journal/"}) {
    if (ns.empty() || ns == "*") directories.push_back(root + machine);
    if (!ns.empty() && ns != "*") directories.push_back(root + machine + "." + ns);
    if (ns != "*") continue;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(root, ignored)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(machine + ".")) directories.push_back(entry.path().string());
    }
  }
  return directories;
}

}  // namespace journal
