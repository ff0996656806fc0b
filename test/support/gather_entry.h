// One journal entry gathered into a record of its own, for tests that look
// at a single entry.
#pragma once

#include "internal/journal/entry.h"

namespace testsupport {

inline common::Result<journal::EntryRecord> GatherEntry(libsystemd::sd_journal* j, const journal::EntryFunctions& fns,
                                                        const journal::EntryFilter& filter = journal::EntryFilter()) {
  journal::EntryRecord record;
  if (auto gathered = journal::GatherEntryInto(j, fns, filter, record); !gathered) {
    return std::unexpected(gathered.error());
  }
  return record;
}

}  // namespace testsupport
