// Bytes this process has sent to the broker, as the kernel counts them on
// its TCP connections: what went on the wire, TLS and framing included and
// after any message compression, to set beside the payload bytes.
//
// Read at each look from the kernel's socket statistics (sock_diag), for
// every open TCP socket of the process whose peer port is the broker's;
// the process's descriptors, which other threads own, are only looked up
// by name. A connection's bytes stay counted once it has closed, as far as
// the last look saw them, so the total never goes down. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace metrics {

class LinkBytesSent {
 public:
  explicit LinkBytesSent(int broker_port) : broker_port_(broker_port) {}

  // Bytes sent to the broker, over every connection so far (resent ones
  // count again).
  uint64_t Total();

 private:
  const int broker_port_;
  std::mutex lock_;
  std::map<ino_t, uint64_t> open_;  // by socket inode: bytes at the last look; guarded by lock_
  uint64_t closed_ = 0;             // of connections gone since; guarded by lock_
};

}  // namespace metrics
