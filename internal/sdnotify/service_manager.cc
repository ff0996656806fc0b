#include "internal/sdnotify/service_manager.h"

#include <algorithm>

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

#include "internal/libsystemd/loader.h"

namespace sdnotify {
namespace {

// A variable that is unset, or set to a positive decimal number and
// nothing else (no sign, no space), as libsystemd reads these variables.
// The outer nullopt: set to anything else.
std::optional<std::optional<uint64_t>> PositiveNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::optional<uint64_t>();
  std::string_view digits(text);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) || ec != std::errc() ||
      end != digits.data() + digits.size() || value == 0) {
    return std::nullopt;
  }
  return std::optional<uint64_t>(value);
}

}  // namespace

ServiceManager ServiceManager::FromEnvironment() {
  ServiceManager manager;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  manager.active_ = socket != nullptr && *socket != '\0';
  if (!manager.active_) return manager;
  // Anything but a well-formed interval (at most what a duration holds)
  // and, when set, a well-formed WATCHDOG_PID naming this process means no
  // watchdog.
  auto pid = PositiveNumber("WATCHDOG_PID");
  auto usec = PositiveNumber("WATCHDOG_USEC");
  if (!pid || !usec || !*usec || **usec > uint64_t(std::numeric_limits<int64_t>::max())) return manager;
  if (*pid && **pid != uint64_t(::getpid())) return manager;
  manager.watchdog_ = std::chrono::microseconds(int64_t(**usec));
  return manager;
}

void ServiceManager::Send(const char* state) const {
  if (!active_) return;
  // Without libsystemd the manager simply hears nothing.
  auto notify = libsystemd::Systemd().Function(libsystemd::sd_notify_fn);
  // Its result tells only whether anyone listened; nothing depends on that.
  if (notify) (void)(*notify)(0, state);
}

std::optional<std::chrono::microseconds> ServiceManager::PingPeriod() const {
  if (!watchdog_) return std::nullopt;
  return std::max<std::chrono::microseconds>(*watchdog_ / 2, kShortestPeriod);
}

void ServiceManager::StartWatchdog(std::function<uint64_t()> rounds) const {
  if (!active_ || !watchdog_) return;
  auto half = *PingPeriod();
  std::thread([this, half, rounds = std::move(rounds)] {
    pthread_setname_np(pthread_self(), "watchdog");
    uint64_t seen = rounds();
    while (true) {
      std::this_thread::sleep_for(half);
      uint64_t now = rounds();
      if (now != seen) Send("WATCHDOG=1");
      seen = now;
    }
  }).detach();
}

}  // namespace sdnotify
