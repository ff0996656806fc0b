// What the uploader has done so far: counted as it works, read by the
// metrics listener at each scrape.
//
// Counting is a few relaxed atomic operations per chunk (at most ten chunks
// a second), so it costs the data path nothing measurable and is always
// on. Thread-safe: the publisher and the chunk pump write, any thread
// reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/common/error.h"

namespace uploader {

// A histogram of publish latencies with fixed bounds, in seconds.
class LatencyHistogram {
 public:
  static constexpr std::array<double, 12> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                     0.1,   0.25,   0.5,   1,    2.5,   10};

  void Observe(std::chrono::nanoseconds took) {
    double seconds = std::chrono::duration<double>(took).count();
    size_t bucket = 0;
    while (bucket < kBounds.size() && seconds > kBounds[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(uint64_t(took.count()), std::memory_order_relaxed);
  }

  // Observations at or below kBounds[i]; i == kBounds.size() is the total.
  uint64_t Cumulative(size_t i) const {
    uint64_t total = 0;
    for (size_t b = 0; b <= i && b < counts_.size(); ++b) total += counts_[b].load(std::memory_order_relaxed);
    return total;
  }
  double SumSeconds() const { return double(sum_ns_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // the last one is above every bound
  std::atomic<uint64_t> sum_ns_{0};
};

struct UploadStats {
  std::atomic<uint64_t> chunks_handed{0};        // put on the bus
  std::atomic<uint64_t> chunks_dropped{0};       // no room on the bus
  std::atomic<uint64_t> published{0};            // messages acknowledged by the broker
  std::atomic<uint64_t> entries_published{0};    // entries whose last message was acknowledged
  std::atomic<uint64_t> bytes_published{0};      // payload bytes of those
  std::atomic<int> in_flight{0};                 // publishes waiting for an answer
  std::atomic<int64_t> last_success_unix_ns{0};  // wall-clock time of the last acknowledgement
  std::atomic<uint64_t> acked_realtime_usec{0};  // newest entry whose pieces were all acknowledged
  LatencyHistogram publish_latency;
  std::atomic<uint64_t> retries{0};               // delivery mode: attempts after a failure
  std::atomic<int64_t> resume_saved_unix_ns{0};   // delivery mode: when the resume point was last saved
  std::atomic<int64_t> failing_since_unix_ns{0};  // delivery mode: since when publishing fails; 0 while it works

  // An acknowledged message of payload_bytes that completes entries
  // entries (a batch's, one, or none for a piece of a long entry before
  // its last); entry_realtime_usec is the timestamp of the last of them, 0
  // when it completes none.
  void CountSuccess(size_t payload_bytes, size_t entries, uint64_t entry_realtime_usec);
  // A failed publish, counted by its status code's name ("Unavailable").
  void CountFailure(const common::Error& error);
  std::map<std::string, uint64_t> Failures();
  // An entry given up (delivery mode), by the code of its last failure.
  void CountSkipped(const common::Error& error);
  std::map<std::string, uint64_t> Skipped();

 private:
  // Adds one to counts under the status code's name of error.
  void CountByCode(std::map<std::string, uint64_t>& counts, const common::Error& error);

  std::mutex failures_lock_;
  std::map<std::string, uint64_t> failures_;  // guarded by failures_lock_
  std::map<std::string, uint64_t> skipped_;   // guarded by failures_lock_
};

}  // namespace uploader
