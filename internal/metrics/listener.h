// The metrics listener: plain HTTP serving GET /metrics in the Prometheus
// text format, and the probes /healthz and /readyz (health.h), started only
// when metrics.enable is true. Every other path is 404. It is a listener of
// its own, apart from the profiling listener.
// When it cannot listen, or serving ends, the process ends with a fatal log
// line (status 1), at any time.
#pragma once

#include <memory>
#include <string>

#include "internal/uploader/log_uploader.h"

namespace metrics {

// Starts the listener on a thread of its own for address ("host:port";
// an empty host is every local address) and returns at once.
void StartMetricsListener(const std::string& address, std::shared_ptr<uploader::LogUploader> uploader);

}  // namespace metrics
