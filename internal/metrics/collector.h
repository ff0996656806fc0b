// The metrics of a running kelm-bot, gathered at each scrape from the
// counters the uploader, the follower and the link client keep anyway, and
// from /proc for the process itself; written in the Prometheus text format
// by prometheus-cpp.
//
// Thread-safe; the collector keeps the uploader alive.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/metrics/link_bytes.h"
#include "internal/uploader/log_uploader.h"

namespace metrics {

class Collector final : public prometheus::Collectable {
 public:
  // Bytes on the wire are counted on connections to broker_port.
  Collector(std::shared_ptr<uploader::LogUploader> uploader, int broker_port)
      : uploader_(std::move(uploader)), link_bytes_(std::make_shared<LinkBytesSent>(broker_port)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::shared_ptr<uploader::LogUploader> uploader_;
  std::shared_ptr<LinkBytesSent> link_bytes_;  // shared: looking updates what it has seen
};

// The text exposition (format 0.0.4) of collector's metrics.
std::string Exposition(const Collector& collector);

}  // namespace metrics
