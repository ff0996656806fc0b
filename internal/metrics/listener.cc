#include "internal/metrics/listener.h"

#include <httplib.h>
#include <pthread.h>

#include <thread>

#include "internal/http/serve.h"
#include "internal/metrics/collector.h"

namespace metrics {

void StartMetricsListener(const std::string& address, std::shared_ptr<uploader::LogUploader> uploader) {
  auto collector = std::make_shared<Collector>(std::move(uploader));
  std::thread([address, collector] {
    pthread_setname_np(pthread_self(), "metrics");
    httplib::Server server;
    http::UseConnectionThreads(server, "metrics-conn");
    server.Get("/metrics", [collector](const httplib::Request&, httplib::Response& response) {
      response.set_content(Exposition(*collector), "text/plain; version=0.0.4; charset=utf-8");
    });
    http::ServeOrDie(server, address, "metrics listener");
  }).detach();
}

}  // namespace metrics
