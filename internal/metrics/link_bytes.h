// Bytes this process has sent to the broker, as the kernel counts them on
// its TCP connections: what went on the wire, TLS and framing included and
// after any message compression, to set beside the payload bytes.
//
// Read at each look from the kernel's socket statistics (sock_diag), for
// every open TCP socket of the process whose peer port is the broker's.
// Whether a connection is the process's is looked up once, when it first
// shows, in the names of the process's descriptors (which other threads
// own, and which are not touched): a process with thousands of journal
// files open pays for that only when a connection is new. The kernel walks
// its whole table of connections for each look (milliseconds on a large
// machine), so looks are at least kLookEvery apart; in between, Total
// gives what the last look saw. A connection's bytes stay counted once it has closed, as far as
// the last look saw them, so the total never goes down. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "internal/common/clock.h"

namespace metrics {

class LinkBytesSent {
 public:
  static constexpr std::chrono::seconds kLookEvery{10};

  explicit LinkBytesSent(int broker_port, std::chrono::milliseconds look_every = kLookEvery,
                         const common::Clock& clock = common::SteadyClock())
      : broker_port_(broker_port), look_every_(look_every), clock_(clock) {}

  // Bytes sent to the broker, over every connection so far (resent ones
  // count again).
  uint64_t Total();

 private:
  const int broker_port_;
  const std::chrono::milliseconds look_every_;
  const common::Clock& clock_;
  // The bytes of the last look: closed_ and open_ summed. Call with lock_
  // held.
  uint64_t SumLocked() const;

  std::optional<common::Clock::TimePoint> looked_;  // the last look; guarded by lock_
  std::mutex lock_;
  std::map<ino_t, uint64_t> open_;  // by socket inode: bytes at the last look; guarded by lock_
  uint64_t closed_ = 0;             // of connections gone since; guarded by lock_
  std::set<ino_t> others_;          // connections to the port that are not the process's; guarded by lock_
};

}  // namespace metrics
