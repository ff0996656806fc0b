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

#include "internal/uploader/log_uploader.h"

namespace metrics {

class Collector final : public prometheus::Collectable {
 public:
  explicit Collector(std::shared_ptr<uploader::LogUploader> uploader) : uploader_(std::move(uploader)) {}

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::shared_ptr<uploader::LogUploader> uploader_;
};

// The text exposition (format 0.0.4) of collector's metrics.
std::string Exposition(const Collector& collector);

}  // namespace metrics
