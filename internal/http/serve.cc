#include "internal/http/serve.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/common/errno_text.h"
#include "internal/common/file_descriptor.h"
#include "internal/common/log.h"

namespace http {
namespace {

// A request's head and body must arrive within this long (the wait for a
// connection's next request is the library's keep-alive time, 5 s), so a
// client that sends half a request cannot hold a connection's thread for
// long. Profiles and traces take as long as they were asked to: they are
// recorded between reading the request and writing the answer, where no
// socket time limit applies.
constexpr time_t kReadTimeoutSeconds = 10;
// Writing an answer (a profile of a few MiB) to a slow client.
constexpr time_t kWriteTimeoutSeconds = 60;
// Connections served at once; further ones wait for a free thread.
constexpr size_t kMaxConnectionThreads = 64;

// Serves each connection on a thread of its own, up to
// kMaxConnectionThreads at once, so a few stalled clients never keep
// others waiting (the library's default pool has eight threads).
// Thread-safe; shutdown waits for every connection's thread to end.
// A thread the system will not give (a task limit) never ends the
// process: the connection waits for a running thread, or, with none
// running, is served on the accepting thread.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::string thread_name) : thread_name_(std::move(thread_name)) {}

  void enqueue(std::function<void()> serve) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (running_ == kMaxConnectionThreads) {
      waiting_.push_back(std::move(serve));
      return;
    }
    ++running_;
    try {
      std::thread([this, serve]() mutable { Run(std::move(serve)); }).detach();
      return;
    } catch (const std::system_error& refused) {
      --running_;
      if (running_ > 0) {
        waiting_.push_back(std::move(serve));
        return;
      }
    }
    hold.unlock();
    serve();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> hold(lock_);
    all_ended_.wait(hold, [&] { return running_ == 0; });
  }

 private:
  void Run(std::function<void()> serve) {
    pthread_setname_np(pthread_self(), thread_name_.c_str());
    while (true) {
      serve();
      std::lock_guard<std::mutex> hold(lock_);
      if (waiting_.empty()) {
        if (--running_ == 0) all_ended_.notify_all();
        return;
      }
      serve = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const std::string thread_name_;
  std::mutex lock_;
  std::condition_variable all_ended_;
  size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
};

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoHolder = std::unique_ptr<addrinfo, AddrinfoFree>;

// Binds a probe socket the way the server will, to report why listening
// fails in the system's words; empty when it would succeed.
std::string WhyNoListen(const std::string& host, long port) {
  if (port < 0 || port > 65535) return "invalid port " + std::to_string(port);
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); r != 0) {
    return "lookup " + host + ": " + ::gai_strerror(r);
  }
  AddrinfoHolder found(list);
  common::FileDescriptor probe(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!probe.valid()) return "socket: " + common::ErrnoText(errno);
  int yes = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(probe.get(), found->ai_addr, found->ai_addrlen) != 0) return "bind: " + common::ErrnoText(errno);
  return "";
}

}  // namespace

void UseConnectionThreads(httplib::Server& server, const std::string& thread_name) {
  server.new_task_queue = [thread_name] { return new ConnectionThreads(thread_name); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
}

void ServeOrDie(httplib::Server& server, const std::string& address, const std::string& name) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0') common::Fatal("listen tcp " + address + ": invalid port " + port_text);
  // An IPv6 literal must be bracketed: "::1:6060" names no address.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) {
    common::Fatal("listen tcp " + address + ": address " + address + ": too many colons in address");
  }
  // An empty host listens on every local address, IPv6 and IPv4 alike.
  std::string bind_host = host.empty() ? "::" : host;
  if (bracketed) bind_host = host.substr(1, host.size() - 2);
  if (host.empty() && !WhyNoListen(bind_host, port).empty()) bind_host = "0.0.0.0";
  if (std::string why = WhyNoListen(bind_host, port); !why.empty()) common::Fatal("listen tcp " + address + ": " + why);
  if (!server.bind_to_port(bind_host, int(port))) common::Fatal("listen tcp " + address + ": cannot bind");
  server.listen_after_bind();
  common::Fatal(name + " on " + address + " stopped serving");
}

}  // namespace http
