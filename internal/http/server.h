// A small HTTP/1.1 server for the operators' listeners (profiling and
// metrics), made for a port that anyone may reach: nothing a client sends
// or withholds can grow the service's memory, hold the listener, or take
// the descriptors that the broker connection and the journal need.
//
// Limits (Limits below): a request's head (request line and headers) is at
// most 8 KiB, else 431; its body at most what the routes need (64 KiB),
// else 413; head and body must have arrived within 10 s of the connection
// being accepted, else the connection is closed. At most 32 connections
// are served at once: when a new one comes while 32 are held, the oldest
// one whose request has not fully arrived is closed to make room (so
// clients that connect and wait cannot keep a prompt request out); with
// none such, or with 64 held, the new one is closed as soon as it is
// accepted. Each held connection is served on a thread of its own, named
// as the listener says; a thread that cannot be had closes that connection
// and the service runs on. One request per connection ("Connection:
// close"); writing the whole answer may take 60 s, after which the
// connection is closed. Reads and writes go on after a signal interrupts
// them, within their deadline. A HEAD request for a GET route gets 405 (the
// handler is not run); a head with a bare LF, a signed or malformed
// Content-Length, or two that differ, gets 400. Handlers may take as long
// as they need (a profile takes as long as asked for), and may ask whether
// the client has gone meanwhile (Request::client_gone).
//
// Thread-safety: routes are added before ServeOrDie, which then serves on
// the calling thread until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace http {

struct Request {
  std::string method;                         // "GET", "POST"
  std::string path;                           // without the query
  std::string remote_addr;                    // the peer's address, e.g. "127.0.0.1" or "::1"
  std::map<std::string, std::string> params;  // the query, percent-decoded
  std::string body;
  // Whether the client has gone (hung up) since its request arrived: a
  // handler that takes long looks now and then, and stops early.
  std::function<bool()> client_gone = [] { return false; };

  bool has_param(const std::string& name) const { return params.count(name) > 0; }
  std::string get_param_value(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  std::map<std::string, std::string> headers;

  void set_content(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
  void set_header(const std::string& name, const std::string& value) { headers[name] = value; }
};

using Handler = std::function<void(const Request&, Response&)>;

// What one server holds at most; see the file comment.
struct ServerLimits {
  size_t max_head_bytes = 8192;
  size_t max_body_bytes = 65536;
  std::chrono::milliseconds request_deadline{10000};
  std::chrono::milliseconds write_timeout{60000};
  size_t max_connections = 32;
};

class Server {
 public:
  using Limits = ServerLimits;

  explicit Server(std::string connection_thread_name, Limits limits = Limits());

  void Get(const std::string& path, Handler handler) { routes_["GET " + path] = std::move(handler); }
  void Post(const std::string& path, Handler handler) { routes_["POST " + path] = std::move(handler); }

  // Binds address ("host:port"; an empty host is every local address, IPv6
  // and IPv4; IPv6 literals in brackets; port 0 any free port) and serves
  // on the calling thread. When it cannot listen the process ends with the
  // fatal log line "listen tcp ADDRESS: REASON" (status 1); when serving
  // ends, with "NAME on ADDRESS stopped serving".
  [[noreturn]] void ServeOrDie(const std::string& address, const std::string& name);

  // Serves on listening socket fd (already bound and listening) until
  // accepting fails; for tests.
  void Serve(int fd);

 private:
  void Connection(int fd, std::string peer, uint64_t id);
  // The request of connection id has fully arrived: it can no longer be
  // closed to make room.
  void Arrived(uint64_t id);
  void Answer(int fd, const Request& request);

  const std::string thread_name_;
  const Limits limits_;
  std::map<std::string, Handler> routes_;  // "METHOD path"
  std::atomic<size_t> held_{0};            // connections being served
  std::mutex reading_lock_;
  std::map<uint64_t, int> reading_;  // id (in order of acceptance) -> descriptor, while the request arrives
  uint64_t next_id_ = 0;             // accepting thread only
};

}  // namespace http
