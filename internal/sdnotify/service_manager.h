// Messages to the service manager in systemd's notify protocol: readiness,
// stopping, and watchdog pings while the follow loop keeps coming round.
//
// Active only when NOTIFY_SOCKET is set and libsystemd's sd_notify can be
// loaded; otherwise every call does nothing, so the program behaves the
// same outside systemd. Watchdog pings are sent only when WATCHDOG_USEC is
// a positive decimal number of microseconds and nothing else, and
// WATCHDOG_PID is unset or names this process the same way (libsystemd's
// reading of them); any other value means no watchdog.
//
// Thread-safe. The ServiceManager must outlive the watchdog thread it
// starts, which runs until the process ends: make it once, for the life of
// the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sdnotify {

class ServiceManager {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
  static ServiceManager FromEnvironment();

  // "READY=1": start-up is complete.
  void Ready() const { Send("READY=1"); }
  // "STOPPING=1": the stop signal arrived.
  void Stopping() const { Send("STOPPING=1"); }

  // The shortest period of the watchdog's looks, and of the follow loop's
  // rounds it watches: a tiny interval must not make either spin.
  static constexpr std::chrono::milliseconds kShortestPeriod{10};

  // The interval the manager asked for, if any.
  std::optional<std::chrono::microseconds> WatchdogInterval() const { return watchdog_; }
  // How often the watchdog looks: half the interval, at least
  // kShortestPeriod; nullopt without an interval.
  std::optional<std::chrono::microseconds> PingPeriod() const;

  // With a watchdog interval: starts a thread that, every PingPeriod,
  // sends "WATCHDOG=1" if rounds() has changed since its previous look,
  // and nothing otherwise, so a loop that stops coming round lets the
  // manager's timer run out. Does nothing without an interval.
  void StartWatchdog(std::function<uint64_t()> rounds) const;

 private:
  void Send(const char* state) const;

  bool active_ = false;
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace sdnotify
