#include "internal/journal/entry.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/common/json_string.h"
#include "internal/common/quote.h"
#include "internal/libsystemd/errno_error.h"
#include "internal/libsystemd/loader.h"

namespace journal {
namespace {

// The largest encoding buffer a thread keeps between entries.
constexpr size_t kKeptScratchBytes = 256 << 10;

static_assert(FieldMap::kReadablePastEnd >= common::kJsonReadAhead,
              "field names and values are encoded by reading past them");

}  // namespace

common::Result<EntryFunctions> ObtainEntryFunctions() {
  libsystemd::LibraryLoader& loader = libsystemd::Systemd();
  EntryFunctions fns;
  auto realtime = loader.Function(libsystemd::sd_journal_get_realtime_usec_fn);
  if (!realtime) return std::unexpected(realtime.error());
  auto monotonic = loader.Function(libsystemd::sd_journal_get_monotonic_usec_fn);
  if (!monotonic) return std::unexpected(monotonic.error());
  auto cursor = loader.Function(libsystemd::sd_journal_get_cursor_fn);
  if (!cursor) return std::unexpected(cursor.error());
  auto restart = loader.Function(libsystemd::sd_journal_restart_data_fn);
  if (!restart) return std::unexpected(restart.error());
  auto enumerate = loader.Function(libsystemd::sd_journal_enumerate_data_fn);
  if (!enumerate) return std::unexpected(enumerate.error());
  fns.get_realtime_usec = *realtime;
  fns.get_monotonic_usec = *monotonic;
  fns.get_cursor = *cursor;
  fns.restart_data = *restart;
  fns.enumerate_data = *enumerate;
  return fns;
}

namespace {

// A datum without "=", named by its first bytes.
std::unexpected<common::Error> MalformedDatum(std::string_view datum) {
  constexpr size_t kShown = 64;
  std::string shown = common::Quote(datum.substr(0, kShown));
  if (datum.size() > kShown) shown += "...";
  return common::Fail(common::Error("failed to parse field: no \"=\" in " + shown, kMalformedDatum));
}

}  // namespace

common::Status GatherEntryInto(libsystemd::sd_journal* j, const EntryFunctions& fns, const EntryFilter& filter,
                               EntryRecord& record) {
  record.Fields.clear();
  record.Excluded = false;
  record.Cursor.clear();  // a failure before the cursor leaves none
  if (int r = fns.get_realtime_usec(j, &record.RealtimeTimestamp); r < 0) {
    return libsystemd::FailWith("failed to get realtime timestamp", r);
  }
  // Passing a place for the boot ID lets libsystemd return entries of
  // earlier boots too, each counted from the start of its own boot.
  libsystemd::sd_id128_t boot_id;
  if (int r = fns.get_monotonic_usec(j, &record.MonotonicTimestamp, &boot_id); r < 0) {
    return libsystemd::FailWith("failed to get monotonic timestamp", r);
  }
  char* cursor = nullptr;
  int r = fns.get_cursor(j, &cursor);
  std::unique_ptr<char, decltype(&std::free)> release(cursor, &std::free);
  if (r < 0) return libsystemd::FailWith("failed to get cursor", r);
  if (cursor != nullptr) {
    record.Cursor = cursor;
  } else {
    record.Cursor.clear();
  }

  fns.restart_data(j);
  const bool filtered = !filter.PassesEverything();
  while (true) {
    const void* data = nullptr;
    size_t length = 0;
    int n = fns.enumerate_data(j, &data, &length);
    if (n == 0) break;
    if (n < 0) return libsystemd::FailWith("failed to read message field", n);
    std::string_view datum(static_cast<const char*>(data), length);
    // The value enumerated last wins for a name that repeats.
    if (!filtered) {
      if (!record.Fields.SetDatum(datum)) return MalformedDatum(datum);
      continue;
    }
    size_t eq = datum.find('=');
    if (eq == std::string_view::npos) return MalformedDatum(datum);
    std::string_view name = datum.substr(0, eq), value = datum.substr(eq + 1);
    if (filter.Excludes(name, value)) {
      record.Fields.clear();
      record.Excluded = true;
      return {};
    }
    if (filter.Keeps(name)) record.Fields.Set(name, value);
  }
  return {};
}

common::Result<std::string> EncodeEntry(const EntryRecord& record) {
  constexpr std::string_view kOpen = "{\"Fields\":{";
  constexpr std::string_view kCursor = "},\"Cursor\":";
  constexpr std::string_view kRealtime = ",\"RealtimeTimestamp\":";
  constexpr std::string_view kMonotonic = ",\"MonotonicTimestamp\":";
  // One allocation large enough for the worst case: every byte escaped.
  size_t bound = kOpen.size() + kCursor.size() + kRealtime.size() + kMonotonic.size() + 2 * 20 + 1 +
                 common::MaxJsonStringSize(record.Cursor.size()) +
                 record.Fields.size() * (2 * common::MaxJsonStringSize(0) + 2) + 6 * record.Fields.stored_bytes();
  // Encoded at the bound's size in a buffer kept per thread, then copied
  // out at its exact size: the text may be queued for a while, and asking
  // for the bound each time would cost a large allocation per entry.
  thread_local std::string scratch;
  scratch.resize_and_overwrite(bound, [&](char* data, size_t) {
    char* at = data;
    auto put = [&at](std::string_view text) {
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    put(kOpen);
    bool first = true;
    for (const auto& [name, value] : record.Fields) {
      if (!first) *at++ = ',';
      first = false;
      at = common::WriteJsonStringReadingAhead(at, name);
      *at++ = ':';
      at = common::WriteJsonStringReadingAhead(at, value);
    }
    put(kCursor);
    at = common::WriteJsonString(at, record.Cursor);
    put(kRealtime);
    at = std::to_chars(at, at + 20, record.RealtimeTimestamp).ptr;
    put(kMonotonic);
    at = std::to_chars(at, at + 20, record.MonotonicTimestamp).ptr;
    *at++ = '}';
    return size_t(at - data);
  });
  std::string out(scratch);
  // One outsized entry does not keep its buffer for good.
  if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);
  return out;
}

}  // namespace journal
