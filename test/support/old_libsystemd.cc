// A stand-in for a libsystemd from before journal namespaces (systemd 244
// and older): found first by the service's loader through LD_LIBRARY_PATH
// as libsystemd-journal.so.0, it offers sd_journal_open but not
// sd_journal_open_namespace.
#include <cerrno>

extern "C" int sd_journal_open(void** /*ret*/, int /*flags*/) { return -ENOSYS; }
