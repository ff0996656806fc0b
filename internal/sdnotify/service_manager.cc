#include "internal/sdnotify/service_manager.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/libsystemd/loader.h"

namespace sdnotify {
namespace {

std::optional<uint64_t> EnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

}  // namespace

ServiceManager ServiceManager::FromEnvironment() {
  ServiceManager manager;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  manager.active_ = socket != nullptr && *socket != '\0';
  if (!manager.active_) return manager;
  auto pid = EnvironmentNumber("WATCHDOG_PID");
  auto usec = EnvironmentNumber("WATCHDOG_USEC");
  if (usec && *usec > 0 && (!pid || *pid == uint64_t(::getpid()))) {
    manager.watchdog_ = std::chrono::microseconds(*usec);
  }
  return manager;
}

void ServiceManager::Send(const char* state) const {
  if (!active_) return;
  // Without libsystemd the manager simply hears nothing.
  auto notify = libsystemd::Systemd().Function(libsystemd::sd_notify_fn);
  // Its result tells only whether anyone listened; nothing depends on that.
  if (notify) (void)(*notify)(0, state);
}

void ServiceManager::StartWatchdog(std::function<uint64_t()> rounds) const {
  if (!active_ || !watchdog_) return;
  auto half = *watchdog_ / 2;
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
