#include "internal/journal/sigbus_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace journal {
namespace {

constexpr int kMaxFaults = 4096;
std::atomic<int> g_faults{0};

void WriteAndExit(const char* text, size_t size) {
  ssize_t ignored = ::write(STDERR_FILENO, text, size);
  (void)ignored;
  ::_exit(2);
}

void OnSigbus(int, siginfo_t* info, void*) {
  static const char kTooMany[] = "journal files keep failing under the reader (SIGBUS)\n";
  static const char kNoMap[] = "cannot replace a lost journal page (SIGBUS)\n";
  if (g_faults.fetch_add(1) >= kMaxFaults) WriteAndExit(kTooMany, sizeof kTooMany - 1);
  uintptr_t page_size = uintptr_t(::sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size - 1));
  void* mapped = ::mmap(page, page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (mapped == MAP_FAILED) WriteAndExit(kNoMap, sizeof kNoMap - 1);
}

}  // namespace

void InstallTruncationGuard() {
  struct sigaction action = {};
  action.sa_sigaction = OnSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace journal
