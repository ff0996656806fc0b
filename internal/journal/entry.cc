#include "internal/journal/entry.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/common/errno_text.h"
#include "internal/common/json_string.h"
#include "internal/journal/loader.h"

namespace journal {
namespace {

std::unexpected<common::Error> FailWith(std::string_view phrase, int result) {
  return common::Fail(std::string(phrase) + ": " + common::ErrnoText(-result));
}

void AppendUnsigned(std::string& out, uint64_t value) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

common::Result<EntryFunctions> ObtainEntryFunctions() {
  LibraryLoader& loader = Systemd();
  EntryFunctions fns;
  auto realtime = loader.Function<sd_journal_get_realtime_usec_t>("sd_journal_get_realtime_usec");
  if (!realtime) return std::unexpected(realtime.error());
  auto monotonic = loader.Function<sd_journal_get_monotonic_usec_t>("sd_journal_get_monotonic_usec");
  if (!monotonic) return std::unexpected(monotonic.error());
  auto cursor = loader.Function<sd_journal_get_cursor_t>("sd_journal_get_cursor");
  if (!cursor) return std::unexpected(cursor.error());
  auto restart = loader.Function<sd_journal_restart_data_t>("sd_journal_restart_data");
  if (!restart) return std::unexpected(restart.error());
  auto enumerate = loader.Function<sd_journal_enumerate_data_t>("sd_journal_enumerate_data");
  if (!enumerate) return std::unexpected(enumerate.error());
  fns.get_realtime_usec = *realtime;
  fns.get_monotonic_usec = *monotonic;
  fns.get_cursor = *cursor;
  fns.restart_data = *restart;
  fns.enumerate_data = *enumerate;
  return fns;
}

common::Result<EntryRecord> GatherEntry(sd_journal* j, const EntryFunctions& fns) {
  EntryRecord record;
  if (int r = fns.get_realtime_usec(j, &record.RealtimeTimestamp); r < 0) {
    return FailWith("failed to get realtime timestamp", r);
  }
  // Passing a place for the boot ID lets libsystemd return entries of
  // earlier boots too, each counted from the start of its own boot.
  sd_id128_t boot_id;
  if (int r = fns.get_monotonic_usec(j, &record.MonotonicTimestamp, &boot_id); r < 0) {
    return FailWith("failed to get monotonic timestamp", r);
  }
  char* cursor = nullptr;
  int r = fns.get_cursor(j, &cursor);
  std::unique_ptr<char, decltype(&std::free)> release(cursor, &std::free);
  if (r < 0) return FailWith("failed to get cursor", r);
  if (cursor != nullptr) record.Cursor = cursor;

  fns.restart_data(j);
  while (true) {
    const void* data = nullptr;
    size_t length = 0;
    int n = fns.enumerate_data(j, &data, &length);
    if (n == 0) break;
    if (n < 0) return FailWith("failed to read message field", n);
    std::string_view datum(static_cast<const char*>(data), length);
    size_t eq = datum.find('=');
    if (eq == std::string_view::npos) return common::Fail("failed to parse field");
    // The value enumerated last wins for a name that repeats.
    record.Fields.insert_or_assign(std::string(datum.substr(0, eq)), std::string(datum.substr(eq + 1)));
  }
  return record;
}

common::Result<std::string> EncodeEntry(const EntryRecord& record) {
  size_t estimate = 96 + record.Cursor.size();
  for (const auto& [name, value] : record.Fields) estimate += name.size() + value.size() + 6;
  std::string out;
  out.reserve(estimate + estimate / 8);
  out.append("{\"Fields\":{");
  bool first = true;
  for (const auto& [name, value] : record.Fields) {
    if (!first) out.push_back(',');
    first = false;
    common::AppendJsonString(out, name);
    out.push_back(':');
    common::AppendJsonString(out, value);
  }
  out.append("},\"Cursor\":");
  common::AppendJsonString(out, record.Cursor);
  out.append(",\"RealtimeTimestamp\":");
  AppendUnsigned(out, record.RealtimeTimestamp);
  out.append(",\"MonotonicTimestamp\":");
  AppendUnsigned(out, record.MonotonicTimestamp);
  out.push_back('}');
  return out;
}

}  // namespace journal
