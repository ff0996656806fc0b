/*
 * Reads a journal directory from its first entry to its last through the loaded libsystemd
 * functions and encodes each entry as text. A missing function or a failed open gives an empty
 * list.
 */
#include "test/support/journal_texts.h"

#include "internal/journal/entry.h"
#include "internal/libsystemd/loader.h"

namespace testsupport {

std::vector<std::string> JournalTexts(const std::string& dir) {
  std::vector<std::string> texts;
  libsystemd::LibraryLoader& lib = libsystemd::Systemd();
  auto open = lib.Function(libsystemd::sd_journal_open_directory_fn);
  auto next = lib.Function(libsystemd::sd_journal_next_fn);
  auto close = lib.Function(libsystemd::sd_journal_close_fn);
  auto fns = journal::ObtainEntryFunctions();
  if (!open || !next || !close || !fns) return texts;
  libsystemd::sd_journal* j = nullptr;
  if ((*open)(&j, dir.c_str(), 0) < 0) return texts;
  journal::EntryRecord record;
  while ((*next)(j) > 0) {
    // Leaves the loop rather than the function, so the journal is still closed and the texts so
    // far are returned.
    if (!journal::GatherEntryInto(j, *fns, journal::EntryFilter(), record)) break;
    auto text = journal::EncodeEntry(record);
    if (!text) break;
    texts.push_back(std::move(*text));
  }
  (*close)(j);
  return texts;
}

}  // namespace testsupport
