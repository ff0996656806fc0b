#include "internal/metrics/listener.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "internal/config/settings.h"
#include "internal/http/server.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/health.h"

namespace metrics {

void StartMetricsListener(const std::string& address, std::shared_ptr<uploader::LogUploader> uploader) {
  auto collector = std::make_shared<Collector>(uploader, int(config::Global().KelmLinkClient.Port));
  std::thread([address, collector, uploader = std::move(uploader)] {
    pthread_setname_np(pthread_self(), "metrics");
    // Lives until the process ends, with the connection threads using it.
    static http::Server server("metrics-conn");
    server.Get("/metrics", [collector](const http::Request&, http::Response& response) {
      response.set_content(Exposition(*collector), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/healthz", [](const http::Request&, http::Response& response) {
      ProbeAnswer answer = Healthz();
      response.status = answer.status;
      response.set_content(std::move(answer.body), "text/plain; charset=utf-8");
    });
    server.Get("/readyz", [uploader](const http::Request&, http::Response& response) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      ProbeAnswer answer = Readyz(*uploader, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      response.status = answer.status;
      response.set_content(std::move(answer.body), "text/plain; charset=utf-8");
    });
    server.ServeOrDie(address, "metrics listener");
  }).detach();
}

}  // namespace metrics
