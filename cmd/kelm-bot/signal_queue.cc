#include "cmd/kelm-bot/signal_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kelmbot {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_slot_taken{false};

void OnSignal(int signo) {
  int saved = errno;
  bool expected = false;
  if (g_slot_taken.compare_exchange_strong(expected, true)) {
    unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalsHeld::~StopSignalsHeld() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void SignalQueue::Register() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the read in Take returns with EINTR, which is where
  // ThreadSanitizer runs a handler it deferred.
  action.sa_flags = 0;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // This thread, and every thread it starts, takes them.
  sigset_t wanted = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &wanted, nullptr);
}

int SignalQueue::Take() {
  unsigned char byte = 0;
  while (true) {
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot fail once made; without it, wait for signals directly.
    ::pause();
  }
}

}  // namespace kelmbot
