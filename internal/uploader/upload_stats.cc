/*
 * Updates the upload counters: plain totals are relaxed atomics, while the two maps of errors by
 * status code share one mutex.
 */
#include "internal/uploader/upload_stats.h"

#include "internal/common/clock.h"
#include "kelm-link/pubsub/client.h"

namespace uploader {

// The name is looked up before the lock is taken, to hold it briefly; a code seen for the first
// time starts from zero.
void UploadStats::CountByCode(std::map<std::string, uint64_t>& counts, const common::Error& error) {
  std::string code = pubsub::StatusCodeName(error.code());
  std::lock_guard<std::mutex> hold(failures_lock_);
  ++counts[code];
}

void UploadStats::CountFailure(const common::Error& error) { CountByCode(failures_, error); }

void UploadStats::CountSuccess(size_t payload_bytes, size_t entries, uint64_t entry_realtime_usec) {
  published.fetch_add(1, std::memory_order_relaxed);
  entries_published.fetch_add(entries, std::memory_order_relaxed);
  bytes_published.fetch_add(payload_bytes, std::memory_order_relaxed);
  last_success_unix_ns.store(common::UnixNanoseconds(std::chrono::system_clock::now()), std::memory_order_relaxed);
  // Zero means that no entry was completed, so the earlier timestamp stays.
  if (entry_realtime_usec != 0) acked_realtime_usec.store(entry_realtime_usec, std::memory_order_relaxed);
}

void UploadStats::CountSkipped(const common::Error& error) { CountByCode(skipped_, error); }

// Returns a copy made under the lock, so the caller can walk it while counting goes on.
std::map<std::string, uint64_t> UploadStats::Skipped() {
  std::lock_guard<std::mutex> hold(failures_lock_);
  return skipped_;
}

std::map<std::string, uint64_t> UploadStats::Failures() {
  std::lock_guard<std::mutex> hold(failures_lock_);
  return failures_;
}

}  // namespace uploader
