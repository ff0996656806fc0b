// The one-slot signal queue of the main routine, and its reload requests.
//
// Register() installs a process-wide handler for SIGINT, SIGTERM and SIGHUP
// (and for nothing else); from then on those signals no longer end the
// process. The handler only writes to a self-pipe, so it is correct
// whichever thread the kernel delivers the signal to, including threads the
// RPC stack started earlier. The first stop signal (SIGINT, SIGTERM) fills
// the one slot; later ones are discarded. SIGHUP asks for a reload: one
// request waits at most, however many signals come before it is taken.
// IgnoreHangUpUntilRegistered() makes SIGHUP harmless before Register().
#pragma once

#include <functional>

#include "internal/common/error.h"

namespace kelmbot {

// Holds SIGINT, SIGTERM and SIGHUP back on the calling thread while it starts
// threads that must never take them: threads inherit the mask, so the RPC
// stack's threads and the profiling listener's are made unable to receive
// the stop signals, which then always reach a thread of the program's own
// (this matters under ThreadSanitizer, which defers a handler on a thread
// blocked inside an uninstrumented library indefinitely). The destructor
// releases the signals; one that arrived meanwhile then takes its default
// action at once.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
};

// Sets SIGHUP to be ignored: call first thing in main, before any thread
// exists, so that a stray SIGHUP during start-up does not end the service
// (systemd counts an end by SIGHUP as a clean one and would not restart
// it).
void IgnoreHangUpUntilRegistered();

class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Creates the self-pipe and installs the handlers. Call once. Fails, with
  // the signals' handling unchanged or partly installed, when the pipe or a
  // handler cannot be made; the caller then ends start-up.
  common::Status Register();

  // Blocks until a stop signal is in the queue and takes it out; returns
  // its number. Runs reload, on the calling thread, for each reload
  // request taken meanwhile.
  int Take(const std::function<void()>& reload);
};

}  // namespace kelmbot
