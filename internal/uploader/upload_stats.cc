#include "internal/uploader/upload_stats.h"

#include <charconv>

namespace uploader {

void UploadStats::CountFailure(std::string_view error_text) {
  // "rpc error: code = Unavailable desc = ..."
  constexpr std::string_view kCode = "code = ";
  std::string code = "Unknown";
  if (size_t at = error_text.find(kCode); at != std::string_view::npos) {
    at += kCode.size();
    code = std::string(error_text.substr(at, error_text.find(' ', at) - at));
  }
  std::lock_guard<std::mutex> hold(failures_lock_);
  ++failures_[code];
}

void UploadStats::CountSuccess(std::string_view payload) {
  published.fetch_add(1, std::memory_order_relaxed);
  bytes_published.fetch_add(payload.size(), std::memory_order_relaxed);
  last_success_unix_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
  if (uint64_t realtime = LastPieceRealtime(payload); realtime != 0) {
    acked_realtime_usec.store(realtime, std::memory_order_relaxed);
  }
}

std::map<std::string, uint64_t> UploadStats::Failures() {
  std::lock_guard<std::mutex> hold(failures_lock_);
  return failures_;
}

uint64_t LastPieceRealtime(std::string_view payload) {
  constexpr std::string_view kField = "\"RealtimeTimestamp\":";
  if (payload.empty() || payload.back() != '}') return 0;
  // The two timestamps close the text: look only at its end.
  std::string_view tail = payload.substr(payload.size() - std::min<size_t>(payload.size(), 96));
  size_t at = tail.rfind(kField);
  if (at == std::string_view::npos) return 0;
  at += kField.size();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(tail.data() + at, tail.data() + tail.size(), value);
  return ec == std::errc() && end < tail.data() + tail.size() && *end == ',' ? value : 0;
}

}  // namespace uploader
