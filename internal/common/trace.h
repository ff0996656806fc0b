// Execution trace of the program's own events, for the profiling listener.
//
// Recording is off unless a trace is being taken: every recording site
// first checks one relaxed atomic flag and does nothing more while it is
// clear. While on, events go to a bounded in-memory list (the oldest are
// kept; later ones are counted as lost). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common::trace {

namespace internal {
extern std::atomic<bool> g_recording;
}

// True while a trace is being taken.
inline bool Recording() { return internal::g_recording.load(std::memory_order_relaxed); }

// Records a completed span (Chrome trace-event "X") named name in category
// category, from start to now, with an optional detail text.
void Span(std::string_view category, std::string_view name, std::chrono::steady_clock::time_point start,
          std::string_view detail = {});

// Records an instant event.
void Instant(std::string_view category, std::string_view name, std::string_view detail = {});

// Times a scope as a span when a trace is being taken at its start.
class ScopedSpan {
 public:
  ScopedSpan(std::string_view category, std::string_view name)
      : category_(category), name_(name), active_(Recording()) {
    if (active_) start_ = std::chrono::steady_clock::now();
  }
  ~ScopedSpan() {
    if (active_) Span(category_, name_, start_, detail_);
  }
  void set_detail(std::string detail) {
    if (active_) detail_ = std::move(detail);
  }

 private:
  std::string_view category_, name_;
  bool active_;
  std::chrono::steady_clock::time_point start_;
  std::string detail_;
};

// Takes a trace: records for the given duration and returns the events as
// Chrome trace-event JSON ({"traceEvents":[...]}), which Perfetto and
// chrome://tracing open. Fails (returns nullopt) when a trace is already
// being taken. Ends early, with what it has, once give_up() holds (its
// client has gone).
std::optional<std::string> Capture(
    std::chrono::milliseconds duration, const std::function<bool()>& give_up = [] { return false; });

}  // namespace common::trace
