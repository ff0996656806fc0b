#include "internal/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/common/ascii.h"
#include "internal/common/errno_text.h"
#include "internal/common/file_descriptor.h"
#include "internal/common/log.h"
#include "internal/common/quote.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoHolder = std::unique_ptr<addrinfo, AddrinfoFree>;

// A listening socket on host:port, or the reason there is none in the
// system's words.
std::pair<common::FileDescriptor, std::string> Listen(const std::string& host, long port) {
  if (port < 0 || port > 65535) return {common::FileDescriptor(), "invalid port " + std::to_string(port)};
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); r != 0) {
    return {common::FileDescriptor(), "lookup " + host + ": " + ::gai_strerror(r)};
  }
  AddrinfoHolder found(list);
  common::FileDescriptor fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (!fd.valid()) return {common::FileDescriptor(), "socket: " + common::ErrnoText(errno)};
  int yes = 1, no = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (found->ai_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return {common::FileDescriptor(), "bind: " + common::ErrnoText(errno)};
  }
  if (::listen(fd.get(), 64) != 0) return {common::FileDescriptor(), "listen: " + common::ErrnoText(errno)};
  return {std::move(fd), ""};
}

std::string PeerAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  }
  return text;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

// Milliseconds left until deadline, for poll; 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<long long>(left, 0, 1000000));
}

// Waits until fd is ready for events or deadline passes; a signal
// (the threads page signals every thread) only shortens the wait.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int left = MillisecondsLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, left);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Reads what has arrived into into, waiting at most until deadline; false
// when the deadline passed or the peer closed or failed.
bool ReadSome(int fd, std::string& into, size_t at_most, Clock::time_point deadline) {
  char buffer[4096];
  while (true) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, at_most), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    into.append(buffer, size_t(n));
    return true;
  }
}

// Writes all of data unless deadline passes first (a client that reads
// slowly gets the whole answer's time, not each send's); false then.
bool WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Whether a decimal Content-Length value is digits only (no sign, no
// space inside), and its value.
std::optional<unsigned long long> ContentLength(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value.size() > 19) return std::nullopt;
  unsigned long long length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + unsigned(c - '0');
  }
  return length;
}

// Where the head ends (its blank line), or npos while it has not arrived;
// a bare LF in it sets bare_lf.
size_t HeadEnd(std::string_view data, bool& bare_lf) {
  size_t end = data.find("\r\n\r\n");
  std::string_view head = data.substr(0, end);
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') bare_lf = true;
  }
  return end;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      out.push_back(char(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    params[PercentDecode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return params;
}

}  // namespace

Server::Server(std::string connection_thread_name, Limits limits)
    : thread_name_(std::move(connection_thread_name)), limits_(limits) {}

void Server::ServeOrDie(const std::string& address, const std::string& name) {
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  // The address as it may be logged: it can come from the environment.
  const std::string shown = common::OneLine(address);
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0')
    common::Fatal("listen tcp " + shown + ": invalid port " + common::OneLine(port_text));
  // An IPv6 literal must be bracketed: "::1:6060" names no address.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find(':') != std::string::npos) {
    common::Fatal("listen tcp " + shown + ": address " + shown + ": too many colons in address");
  }
  // An empty host listens on every local address, IPv6 and IPv4 alike.
  std::string bind_host = host.empty() ? "::" : host;
  if (bracketed) bind_host = host.substr(1, host.size() - 2);
  auto [fd, why] = Listen(bind_host, port);
  if (!fd.valid() && host.empty()) std::tie(fd, why) = Listen("0.0.0.0", port);
  if (!fd.valid()) common::Fatal("listen tcp " + shown + ": " + common::OneLine(why));
  Serve(fd.get());
  common::Fatal(name + " on " + shown + " stopped serving");
}

void Server::Serve(int listening) {
  while (true) {
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory for a moment: let some connection end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    // At the bound, the oldest connection still sending its request makes
    // room; beyond twice the bound (the ones made to leave are still on
    // their way out), a connection is closed at once. Descriptors and
    // threads stay few whatever clients do.
    size_t held = held_.load();
    bool room = held < limits_.max_connections;
    if (!room && held < 2 * limits_.max_connections) {
      std::lock_guard<std::mutex> hold(reading_lock_);
      if (!reading_.empty()) {
        ::shutdown(reading_.begin()->second, SHUT_RDWR);  // its thread sees the end and leaves
        reading_.erase(reading_.begin());
        room = true;
      }
    }
    if (!room) {
      ::close(fd);
      continue;
    }
    uint64_t id = next_id_++;
    held_.fetch_add(1);
    {
      std::lock_guard<std::mutex> hold(reading_lock_);
      reading_.emplace(id, fd);
    }
    try {
      std::thread([this, fd, id, address = PeerAddress(peer)] {
        pthread_setname_np(pthread_self(), thread_name_.c_str());
        Connection(fd, address, id);
        Arrived(id);  // off the list before the descriptor is closed
        ::close(fd);
        held_.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      Arrived(id);
      ::close(fd);
      held_.fetch_sub(1);
    }
  }
}

void Server::Arrived(uint64_t id) {
  std::lock_guard<std::mutex> hold(reading_lock_);
  reading_.erase(id);
}

void Server::Connection(int fd, std::string peer, uint64_t id) {
  const Clock::time_point deadline = Clock::now() + limits_.request_deadline;
  auto refuse = [this, fd](int status) {
    std::string text = std::string("HTTP/1.1 ") + std::to_string(status) + " " + Reason(status) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    WriteAll(fd, text, Clock::now() + limits_.write_timeout);
  };
  // The head: read in steps, never more than the limit (and the bytes
  // after it that may begin the body). Lines end in CRLF; a bare LF is
  // refused at once rather than waited on.
  std::string data;
  size_t head_end;
  bool bare_lf = false;
  while ((head_end = HeadEnd(data, bare_lf)) == std::string::npos) {
    if (bare_lf) return refuse(400);
    if (data.size() >= limits_.max_head_bytes) return refuse(431);
    if (!ReadSome(fd, data, limits_.max_head_bytes - data.size(), deadline)) return;
  }
  if (bare_lf) return refuse(400);
  if (head_end + 4 > limits_.max_head_bytes) return refuse(431);
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  size_t first_space = request_line.find(' ');
  size_t second_space = request_line.find(' ', first_space == std::string_view::npos ? 0 : first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      !request_line.substr(second_space + 1).starts_with("HTTP/1.")) {
    return refuse(400);
  }
  Request request;
  request.method = std::string(request_line.substr(0, first_space));
  std::string_view target = request_line.substr(first_space + 1, second_space - first_space - 1);
  size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.params = ParseQuery(target.substr(question + 1));
  request.remote_addr = std::move(peer);
  if (request.remote_addr.starts_with("::ffff:") && request.remote_addr.find('.') != std::string::npos) {
    request.remote_addr = request.remote_addr.substr(7);
  }

  std::optional<unsigned long long> content_length;
  for (size_t at = line_end; at != std::string_view::npos && at < head.size();) {
    size_t next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = common::AsciiLower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (name == "transfer-encoding") return refuse(501);
    if (name == "content-length") {
      // Digits only, and one length: two that differ leave the body's end
      // in doubt.
      auto length = ContentLength(value);
      if (!length || (content_length && *content_length != *length)) return refuse(400);
      if (*length > limits_.max_body_bytes) return refuse(413);
      content_length = length;
    }
  }
  const size_t body_length = size_t(content_length.value_or(0));
  request.body = data.substr(head_end + 4);
  if (request.body.size() > body_length) request.body.resize(body_length);
  while (request.body.size() < body_length) {
    if (!ReadSome(fd, request.body, body_length - request.body.size(), deadline)) return;
  }
  Arrived(id);
  // A client that has gone: hung up, or its socket failed.
  request.client_gone = [fd] {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  };
  Answer(fd, request);
}

void Server::Answer(int fd, const Request& request) {
  Response response;
  auto route = routes_.find(request.method + " " + request.path);
  if (route != routes_.end()) {
    route->second(request, response);
  } else if (request.method == "HEAD" && routes_.count("GET " + request.path)) {
    // Answering HEAD would run the GET handler (a profile for its whole
    // time) for nothing.
    response.status = 405;
    response.set_header("Allow", "GET");
  } else {
    response.status = 404;
  }
  // One deadline for the whole answer.
  const Clock::time_point deadline = Clock::now() + limits_.write_timeout;
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  if (!response.body.empty() || response.status == 200) head += "Content-Type: " + response.content_type + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (WriteAll(fd, head, deadline) && (request.method == "HEAD" || WriteAll(fd, response.body, deadline))) return;
  // Given up: the close resets the connection at once, rather than going on
  // sending what is still queued to a client that does not read.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace http
