/*
 * Maps the debug URLs onto the profile, trace and RPC-record functions and turns their outcomes
 * into HTTP answers. Starting it switches RPC recording on first, then a detached thread adds the
 * handlers to one static server and serves until the process ends. The two timed captures share
 * one parser for their length and hand over the request's client_gone check, so a capture can
 * notice that nobody is waiting. An empty result from either means another is running and becomes
 * a 409.
 */
#include "internal/pprof/listener.h"

#include <pthread.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "internal/common/trace.h"
#include "internal/http/server.h"
#include "internal/pprof/profiles.h"
#include "kelm-link/pubsub/rpc_record.h"

namespace pprof {
namespace {

// The longest profile or trace that may be asked for: one hour.
constexpr long kMaxSeconds = 3600;

// Seconds from ?seconds=N, or the default when absent or not a positive
// number; nullopt when above kMaxSeconds (the caller answers 400).
std::optional<long> SecondsParameter(const http::Request& request, long default_seconds) {
  if (!request.has_param("seconds")) return default_seconds;
  char* end = nullptr;
  std::string text = request.get_param_value("seconds");
  // strtol sets errno on overflow but does not clear it on success, so a leftover ERANGE would get
  // a plain "30" refused.
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  // "abc", "30s", "0" and "-5" all end here and give the default. ERANGE is let through, so that a
  // number too large for a long is refused below and not quietly replaced.
  if (end == text.c_str() || *end != '\0' || (value <= 0 && errno != ERANGE)) return default_seconds;
  if (errno == ERANGE || value > kMaxSeconds) return std::nullopt;
  return value;
}

const std::string kTooLong = "seconds: at most " + std::to_string(kMaxSeconds) + "\n";

void Text(http::Response& response, int status, const std::string& body, const char* type = "text/plain") {
  response.status = status;
  response.set_content(body, type);
}

void Register(http::Server& server) {
  server.Get("/debug/pprof/", [](const http::Request&, http::Response& response) {
    Text(response, 200, profiles::IndexPage(), "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline",
             [](const http::Request&, http::Response& response) { Text(response, 200, profiles::CommandLine()); });
  server.Get("/debug/pprof/profile", [](const http::Request& request, http::Response& response) {
    auto seconds = SecondsParameter(request, 30);
    if (!seconds) return Text(response, 400, kTooLong);
    // The optional tells "busy" from "ran", and the Result inside it tells a failed run from a
    // profile. Hence the two checks before the double dereference.
    auto profile = profiles::CpuProfile(std::chrono::seconds(*seconds), request.client_gone);
    if (!profile) return Text(response, 409, "a CPU profile is already being taken; try again when it ends\n");
    if (!*profile) return Text(response, 500, profile->error().message() + "\n");
    response.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    Text(response, 200, **profile, "application/octet-stream");
  });
  auto symbol = [](const http::Request& request, http::Response& response) {
    if (request.method == "GET") return Text(response, 200, "num_symbols: 1\n");
    std::string addresses = request.body;
    // The body wins; the query parameter is read only when the body is empty.
    if (addresses.empty() && request.has_param("addresses")) addresses = request.get_param_value("addresses");
    Text(response, 200, profiles::Symbolize(addresses));
  };
  server.Get("/debug/pprof/symbol", symbol);
  server.Post("/debug/pprof/symbol", symbol);
  server.Get("/debug/pprof/trace", [](const http::Request& request, http::Response& response) {
    auto seconds = SecondsParameter(request, 1);
    if (!seconds) return Text(response, 400, kTooLong);
    auto trace = common::trace::Capture(std::chrono::seconds(*seconds), request.client_gone);
    if (!trace) return Text(response, 409, "a trace is already being taken; try again when it ends\n");
    Text(response, 200, *trace, "application/json");
  });
  server.Get("/debug/pprof/heap", [](const http::Request&, http::Response& response) {
    Text(response, 200, profiles::HeapProfile(), "text/xml");
  });
  server.Get("/debug/pprof/threads",
             [](const http::Request&, http::Response& response) { Text(response, 200, profiles::ThreadsProfile()); });
  // Wraps a page function in the address check. The page is built per request and only after the
  // check passes, so a refused peer costs no rendering.
  auto local_only = [](auto page) {
    return [page](const http::Request& request, http::Response& response) {
      if (!IsLoopbackPeer(request.remote_addr)) return Text(response, 401, "not allowed");
      Text(response, 200, page());
    };
  };
  server.Get("/debug/requests", local_only([] {
               return "recent RPCs of the shared link client (time, method, duration, status)\n\n" +
                      pubsub::record::RequestsText();
             }));
  server.Get("/debug/events",
             local_only([] { return "channel events of the shared link client\n\n" + pubsub::record::EventsText(); }));
}

void Serve(const std::string& address) {
  pthread_setname_np(pthread_self(), "pprof");
  // Lives until the process ends, with the connection threads using it.
  static http::Server server("pprof-conn");
  // The routes must be in place before ServeOrDie, which holds this thread for as long as it
  // serves.
  Register(server);
  server.ServeOrDie(address, "profiling listener");
}

}  // namespace

bool IsLoopbackPeer(const std::string& peer) {
  return peer == "localhost" || peer == "127.0.0.1" || peer == "::1" || peer == "::ffff:127.0.0.1";
}

void StartProfilingListener(const std::string& address) {
  pubsub::record::Enable();
  // The address is captured by copy because the detached thread outlives the caller's reference.
  std::thread([address] { Serve(address); }).detach();
}

}  // namespace pprof
