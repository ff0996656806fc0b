// One journal entry: its data fields, cursor and timestamps, as gathered
// from libsystemd, and its compact JSON text (the payload format).
#pragma once

#include <cstdint>
#include <string>

#include "internal/common/error.h"
#include "internal/journal/entry_filter.h"
#include "internal/journal/field_map.h"
#include "internal/libsystemd/functions.h"

namespace journal {

// Every data field of an entry, owned copies of libsystemd's bytes (zero
// bytes, newlines and invalid UTF-8 included), plus the cursor and the two
// timestamps in microseconds.
struct EntryRecord {
  FieldMap Fields;  // ordered by raw name bytes
  std::string Cursor;
  uint64_t RealtimeTimestamp = 0;
  uint64_t MonotonicTimestamp = 0;
  // The filter excluded the entry: Fields is empty, the rest is set.
  bool Excluded = false;
};

// The five libsystemd functions GatherEntryInto calls, obtained in this
// order.
struct EntryFunctions {
  libsystemd::sd_journal_get_realtime_usec_t* get_realtime_usec = nullptr;
  libsystemd::sd_journal_get_monotonic_usec_t* get_monotonic_usec = nullptr;
  libsystemd::sd_journal_get_cursor_t* get_cursor = nullptr;
  libsystemd::sd_journal_restart_data_t* restart_data = nullptr;
  libsystemd::sd_journal_enumerate_data_t* enumerate_data = nullptr;
};

// Obtains the five functions from the process-wide loader.
common::Result<EntryFunctions> ObtainEntryFunctions();

// The error code of a datum without "=" (no errno of libsystemd's).
inline constexpr int kMalformedDatum = -1;

// Reads the entry at j's read position into record, keeping the fields
// filter keeps; an entry the filter excludes gets Excluded set and no
// fields. record is overwritten whole and keeps its memory from one entry
// to the next; after a failure its content is unspecified. The caller
// gives exclusive use of j for the whole call (it holds the journal's
// lock). The cursor libsystemd allocated is always released. A failure
// leaves the cursor in record when it was read (else empty); its error has
// libsystemd's errno as code, or kMalformedDatum.
common::Status GatherEntryInto(libsystemd::sd_journal* j, const EntryFunctions& fns, const EntryFilter& filter,
                               EntryRecord& record);

// The record as one compact JSON object with the members Fields (sorted by
// raw name bytes), Cursor, RealtimeTimestamp and MonotonicTimestamp, in a
// string of its exact size. Thread-safe: each thread encodes in a buffer of
// its own, kept between calls.
common::Result<std::string> EncodeEntry(const EntryRecord& record);

}  // namespace journal
