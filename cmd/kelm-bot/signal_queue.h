// The one-slot signal queue of the main routine.
//
// Register() installs a process-wide handler for SIGINT and SIGTERM (and for
// nothing else); from then on those signals no longer end the process. The
// handler only writes to a self-pipe, so it is correct whichever thread the
// kernel delivers the signal to, including threads the RPC stack started
// earlier. The first signal fills the one slot; later ones are discarded.
#pragma once

namespace kelmbot {

class SignalQueue {
 public:
  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Creates the self-pipe and installs the handlers. Call once.
  void Register();

  // Blocks until a signal is in the queue and takes it out; returns its
  // number.
  int Take();
};

}  // namespace kelmbot
