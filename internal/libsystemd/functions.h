// The few libsystemd function types this program calls (sd-journal, and
// sd_notify). The library is loaded at run time (see loader.h), never
// linked, and its headers are not used; these declarations follow its
// documented ABI.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libsystemd {

// libsystemd's opaque journal object.
struct sd_journal;

// A 128-bit identifier (boot ID).
struct sd_id128_t {
  uint8_t bytes[16];
};

inline constexpr int SD_JOURNAL_LOCAL_ONLY = 1;
inline constexpr int SD_JOURNAL_ALL_NAMESPACES = 1 << 5;
inline constexpr int SD_JOURNAL_INCLUDE_DEFAULT_NAMESPACE = 1 << 6;
inline constexpr int SD_JOURNAL_NOP = 0;
inline constexpr int SD_JOURNAL_APPEND = 1;
inline constexpr int SD_JOURNAL_INVALIDATE = 2;

// A libsystemd function: its exported name tied to its type, so each is
// spelled once, here.
template <class F>
struct SdFunction {
  using Type = F;
  const char* name;
};

// KELM_SD_FUNCTION(name, type) declares name_t, the function's type, and
// name_fn, the SdFunction that looks it up.
#define KELM_SD_FUNCTION(name, ...) \
  using name##_t = __VA_ARGS__;     \
  inline constexpr SdFunction<name##_t> name##_fn { #name }

KELM_SD_FUNCTION(sd_journal_open, int(sd_journal** ret, int flags));
KELM_SD_FUNCTION(sd_journal_open_namespace, int(sd_journal** ret, const char* name_space, int flags));
KELM_SD_FUNCTION(sd_journal_open_directory, int(sd_journal** ret, const char* path, int flags));
KELM_SD_FUNCTION(sd_journal_add_match, int(sd_journal* j, const void* data, size_t size));
KELM_SD_FUNCTION(sd_journal_seek_head, int(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_seek_tail, int(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_seek_realtime_usec, int(sd_journal* j, uint64_t usec));
KELM_SD_FUNCTION(sd_journal_seek_cursor, int(sd_journal* j, const char* cursor));
KELM_SD_FUNCTION(sd_journal_next, int(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_previous_skip, int(sd_journal* j, uint64_t skip));
KELM_SD_FUNCTION(sd_journal_restart_data, void(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_enumerate_data, int(sd_journal* j, const void** data, size_t* length));
KELM_SD_FUNCTION(sd_journal_get_cursor, int(sd_journal* j, char** cursor));
KELM_SD_FUNCTION(sd_journal_get_realtime_usec, int(sd_journal* j, uint64_t* ret));
KELM_SD_FUNCTION(sd_journal_get_monotonic_usec, int(sd_journal* j, uint64_t* ret, sd_id128_t* ret_boot_id));
KELM_SD_FUNCTION(sd_journal_process, int(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_get_fd, int(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_get_events, int(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_get_timeout, int(sd_journal* j, uint64_t* timeout_usec));
KELM_SD_FUNCTION(sd_journal_close, void(sd_journal* j));
KELM_SD_FUNCTION(sd_journal_test_cursor, int(sd_journal* j, const char* cursor));
// The service manager's notification protocol, from the same library.
KELM_SD_FUNCTION(sd_notify, int(int unset_environment, const char* state));

#undef KELM_SD_FUNCTION

}  // namespace libsystemd
