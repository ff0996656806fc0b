#include "internal/metrics/link_bytes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "test/support/manual_clock.h"

namespace metrics {
namespace {

// A loopback listener and the connections made to it.
class Loopback {
 public:
  Loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Loopback() { ::close(listener_); }
  int port() const { return port_; }

  // Connects, sends bytes and has the other side read them all; returns
  // the client's socket.
  int SendOver(size_t bytes) {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port_));
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = ::accept(listener_, nullptr, nullptr);
    std::string data(bytes, 'x');
    EXPECT_EQ(::send(client, data.data(), data.size(), 0), ssize_t(bytes));
    size_t got = 0;
    char buffer[4096];
    while (got < bytes) {
      ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    ::close(server);
    return client;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// Bytes sent on connections to the port are counted, and stay counted
// once a connection has closed; other connections are not counted.
TEST(LinkBytesSentTest, CountsConnectionsToThePortAndKeepsClosedOnes) {
  Loopback broker, other;
  LinkBytesSent sent(broker.port(), std::chrono::milliseconds(0));
  EXPECT_EQ(sent.Total(), 0u);
  int first = broker.SendOver(1000);
  int elsewhere = other.SendOver(5000);
  EXPECT_EQ(sent.Total(), 1000u);
  ::close(first);
  EXPECT_EQ(sent.Total(), 1000u);
  int second = broker.SendOver(300);
  EXPECT_EQ(sent.Total(), 1300u);
  ::close(second);
  ::close(elsewhere);
}

// Between looks, which cost the kernel a walk of its connection table,
// the total is the last look's.
TEST(LinkBytesSentTest, LooksAtMostEveryTenSeconds) {
  Loopback broker;
  testsupport::ManualClock clock;
  LinkBytesSent sent(broker.port(), LinkBytesSent::kLookEvery, clock);
  EXPECT_EQ(sent.Total(), 0u);
  int connection = broker.SendOver(700);
  EXPECT_EQ(sent.Total(), 0u);
  clock.Advance(LinkBytesSent::kLookEvery);
  EXPECT_EQ(sent.Total(), 700u);
  ::close(connection);
}

}  // namespace
}  // namespace metrics
