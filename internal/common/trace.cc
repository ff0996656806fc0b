/*
 * Collects timed events from many threads into one bounded list while a capture runs, then writes
 * them out as JSON. Capture clears the list, sets the recording flag, sleeps, clears the flag and
 * takes the list away; Span and Instant test the flag and pass their event to Add. The list and
 * its time origin are shared under one lock, while a second lock admits one capture at a time.
 */
#include "internal/common/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/json_string.h"

namespace common::trace {

namespace internal {
std::atomic<bool> g_recording{false};
}

namespace {

constexpr size_t kMaxEvents = 200000;

struct Event {
  char phase;  // 'X' or 'i'
  std::string category, name, detail;
  int64_t start_us, duration_us;
  long tid;
};

// lock guards the other fields; origin is the zero point of every timestamp in the list.
struct Buffer {
  std::mutex lock;
  std::vector<Event> events;
  size_t lost = 0;
  std::chrono::steady_clock::time_point origin;
};

Buffer& Events() {
  static Buffer buffer;
  return buffer;
}

// Held for a whole capture, apart from Buffer::lock, so that recording threads are not blocked
// while Capture sleeps.
std::mutex& CaptureTurn() {
  static std::mutex turn;
  return turn;
}

long ThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

void Add(char phase, std::string_view category, std::string_view name, std::chrono::steady_clock::time_point start,
         std::chrono::steady_clock::time_point end, std::string_view detail) {
  Buffer& b = Events();
  std::lock_guard<std::mutex> hold(b.lock);
  // Tested again under the lock: Capture clears the flag under it too, so a thread that passed the
  // first test late cannot add to a list already taken.
  if (!Recording()) return;
  if (b.events.size() >= kMaxEvents) {
    ++b.lost;
    return;
  }
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  b.events.push_back(Event{phase, std::string(category), std::string(name), std::string(detail),
                           duration_cast<microseconds>(start - b.origin).count(),
                           duration_cast<microseconds>(end - start).count(), ThreadId()});
}

}  // namespace

void Span(std::string_view category, std::string_view name, std::chrono::steady_clock::time_point start,
          std::string_view detail) {
  if (Recording()) Add('X', category, name, start, std::chrono::steady_clock::now(), detail);
}

void Instant(std::string_view category, std::string_view name, std::string_view detail) {
  if (!Recording()) return;
  auto now = std::chrono::steady_clock::now();
  Add('i', category, name, now, now, detail);
}

std::optional<std::string> Capture(std::chrono::milliseconds duration, const std::function<bool()>& give_up) {
  // A second capture gives up at once instead of waiting for the first to finish.
  std::unique_lock<std::mutex> turn(CaptureTurn(), std::try_to_lock);
  if (!turn.owns_lock()) return std::nullopt;
  Buffer& b = Events();
  {
    std::lock_guard<std::mutex> hold(b.lock);
    b.events.clear();
    b.lost = 0;
    b.origin = std::chrono::steady_clock::now();
    internal::g_recording.store(true, std::memory_order_relaxed);
  }
  (void)SleepUnless(duration, give_up);  // cut short, what was recorded is the trace
  std::vector<Event> events;
  size_t lost;
  {
    std::lock_guard<std::mutex> hold(b.lock);
    internal::g_recording.store(false, std::memory_order_relaxed);
    // The swap is quick and leaves the shared list empty, so the JSON is built without holding the
    // lock.
    events.swap(b.events);
    lost = b.lost;
  }
  std::string out = "{\"traceEvents\":[";
  long pid = ::getpid();
  bool first = true;
  for (const auto& e : events) {
    if (!first) out += ",";
    first = false;
    out += "{\"ph\":\"";
    out += e.phase;
    out += "\",\"cat\":";
    AppendJsonString(out, e.category);
    out += ",\"name\":";
    AppendJsonString(out, e.name);
    out += ",\"ts\":" + std::to_string(e.start_us);
    if (e.phase == 'X') out += ",\"dur\":" + std::to_string(e.duration_us);
    if (e.phase == 'i') out += ",\"s\":\"t\"";
    out += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(e.tid);
    if (!e.detail.empty()) {
      out += ",\"args\":{\"detail\":";
      AppendJsonString(out, e.detail);
      out += "}";
    }
    out += "}";
  }
  out += "],\"displayTimeUnit\":\"ms\",\"otherData\":{\"lost_events\":" + std::to_string(lost) + "}}";
  return out;
}

}  // namespace common::trace
