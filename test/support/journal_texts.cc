#include "test/support/journal_texts.h"

#include "internal/journal/entry.h"
#include "internal/journal/follower.h"

namespace testsupport {

std::vector<std::string> JournalTexts(const std::string& dir) {
  journal::ReaderSettings settings;
  settings.Path = dir;
  settings.EntryFormatter = journal::EncodeEntry;
  std::vector<std::string> texts;
  auto follower = journal::OpenFollower(settings);
  if (!follower) return texts;
  std::vector<char> buffer(1 << 20);
  while (true) {
    auto read = (*follower)->ReadText(buffer);
    if (!read || read->end_of_data) break;
    texts.emplace_back(buffer.data(), read->bytes);
  }
  return texts;  // the follower closes the journal
}

}  // namespace testsupport
