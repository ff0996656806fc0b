/*
 * Turns each finished call or channel event into one line stamped with local time and keeps it in
 * one of two bounded rings, which the text functions join on request. Lines are formatted before
 * Push takes the mutex both rings share. Until Enable runs, Call and Event return without
 * formatting.
 */
#include "kelm-link/pubsub/rpc_record.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

namespace pubsub::record {
namespace {

constexpr size_t kRequests = 200;
constexpr size_t kEvents = 200;

std::atomic<bool> g_enabled{false};

struct Rings {
  std::mutex lock;
  std::deque<std::string> requests;
  std::deque<std::string> events;
};

Rings& TheRings() {
  static Rings rings;
  return rings;
}

std::string Stamp(std::chrono::system_clock::time_point when) {
  time_t seconds = std::chrono::system_clock::to_time_t(when);
  struct tm local;
  localtime_r(&seconds, &local);
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  // Microseconds within the second, which strftime cannot print: 1500042 since the epoch leaves
  // 500042, appended as ".500042".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(micros));
  return text;
}

// The ring must belong to TheRings(), whose lock is the one taken.
void Push(std::deque<std::string>& ring, size_t limit, std::string line) {
  std::lock_guard<std::mutex> hold(TheRings().lock);
  ring.push_back(std::move(line));
  // One line in, at most one out: the 201st evicts the oldest.
  if (ring.size() > limit) ring.pop_front();
}

std::string Join(const std::deque<std::string>& ring) {
  std::lock_guard<std::mutex> hold(TheRings().lock);
  std::string text;
  for (const auto& line : ring) text += line + "\n";
  return text;
}

}  // namespace

// Relaxed order suffices because the flag publishes no other data; the mutex guards the rings.
void Enable() { g_enabled.store(true, std::memory_order_relaxed); }
bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void Call(std::string_view method, std::chrono::system_clock::time_point started,
          std::chrono::steady_clock::duration took, std::string_view outcome) {
  if (!Enabled()) return;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%.3f ms", std::chrono::duration<double, std::milli>(took).count());
  // Calls are queued as they finish but stamped with their start, so stamps can run backwards.
  Push(TheRings().requests, kRequests,
       Stamp(started) + "  " + std::string(method) + "  " + duration + "  " + std::string(outcome));
}

void Event(std::string_view text) {
  if (!Enabled()) return;
  Push(TheRings().events, kEvents, Stamp(std::chrono::system_clock::now()) + "  " + std::string(text));
}

std::string RequestsText() { return Join(TheRings().requests); }
std::string EventsText() { return Join(TheRings().events); }

}  // namespace pubsub::record
