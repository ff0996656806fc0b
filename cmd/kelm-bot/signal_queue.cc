#include "cmd/kelm-bot/signal_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "internal/common/errno_text.h"
#include "internal/common/log.h"

namespace kelmbot {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_slot_taken{false};
std::atomic<bool> g_reload_waiting{false};

void OnSignal(int signo) {
  int saved = errno;
  bool expected = false;
  std::atomic<bool>& slot = signo == SIGHUP ? g_reload_waiting : g_slot_taken;
  if (slot.compare_exchange_strong(expected, true)) {
    unsigned char byte = static_cast<unsigned char>(signo);
    // A signal handler can do nothing about a failed write; the slot is
    // taken either way.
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
  sigaddset(&set, SIGHUP);
  return set;
}

// pthread_sigmask fails only for an invalid argument, which these calls
// never pass; a failure would leave the threads' masks unknown, so it ends
// the process.
void ChangeMask(int how) {
  sigset_t set = StopSignals();
  if (int r = ::pthread_sigmask(how, &set, nullptr); r != 0) {
    common::AbnormalEnd("failed to change the blocked signals: " + common::ErrnoText(r));
  }
}

}  // namespace

void IgnoreHangUpUntilRegistered() { ::signal(SIGHUP, SIG_IGN); }

StopSignalsHeld::StopSignalsHeld() { ChangeMask(SIG_BLOCK); }

StopSignalsHeld::~StopSignalsHeld() { ChangeMask(SIG_UNBLOCK); }

common::Status SignalQueue::Register() {
  auto fail = [](std::string_view step) {
    return common::Fail("failed to register the stop signals: " + std::string(step) + ": " + common::ErrnoText(errno));
  };
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return fail("pipe");
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the read in Take returns with EINTR, which is where
  // ThreadSanitizer runs a handler it deferred.
  action.sa_flags = 0;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0 ||
      ::sigaction(SIGHUP, &action, nullptr) != 0) {
    return fail("sigaction");
  }
  // This thread, and every thread it starts, takes them.
  ChangeMask(SIG_UNBLOCK);
  return {};
}

int SignalQueue::Take(const std::function<void()>& reload) {
  unsigned char byte = 0;
  while (true) {
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1 && byte == SIGHUP) {
      // Cleared first: a SIGHUP during the reload asks for another.
      g_reload_waiting.store(false);
      reload();
      continue;
    }
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    // Only the handler writes and nothing closes the pipe, so this does not
    // happen; waiting on would never see the signal.
    common::AbnormalEnd("failed to wait for a stop signal: " +
                        (n < 0 ? common::ErrnoText(errno) : std::string("the signal pipe was closed")));
  }
}

}  // namespace kelmbot
