// A stand-in for libsystemd in tests: every function is libsystemd's own,
// except that sd_journal_next answers -EBADMSG a set number of times (as
// it does while journald rotates or vacuums a file under the reader).
// kelm_shim_fail_next(after, times): after `after` more successful steps,
// the next `times` calls fail.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Looks a function up through the library's own handle, because a global lookup could find the
// function of the same name in this file and call itself. The library is opened once. A missing
// library or symbol aborts, so the pointer returned is never null.
void* Real(const char* name) {
  static void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::abort();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) std::abort();
  return symbol;
}

// Counts down as steps succeed. At 0, calls fail for as long as g_failures_left is above 0.
int g_steps_before_failing = -1;  // -1: never fail
int g_failures_left = 0;

}  // namespace

// params and args are whole parenthesised lists, pasted as they stand. The static pointer is
// filled on a function's first call, so a symbol the library lacks aborts at first use and not at
// load.
#define FORWARD(ret, name, params, args)                             \
  extern "C" ret name params {                                       \
    static auto real = reinterpret_cast<ret(*) params>(Real(#name)); \
    return real args;                                                \
  }

struct sd_journal;
struct sd_id128_t {
  uint8_t bytes[16];
};

FORWARD(int, sd_journal_open, (sd_journal * *ret, int flags), (ret, flags))
FORWARD(int, sd_journal_open_directory, (sd_journal * *ret, const char* path, int flags), (ret, path, flags))
FORWARD(int, sd_journal_add_match, (sd_journal * j, const void* data, size_t size), (j, data, size))
FORWARD(int, sd_journal_seek_head, (sd_journal * j), (j))
FORWARD(int, sd_journal_seek_tail, (sd_journal * j), (j))
FORWARD(int, sd_journal_seek_realtime_usec, (sd_journal * j, uint64_t usec), (j, usec))
FORWARD(int, sd_journal_seek_cursor, (sd_journal * j, const char* cursor), (j, cursor))
FORWARD(int, sd_journal_previous_skip, (sd_journal * j, uint64_t skip), (j, skip))
FORWARD(void, sd_journal_restart_data, (sd_journal * j), (j))
FORWARD(int, sd_journal_enumerate_data, (sd_journal * j, const void** data, size_t* length), (j, data, length))
FORWARD(int, sd_journal_get_cursor, (sd_journal * j, char** cursor), (j, cursor))
FORWARD(int, sd_journal_get_realtime_usec, (sd_journal * j, uint64_t* ret), (j, ret))
FORWARD(int, sd_journal_get_monotonic_usec, (sd_journal * j, uint64_t* ret, sd_id128_t* boot), (j, ret, boot))
FORWARD(void, sd_journal_close, (sd_journal * j), (j))
FORWARD(int, sd_journal_test_cursor, (sd_journal * j, const char* cursor), (j, cursor))
FORWARD(int, sd_journal_process, (sd_journal * j), (j))
FORWARD(int, sd_journal_get_fd, (sd_journal * j), (j))
FORWARD(int, sd_journal_get_events, (sd_journal * j), (j))
FORWARD(int, sd_journal_get_timeout, (sd_journal * j, uint64_t* timeout_usec), (j, timeout_usec))
FORWARD(int, sd_notify, (int unset_environment, const char* state), (unset_environment, state))

extern "C" int sd_journal_next(sd_journal* j) {
  static auto real = reinterpret_cast<int (*)(sd_journal*)>(Real("sd_journal_next"));
  // After kelm_shim_fail_next(2, 3), two successful steps bring the count from 2 to 0 and the next
  // three calls fail. The third sets it back to -1, so the call after it goes through. A failing
  // call does not reach the library, so the read position stays where it was.
  if (g_steps_before_failing == 0 && g_failures_left > 0) {
    if (--g_failures_left == 0) g_steps_before_failing = -1;
    return -EBADMSG;
  }
  int r = real(j);
  // Only a step that reached an entry counts; 0 at the end of the journal or an error leaves the
  // countdown alone.
  if (r > 0 && g_steps_before_failing > 0) --g_steps_before_failing;
  return r;
}

// Replaces whatever was armed before; times 0 arms nothing.
extern "C" void kelm_shim_fail_next(int after, int times) {
  g_steps_before_failing = after;
  g_failures_left = times;
}
