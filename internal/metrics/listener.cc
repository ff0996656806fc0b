#include "internal/metrics/listener.h"

#include <pthread.h>

#include <thread>

#include "internal/config/settings.h"
#include "internal/http/server.h"
#include "internal/metrics/collector.h"

namespace metrics {

void StartMetricsListener(const std::string& address, std::shared_ptr<uploader::LogUploader> uploader) {
  auto collector = std::make_shared<Collector>(std::move(uploader), int(config::Global().KelmLinkClient.Port));
  std::thread([address, collector] {
    pthread_setname_np(pthread_self(), "metrics");
    // Lives until the process ends, with the connection threads using it.
    static http::Server server("metrics-conn");
    server.Get("/metrics", [collector](const http::Request&, http::Response& response) {
      response.set_content(Exposition(*collector), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.ServeOrDie(address, "metrics listener");
  }).detach();
}

}  // namespace metrics
