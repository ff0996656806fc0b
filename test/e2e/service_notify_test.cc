// The readiness, watchdog and stopping messages the binary sends to a
// service manager, read from the datagram socket NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A bound AF_UNIX datagram socket standing in for systemd's.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }

  // The next message, or "" when none comes within timeout.
  std::string Next(milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) return "";
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

class ServiceNotifyTest : public testsupport::ServiceTest {};

TEST_F(ServiceNotifyTest, ReadyThenWatchdogPingsThenStopping) {
  StartBroker();
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                         testsupport::RealisticEntries(3, testsupport::NowUsec())));
  NotifySocket manager(dir_.path() + "/notify");
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                "'}, window: {max_batch: 8}}}\n");
  testsupport::Child bot(
      {KELM_BOT_BINARY, "-cp", dir_.path()},
      {{"SSL_CERT_FILE", trust_file_}, {"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "400000"}});
  EXPECT_EQ(manager.Next(seconds(10)), "READY=1");
  EXPECT_NE(bot.Stderr().find("\"downloader\": {}\n}\n"), std::string::npos) << "ready before start-up was done";
  // Pings every 200 ms while the follow loop waits on the quiet journal,
  // counted over 1.5 s from the first (which a loaded sanitizer build may
  // send late).
  EXPECT_EQ(manager.Next(seconds(5)), "WATCHDOG=1");
  auto started = std::chrono::steady_clock::now();
  int pings = 1;
  while (std::chrono::steady_clock::now() - started < milliseconds(1500)) {
    std::string message = manager.Next(milliseconds(500));
    if (message.empty()) break;
    EXPECT_EQ(message, "WATCHDOG=1");
    ++pings;
  }
  EXPECT_GE(pings, 5);
  EXPECT_LE(pings, 9);
  bot.Signal(SIGTERM);
  std::string message;
  while ((message = manager.Next(seconds(5))) == "WATCHDOG=1") {
  }
  EXPECT_EQ(message, "STOPPING=1");
  auto status = bot.Wait(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// In the delivery mode the follow loop waits for room while the broker
// refuses everything: a wait for room downstream is no hang, so the pings
// go on and the service is not restarted for a broker that is down.
TEST_F(ServiceNotifyTest, WatchdogPingsWhileTheDeliveryModeWaitsForTheBroker) {
  StartBroker({.refuse = grpc::StatusCode::UNAVAILABLE});
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                         testsupport::RealisticEntries(50, testsupport::NowUsec())));
  NotifySocket manager(dir_.path() + "/notify");
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {journal: {path: '" + journal_dir_ +
                                "'}, delivery: {state_file: '" + dir_.path() + "/cursor', in_flight: 1}}}\n");
  testsupport::Child bot(
      {KELM_BOT_BINARY, "-cp", dir_.path()},
      {{"SSL_CERT_FILE", trust_file_}, {"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "2000000"}});
  EXPECT_EQ(manager.Next(seconds(10)), "READY=1");
  std::this_thread::sleep_for(seconds(1));  // the queue is full by now
  int pings = 0;
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < milliseconds(4500)) {
    if (manager.Next(milliseconds(500)) == "WATCHDOG=1") ++pings;
  }
  EXPECT_GE(pings, 3) << bot.Stderr().substr(0, 2000);
  bot.Signal(SIGTERM);
  auto status = bot.Wait(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(ServiceNotifyTest, NothingIsSentWithoutAWatchdogRequest) {
  StartBroker();
  NotifySocket manager(dir_.path() + "/notify");
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {journal: {path: '" + journal_dir_ + "'}}}\n");
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", dir_.path()},
                         {{"SSL_CERT_FILE", trust_file_}, {"NOTIFY_SOCKET", manager.path()}});
  EXPECT_EQ(manager.Next(seconds(10)), "READY=1");
  EXPECT_EQ(manager.Next(milliseconds(700)), "") << "no watchdog pings unless asked for";
  bot.Signal(SIGTERM);
  EXPECT_EQ(manager.Next(seconds(5)), "STOPPING=1");
  auto status = bot.Wait(seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
