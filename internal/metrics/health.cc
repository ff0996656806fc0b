/*
 * Answers the liveness probe with a constant and the readiness probe from the uploader's state,
 * testing an unopened journal first, then the mode, then what waits.
 */
#include "internal/metrics/health.h"

#include <algorithm>

namespace metrics {

ProbeAnswer Healthz() { return {200, "ok\n"}; }

ProbeAnswer Readyz(uploader::LogUploader& uploader, int64_t now_unix_ns) {
  int64_t following_since = uploader.FollowingSinceUnixNs();
  if (following_since == 0) return {503, "not ready: the journal is not open yet\n"};
  if (!uploader.carrier().KeepsResumePoint()) return {200, "ready\n"};
  const uploader::UploadStats& stats = uploader.Stats();
  // The in-flight count is signed, so it is held at 0 or above before the cast; -1 would become a
  // huge size.
  size_t waiting = uploader.carrier().Queued() + size_t(std::max(0, stats.in_flight.load()));
  if (waiting == 0) return {200, "ready\n"};
  // Measured from the last acknowledgement, or from when following began.
  int64_t last = std::max(stats.last_success_unix_ns.load(), following_since);
  // Exactly 120 s still counts as ready.
  if (now_unix_ns - last <= std::chrono::nanoseconds(kReadyWithin).count()) return {200, "ready\n"};
  return {503, "not ready: " + std::to_string(waiting) + " pieces wait and the broker has taken nothing for " +
                   std::to_string((now_unix_ns - last) / 1000000000) + " s\n"};
}

}  // namespace metrics
