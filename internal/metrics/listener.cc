/*
 * Serves the metrics text and both probes over HTTP from a detached thread, so the caller goes on
 * at once. The handlers hold shared pointers to the collector and the uploader, which keep both
 * alive for as long as requests can come.
 */
#include "internal/metrics/listener.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "internal/common/clock.h"
#include "internal/config/settings.h"
#include "internal/http/server.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/health.h"

namespace metrics {
namespace {

void Answer(ProbeAnswer answer, http::Response& response) {
  response.status = answer.status;
  response.set_content(std::move(answer.body), "text/plain; charset=utf-8");
}

}  // namespace

void StartMetricsListener(const std::string& address, std::shared_ptr<uploader::LogUploader> uploader) {
  // The collector gets its copy of the pointer before the next statement moves the original into
  // the thread.
  auto collector = std::make_shared<Collector>(uploader, int(config::Global().KelmLinkClient.Port));
  std::thread([address, collector, uploader = std::move(uploader)] {
    pthread_setname_np(pthread_self(), "metrics");
    // Lives until the process ends, with the connection threads using it.
    static http::Server server("metrics-conn");
    server.Get("/metrics", [collector](const http::Request&, http::Response& response) {
      response.set_content(Exposition(*collector), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/healthz", [](const http::Request&, http::Response& response) { Answer(Healthz(), response); });
    server.Get("/readyz", [uploader](const http::Request&, http::Response& response) {
      // The time is taken per request, so the wait is measured up to that moment.
      Answer(Readyz(*uploader, common::UnixNanoseconds(std::chrono::system_clock::now())), response);
    });
    // Comes after the routes, so that they are all in place when serving begins.
    server.ServeOrDie(address, "metrics listener");
  }).detach();
}

}  // namespace metrics
