// The operators' HTTP server against clients that misbehave: huge heads
// and bodies, clients that trickle, and more connections than it holds.
#include "internal/http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A socket listening on a free loopback port, and the port.
std::pair<int, int> ListenOnLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 128), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return {fd, ntohs(address.sin_port)};
}

// A server on a free loopback port, serving on a thread of its own for the
// rest of the process (as the service's listeners do).
// Set by /wait when the client went away before its ten seconds.
std::atomic<bool> g_wait_saw_client_go{false};

int StartServer(Server::Limits limits) {
  auto [fd, port] = ListenOnLoopback();
  auto* server = new Server("test-conn", limits);  // used by its threads until the process ends
  server->Get("/big", [](const Request&, Response& response) { response.body = std::string(64 << 20, 'b'); });
  server->Get("/wait", [](const Request& request, Response& response) {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && !request.client_gone()) std::this_thread::sleep_for(milliseconds(10));
    if (Clock::now() < end) g_wait_saw_client_go = true;
    response.body = "waited";
  });
  server->Get("/hello", [](const Request& request, Response& response) {
    response.set_content("hello " + request.get_param_value("name") + " from " + request.remote_addr, "text/plain");
  });
  server->Post("/echo", [](const Request& request, Response& response) { response.body = request.body; });
  std::thread([server, fd] { server->Serve(fd); }).detach();
  return port;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Everything the server writes until it closes, or until timeout.
std::string ReadToClose(int fd, milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, size_t(n));
  }
  return out + "(still open)";
}

std::string Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  SendAll(fd, request);
  std::string answer = ReadToClose(fd, milliseconds(3000));
  ::close(fd);
  return answer;
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// When the system gives no thread for a connection, that connection is
// closed and the server goes on. A child process serves with an address
// space too small for another thread's stack. It comes first: stacks of
// threads that ended earlier would be reused without asking the system.
TEST(ServerTest, AThreadThatCannotBeHadClosesOnlyItsConnection) {
#ifdef KELM_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtimes need more address space than the limit leaves";
#endif
  auto [fd, port] = ListenOnLoopback();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Server server("test-conn");
    std::ifstream status("/proc/self/status");
    long vm_kib = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmSize:")) vm_kib = std::stol(line.substr(7));
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = rlim_t(vm_kib + 1024) * 1024;  // no room for an 8 MiB stack
    ::setrlimit(RLIMIT_AS, &limit);
    server.Serve(fd);
    ::_exit(3);
  }
  ::close(fd);
  for (int i = 0; i < 5; ++i) {
    int client = Connect(port);
    SendAll(client, "GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadToClose(client, milliseconds(2000)), "");
    ::close(client);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the server ended, status " << status;
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

TEST(ServerTest, AnswersRequestsAndRefusesWhatIsOutOfBounds) {
  int port = StartServer({});
  struct {
    const char* name;
    std::string request;
    std::string status_line;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"get", "GET /hello?name=a%20b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "hello a b from 127.0.0.1"},
      {"post", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 200 OK", "abcde"},
      {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"head too large", "GET /hello HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 805000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       ""},
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented", ""},
      {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"the same length twice", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK", "abc"},
      {"two lengths that differ", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 400 Bad Request", ""},
      {"a signed length", "POST /echo HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", "HTTP/1.1 400 Bad Request", ""},
      {"a negative length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"a head of bare LFs", "GET /hello HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request", ""},
      {"HEAD of a GET route", "HEAD /hello HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"HEAD of nothing", "HEAD /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange(port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 200);
    EXPECT_FALSE(answer.ends_with("(still open)")) << "answered, not left to time out";
    if (c.body && !answer.ends_with("(still open)")) {
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body);
    }
  }
}

// A head that never ends (one line of 64 MiB, or endless short lines) is
// refused after 8 KiB: memory does not grow with what the client sends.
TEST(ServerTest, EndlessHeadsCostNoMemory) {
  int port = StartServer({});
  for (const std::string& unit :
       {std::string(1 << 20, 'a'), std::string("X-Filler: " + std::string(4080, 'b') + "\r\n")}) {
    long before = RssKiB();
    int fd = Connect(port);
    SendAll(fd, "GET /hello HTTP/1.1\r\n");
    size_t sent = 0;
    while (sent < (64u << 20) && SendAll(fd, unit)) sent += unit.size();
    std::string answer = ReadToClose(fd, milliseconds(3000));
    ::close(fd);
    EXPECT_LT(sent, 64u << 20) << "the server read everything";
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 100);
    EXPECT_LT(RssKiB() - before, 4096) << "KiB grown";
  }
}

// A client that trickles its head is cut off when the request's deadline
// (counted from the connection's acceptance) passes, however steadily it
// sends.
TEST(ServerTest, TricklingClientsAreCutOffAtTheDeadline) {
  int port = StartServer({.request_deadline = milliseconds(1000)});
  int fd = Connect(port);
  auto started = Clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    closed = !SendAll(fd, "G");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char byte;
      closed = ::recv(fd, &byte, 1, 0) <= 0;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(seconds, 2.0);
}

// Clients that connect and say nothing cannot keep a prompt request out:
// at the bound, the oldest connection still sending its request makes room.
// Descriptors and threads stay bounded however many connect.
TEST(ServerTest, SilentConnectionsMakeRoomForPromptRequests) {
  int port = StartServer({.request_deadline = milliseconds(5000), .max_connections = 4});
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(Connect(port));
  std::this_thread::sleep_for(milliseconds(200));
  // The server holds at most twice the bound.
  int open_ones = 0;
  for (int fd : silent) open_ones += ReadToClose(fd, milliseconds(1)) == "(still open)" ? 1 : 0;
  EXPECT_LE(open_ones, 8);
  auto started = Clock::now();
  EXPECT_TRUE(Exchange(port, "GET /hello HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 1.0);
  for (int fd : silent) ::close(fd);
}

// A client that reads its answer slowly gets the whole answer's time, not
// each write's: the connection is closed when the write deadline passes.
TEST(ServerTest, AnAnswerReadTooSlowlyIsCutOffAtItsDeadline) {
  int port = StartServer({.write_timeout = milliseconds(500)});
  int fd = Connect(port);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  SendAll(fd, "GET /big HTTP/1.1\r\n\r\n");
  auto started = Clock::now();
  size_t got = 0;
  bool closed = false;
  while (!closed && Clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(milliseconds(50));  // a slow reader: a little now and then
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
    if (n > 0) got += size_t(n);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(got, size_t(64 << 20));
  EXPECT_LT(seconds, 5.0);
}

// A signal that interrupts a connection's read (the threads page signals
// every thread) does not cost the client its answer.
TEST(ServerTest, SignalsDoNotBreakConnections) {
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR2, &quiet, &before), 0);
  int port = StartServer({});
  // The signals are for the server's threads (started above, with the
  // signal open): this thread and the signaller hold it back.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, nullptr), 0);
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done) {
      ::kill(::getpid(), SIGUSR2);  // some thread of the process; the connection's among them
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    int fd = Connect(port);
    for (char c : std::string("GET /hello HTTP/1.1\r\n\r\n")) {
      SendAll(fd, std::string(1, c));
      std::this_thread::sleep_for(milliseconds(5));
    }
    answered += ReadToClose(fd, milliseconds(3000)).starts_with("HTTP/1.1 200 OK") ? 1 : 0;
    ::close(fd);
  }
  done = true;
  signaller.join();
  ::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  ::sigaction(SIGUSR2, &before, nullptr);
  EXPECT_EQ(answered, 6);
}

// A handler that takes long learns that its client has gone.
TEST(ServerTest, HandlersLearnThatTheirClientHasGone) {
  int port = StartServer({});
  int fd = Connect(port);
  SendAll(fd, "GET /wait HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(milliseconds(100));
  ::close(fd);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!g_wait_saw_client_go && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(g_wait_saw_client_go);
}

}  // namespace
}  // namespace http
