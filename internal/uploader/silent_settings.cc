#include "internal/uploader/silent_settings.h"

#include <cstdio>
#include <filesystem>

#include "internal/common/quote.h"
#include "internal/journal/journal_files.h"

namespace uploader {
namespace {

// Whether directory, or a directory in it (libsystemd also reads the
// machine-ID directories of a journal directory), holds a journal file.
// Unreadable or absent: true, as opening the journal then fails with its
// own error.
bool HoldsJournalFiles(const std::string& directory) {
  std::error_code error;
  std::filesystem::directory_iterator top(directory, error);
  if (error) return true;
  for (const auto& entry : top) {
    if (journal::IsJournalFile(entry.path().native())) return true;
    if (!entry.is_directory(error)) continue;
    std::filesystem::directory_iterator inner(entry.path(), error);
    if (error) continue;
    for (const auto& file : inner) {
      if (journal::IsJournalFile(file.path().native())) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> SilentSettings(const config::LogUploader& settings, bool resuming) {
  std::vector<std::string> lines;
  if (settings.UploadTopic.empty()) {
    lines.push_back("uploader.log.upload_topic is empty: every entry is published to the topic \"\"");
  }
  if (settings.Journal.Since > 0 && !resuming) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%gs", double(settings.Journal.Since) / 1e9);
    lines.push_back(std::string("uploader.log.journal.since is ") + seconds +
                    ", a start in the future: entries written before then are not read");
  }
  if (!settings.Journal.Path.empty() && !HoldsJournalFiles(settings.Journal.Path)) {
    lines.push_back("uploader.log.journal.path " + common::Quote(settings.Journal.Path) +
                    " holds no journal files: nothing is read until one appears there");
  }
  return lines;
}

}  // namespace uploader
