// Watchdog pings follow the loop they watch: they stop when it stops
// coming round. Read from a datagram socket standing in for systemd's.
#include "internal/sdnotify/service_manager.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "test/support/process.h"

namespace sdnotify {
namespace {

using std::chrono::milliseconds;

// Messages that arrive on fd within window.
std::vector<std::string> Receive(int fd, milliseconds window) {
  std::vector<std::string> got;
  auto end = std::chrono::steady_clock::now() + window;
  while (true) {
    // The time left is worked out anew for each message, so a steady stream cannot stretch the
    // wait past the window. Less than a millisecond left rounds down to 0 and ends it.
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) != 1) return got;
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) got.emplace_back(buffer, size_t(n));
  }
}

// The interval is 200 ms, so the watchdog looks every 100 ms, while the loop counts every 20 ms.
// Each look should therefore find a new count, which makes about ten pings in the first second.
TEST(ServiceManagerTest, WatchdogPingsOnlyWhileRoundsMove) {
  testsupport::TempDir dir;
  std::string path = dir.path() + "/notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and one byte is held back, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The socket is bound before the watchdog starts, so that its first ping has somewhere to
  // arrive.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // The manager and the counter outlive the watchdog thread: for the process.
  static const ServiceManager manager = ServiceManager::FromEnvironment();
  // Static storage also lets the lambdas below use both variables without capturing them.
  static std::atomic<uint64_t> rounds{0};
  static std::atomic<bool> moving{true};
  ASSERT_EQ(manager.WatchdogInterval(), std::chrono::microseconds(200000));
  std::thread loop([] {
    while (moving) {
      ++rounds;
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  manager.StartWatchdog([] { return rounds.load(); });
  auto while_moving = Receive(fd, milliseconds(1000));
  moving = false;
  // After the join the count can no longer change, so at most one more look can see a difference.
  loop.join();
  // 150 ms is longer than the 100 ms between looks, so that last ping is normally drained here and
  // not counted below.
  Receive(fd, milliseconds(150));  // a ping already due may still come
  auto while_stuck = Receive(fd, milliseconds(1000));
  // Three out of about ten leaves room for a slow or busy machine.
  EXPECT_GE(while_moving.size(), 3u);
  for (const auto& m : while_moving) EXPECT_EQ(m, "WATCHDOG=1");
  // About ten looks fall into this second window too, and each should find the count unchanged and
  // send nothing.
  EXPECT_TRUE(while_stuck.empty()) << while_stuck.size() << " pings while the loop stood still";
  ::close(fd);
  ::unsetenv("NOTIFY_SOCKET");
}

// The interval set here is valid on purpose: without a socket, FromEnvironment returns before it
// looks at the watchdog variables.
TEST(ServiceManagerTest, OutsideSystemdNothingIsAskedFor) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ServiceManager manager = ServiceManager::FromEnvironment();
  EXPECT_FALSE(manager.WatchdogInterval());
  manager.Ready();  // does nothing, and does not fail
}

// Socket and interval are both acceptable, so only the foreign process id can be what turns the
// watchdog off.
TEST(ServiceManagerTest, WatchdogForAnotherProcessIsIgnored) {
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  ::setenv("WATCHDOG_PID", "1", 1);
  EXPECT_FALSE(ServiceManager::FromEnvironment().WatchdogInterval());
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_PID");
}

// Each case runs with a socket set, so the two watchdog variables alone decide. The two huge
// numbers fail differently: the one ending in 615 fits 64 unsigned bits but exceeds the signed
// limit, while the one ending in 616 already overflows in parsing.
TEST(ServiceManagerTest, OnlyWellFormedWatchdogSettingsCount) {
  // Kept in a named string because the table stores only pointers into it.
  const std::string self = std::to_string(::getpid());
  struct {
    const char* usec;
    const char* pid;  // nullptr: unset
    std::optional<int64_t> interval_usec;
    // Needed where half the interval is below the 10 ms floor: 19998 / 2 is 9999 µs, so 10000 is
    // expected.
    std::optional<int64_t> ping_usec = std::nullopt;  // when it differs from half the interval
  } cases[] = {
      {"200000", nullptr, 200000},
      {"1", nullptr, 1, 10000},
      {"1000", nullptr, 1000, 10000},
      {"19998", nullptr, 19998, 10000},
      {"200000", self.c_str(), 200000},
      {"-5", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},
      {"18446744073709551616", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"+200000", nullptr, std::nullopt},
      {" 200000", nullptr, std::nullopt},
      {"200000s", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"200000", "1", std::nullopt},
      {"200000", "-1", std::nullopt},
      {"200000", "", std::nullopt},
      {"200000", "12x", std::nullopt},
  };
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify", 1);
  for (const auto& c : cases) {
    // Names both inputs in a failure message, since every case runs the same assertions.
    SCOPED_TRACE(std::string("WATCHDOG_USEC=") + c.usec + " WATCHDOG_PID=" + (c.pid ? c.pid : "(unset)"));
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid) {
      ::setenv("WATCHDOG_PID", c.pid, 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    auto manager = ServiceManager::FromEnvironment();
    auto interval = manager.WatchdogInterval();
    // Stops the test on a mismatch, so that the expected value is not dereferenced below when it
    // is empty.
    ASSERT_EQ(interval.has_value(), c.interval_usec.has_value());
    ASSERT_EQ(manager.PingPeriod().has_value(), c.interval_usec.has_value());
    if (interval) {
      EXPECT_EQ(interval->count(), *c.interval_usec);
      // Without an explicit value, half the interval is expected: 200000 gives 100000.
      EXPECT_EQ(manager.PingPeriod()->count(), c.ping_usec.value_or(*c.interval_usec / 2));
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace sdnotify
