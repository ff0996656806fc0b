// The answers of the probes on the metrics listener.
//
// /healthz: the process answers (always 200 "ok").
// /readyz: following has begun (the journal is open), and, in the delivery
// mode, nothing waits for the broker or the broker took a publish within
// kReadyWithin (of the last one, or of when following began); else 503
// with the reason. The default mode drops what the broker does not take,
// so only its journal counts.
//
// Thread-safe: it reads what the uploader publishes for any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/uploader/log_uploader.h"

namespace metrics {

struct ProbeAnswer {
  int status = 200;
  std::string body;
};

inline constexpr std::chrono::seconds kReadyWithin{120};

ProbeAnswer Healthz();

// now_unix_ns is the wall clock now, against which the time of the last
// acknowledgement is measured.
ProbeAnswer Readyz(uploader::LogUploader& uploader, int64_t now_unix_ns);

}  // namespace metrics
