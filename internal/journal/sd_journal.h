// The few libsystemd sd-journal function types this program calls. The
// library is loaded at run time (see loader.h), never linked, and its
// headers are not used; these declarations follow its documented ABI.
#pragma once

#include <cstddef>
#include <cstdint>

namespace journal {

// libsystemd's opaque journal object.
struct sd_journal;

// A 128-bit identifier (boot ID).
struct sd_id128_t {
  uint8_t bytes[16];
};

inline constexpr int SD_JOURNAL_LOCAL_ONLY = 1;
inline constexpr int SD_JOURNAL_NOP = 0;
inline constexpr int SD_JOURNAL_APPEND = 1;
inline constexpr int SD_JOURNAL_INVALIDATE = 2;

using sd_journal_open_t = int(sd_journal** ret, int flags);
using sd_journal_open_directory_t = int(sd_journal** ret, const char* path, int flags);
using sd_journal_add_match_t = int(sd_journal* j, const void* data, size_t size);
using sd_journal_seek_head_t = int(sd_journal* j);
using sd_journal_seek_tail_t = int(sd_journal* j);
using sd_journal_seek_realtime_usec_t = int(sd_journal* j, uint64_t usec);
using sd_journal_seek_cursor_t = int(sd_journal* j, const char* cursor);
using sd_journal_next_t = int(sd_journal* j);
using sd_journal_previous_skip_t = int(sd_journal* j, uint64_t skip);
using sd_journal_restart_data_t = void(sd_journal* j);
using sd_journal_enumerate_data_t = int(sd_journal* j, const void** data, size_t* length);
using sd_journal_get_cursor_t = int(sd_journal* j, char** cursor);
using sd_journal_get_realtime_usec_t = int(sd_journal* j, uint64_t* ret);
using sd_journal_get_monotonic_usec_t = int(sd_journal* j, uint64_t* ret, sd_id128_t* ret_boot_id);
using sd_journal_wait_t = int(sd_journal* j, uint64_t timeout_usec);
using sd_journal_close_t = void(sd_journal* j);

}  // namespace journal
