// The delivery decisions as tables of events: a simulated follow loop and
// broker drive the table on a time the test moves, and each case states
// what must come of it. The table's counts are checked against its flights
// after every event.
#include "internal/delivery/decision_table.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

common::Status Answer(int code, const std::string& text = "answered so by the test") {
  return common::Fail(common::Error("rpc error: " + text, code));
}
constexpr int kUnavailable = 14;

// Entry i's text: {"m":"<i>","p":"<padding>"}, of at least size bytes.
std::string EntryText(int i, size_t size) {
  std::string text = "{\"m\":\"" + std::to_string(i) + "\",\"p\":\"";
  text.append(size > text.size() + 2 ? size - text.size() - 2 : 0, '.');
  return text + "\"}";
}

// What the simulated broker took: whole entries, rebuilt by the consumers'
// rule (lines of a batch; the pieces of a long entry in a row).
class Received {
 public:
  void Take(std::string_view payload) {
    if (!payload.starts_with("{\"m\":")) {
      run_ += payload;
    } else {
      run_.clear();
      size_t start = 0;
      while (true) {
        size_t end = payload.find('\n', start);
        run_ = std::string(payload.substr(start, end - start));
        if (end == std::string_view::npos) break;
        Whole();
        start = end + 1;
      }
    }
    Whole();
  }
  const std::map<int, int>& Entries() const { return entries_; }

 private:
  void Whole() {
    if (!run_.ends_with("\"}")) return;
    ++entries_[std::stoi(run_.substr(6))];
    run_.clear();
  }
  std::string run_;
  std::map<int, int> entries_;  // entry number: times taken
};

struct Call {
  uint64_t flight;
  std::string payload;
  milliseconds timeout;
};

// A follow loop and a broker around one table.
class Simulation {
 public:
  using Broker = std::function<common::Status(const std::string& payload, std::mt19937& random)>;

  Simulation(Limits limits, Broker broker) : table_(limits, 7), broker_(std::move(broker)) {}

  // Hands entries over as the follow loop does (waiting for room, catching
  // up when it has read all), answers the oldest call first, and moves
  // the time on to the table's next wake when nothing else can happen.
  // Stops once every entry is past the resume point, after max_calls, or
  // at a stall: nothing outstanding and nothing to wait for.
  void Run(const std::vector<std::string>& texts, size_t max_calls, bool oldest_first = true) {
    size_t next = 0;
    while (calls_made_ < max_calls) {
      while (next < texts.size() && table_.HasRoom(table_.RoomFor(texts[next].size(), false)) && !alone_) {
        alone_ = table_.RoomFor(texts[next].size(), false) == DecisionTable::Room::kAlone;
        Decisions out;
        table_.Admit(texts[next], {"c" + std::to_string(next), 1000 + next}, false, now_, out);
        Apply(out);
        ++next;
      }
      if (alone_ && table_.AloneDone()) {
        alone_ = false;
        continue;
      }
      {
        Decisions out;
        table_.CaughtUp(now_, out);
        Apply(out);
      }
      if (next == texts.size() && table_.FlightCount() == 0 && table_.Calls() == 0) return;
      if (!calls_.empty()) {
        std::uniform_int_distribution<size_t> pick(0, calls_.size() - 1);
        auto at = calls_.begin() + ptrdiff_t(oldest_first ? 0 : pick(random_));
        Call call = std::move(*at);
        calls_.erase(at);
        common::Status status = broker_(call.payload, random_);
        if (status) received_.Take(call.payload);
        Decisions out;
        table_.Outcome(call.flight, std::move(status), now_, out);
        Apply(out);
        continue;
      }
      if (wake_at_ == common::Clock::kNever) {
        stalled_ = true;
        return;
      }
      now_ = std::max(now_, wake_at_);
      wake_at_ = common::Clock::kNever;
      Decisions out;
      table_.TakeStarts(now_, out);
      Apply(out);
    }
  }

  void Apply(Decisions& out) {
    ASSERT_TRUE(table_.Consistent());
    for (const Start& start : out.starts) {
      calls_.push_back(
          {start.flight, std::string(start.payload), std::chrono::duration_cast<milliseconds>(start.timeout)});
      ++calls_made_;
      largest_call_ = std::max(largest_call_, start.payload.size());
    }
    wake_at_ = std::min(wake_at_, out.wake_at);
    for (Event& event : out.events) {
      if (event.kind == Event::Kind::kSkipped) skipped_.insert(std::stoi(event.cursor.substr(1)));
      ++events_[event.kind];
    }
  }

  DecisionTable table_;
  Broker broker_;
  std::mt19937 random_{42};
  TimePoint now_{seconds(1)};
  TimePoint wake_at_ = common::Clock::kNever;
  std::deque<Call> calls_;
  size_t calls_made_ = 0;
  size_t largest_call_ = 0;
  bool alone_ = false;
  bool stalled_ = false;
  Received received_;
  std::set<int> skipped_;
  std::map<Event::Kind, int> events_;
};

bool Holds(const std::string& payload, std::string_view mark) { return payload.find(mark) != std::string::npos; }

// Mixes of entries the broker refuses, failures that pass, limits on
// size: delivery never stalls, every entry the broker takes arrives once,
// only what it refuses alone is skipped, and within bounded calls and time.
TEST(DecisionTableTest, NeverStallsAndSkipsOnlyWhatTheBrokerRefusesAlone) {
  struct Case {
    const char* name;
    Limits limits;
    int entries;
    std::function<bool(int)> poison;  // entries the broker refuses for good
    std::function<size_t(int)> size;  // each entry's text
    Simulation::Broker broker;
    size_t max_calls;
    seconds max_time;
    int refuses_everything = 0;  // lines saying so
  };
  auto refuse_poison = [](const std::string& payload, std::mt19937&) {
    return Holds(payload, "poison") ? Answer(kInvalidArgument) : common::Status{};
  };
  auto none = [](int) { return false; };
  auto small = [](int) { return size_t(200); };
  std::vector<Case> cases;
  for (int burst : {2, 5, 8, 9, 10, 30}) {
    cases.push_back({"a burst of refused entries, one per message",
                     {.window = 8},
                     300 + burst,
                     [burst](int i) { return i >= 100 && i < 100 + burst; },
                     small,
                     refuse_poison,
                     size_t(400 + 6 * burst),
                     burst <= 10 ? seconds(60) : seconds(300)});
  }
  cases.push_back({"every 50th of 2,000 refused, in batches",
                   {.window = 8, .batch_bytes = 65536},
                   2000,
                   [](int i) { return i % 50 == 49; },
                   small,
                   refuse_poison,
                   1200,
                   seconds(60)});
  cases.push_back({"half the calls fail, 1% refused, batches",
                   {.window = 8, .batch_bytes = 65536},
                   2000,
                   [](int i) { return i % 100 == 7; },
                   small,
                   [](const std::string& payload, std::mt19937& random) {
                     if (random() % 2 == 0) return Answer(kUnavailable);
                     return Holds(payload, "poison") ? Answer(kInvalidArgument) : common::Status{};
                   },
                   4000,
                   seconds(120)});
  cases.push_back({"half the calls fail, one entry per message",
                   {.window = 8},
                   3000,
                   none,
                   small,
                   [](const std::string&, std::mt19937& random) {
                     return random() % 2 == 0 ? Answer(kUnavailable) : common::Status{};
                   },
                   12000,
                   seconds(30)});
  auto broker_limit = [](const std::string& payload, std::mt19937&) {
    if (payload.size() > 32768) {
      return Answer(kResourceExhausted, "code = ResourceExhausted desc = grpc: received message larger than max (" +
                                            std::to_string(payload.size()) + " vs. 32768)");
    }
    return common::Status{};
  };
  cases.push_back({"a broker limit of 32 KiB, 64 KiB batches and a 40 KB entry",
                   {.window = 8, .batch_bytes = 65536},
                   500,
                   none,
                   [](int i) { return i == 204 ? size_t(40000) : size_t(800); },
                   broker_limit,
                   200,
                   seconds(10)});
  cases.push_back({"a broker limit of 32 KiB, one per message and a 100 KB entry",
                   {.window = 8},
                   300,
                   none,
                   [](int i) { return i == 204 ? size_t(100000) : size_t(800); },
                   broker_limit,
                   400,
                   seconds(10)});
  cases.push_back({"the client's own limit on 1 MB batches",
                   {.window = 4, .batch_bytes = 1000000},
                   3000,
                   none,
                   [](int) { return size_t(1000); },
                   [](const std::string& payload, std::mt19937&) {
                     if (payload.size() + 60000 > 1048576) {
                       return Answer(kResourceExhausted,
                                     "code = ResourceExhausted desc = trying to send message "
                                     "larger than max (1059171 vs. 1048576)");
                     }
                     return common::Status{};
                   },
                   40,
                   seconds(10)});
  cases.push_back({"an entry no message size gets taken is skipped",
                   {.window = 8},
                   50,
                   [](int i) { return i == 20; },
                   [](int i) { return i == 20 ? size_t(5000) : size_t(200); },
                   [](const std::string& payload, std::mt19937&) {
                     if (payload.starts_with("{\"m\":\"20\"") || (!payload.starts_with("{") && payload.size() > 100)) {
                       return Answer(kResourceExhausted, "received message larger than max");
                     }
                     return common::Status{};
                   },
                   100,
                   seconds(10)});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.entries) + " entries");
    std::vector<std::string> texts;
    std::set<int> poison;
    for (int i = 0; i < c.entries; ++i) {
      std::string text = EntryText(i, c.size(i));
      if (c.poison(i)) {
        text.insert(text.size() - 2, "poison");
        poison.insert(i);
      }
      texts.push_back(std::move(text));
    }
    Simulation sim(c.limits, c.broker);
    sim.Run(texts, c.max_calls);
    EXPECT_FALSE(sim.stalled_) << "stalled after " << sim.calls_made_ << " calls";
    EXPECT_EQ(sim.table_.FlightCount(), 0u) << "not through after " << sim.calls_made_ << " calls";
    EXPECT_LE(sim.now_ - TimePoint{seconds(1)}, c.max_time)
        << sim.calls_made_ << " calls, outages " << sim.events_[Event::Kind::kOutageBegan] << ", refusing everything "
        << sim.events_[Event::Kind::kRefusesEverything] << ", retries " << sim.events_[Event::Kind::kRetry];
    EXPECT_EQ(sim.skipped_, poison);
    for (int i = 0; i < c.entries; ++i) {
      if (poison.count(i) != 0) continue;
      auto taken = sim.received_.Entries().find(i);
      ASSERT_NE(taken, sim.received_.Entries().end()) << "entry " << i << " never arrived";
      EXPECT_EQ(taken->second, 1) << "entry " << i;
    }
    EXPECT_EQ(sim.table_.Acknowledgements().ResumeRealtimeUsec(), 1000 + uint64_t(c.entries - 1));
  }
}

// A broker that refuses every entry (a compression it does not take, a
// topic it does not know): a bounded number of calls, then one line and
// probes whose waits grow; nothing skipped; once it takes entries again,
// everything arrives.
TEST(DecisionTableTest, ABrokerRefusingEverythingGetsProbesAndLosesNothing) {
  for (size_t batch : {size_t(0), size_t(65536)}) {
    SCOPED_TRACE(batch == 0 ? "one per message" : "batches");
    bool fixed = false;
    Simulation sim({.window = 8, .batch_bytes = batch}, [&fixed](const std::string&, std::mt19937&) {
      return fixed ? common::Status{}
                   : Answer(kUnimplemented, "code = Unimplemented desc = Compression algorithm 'gzip' is disabled.");
    });
    std::vector<std::string> texts;
    for (int i = 0; i < 2000; ++i) texts.push_back(EntryText(i, 300));
    sim.Run(texts, 60);
    EXPECT_FALSE(sim.stalled_);
    EXPECT_EQ(sim.events_[Event::Kind::kRefusesEverything], 1);
    EXPECT_TRUE(sim.skipped_.empty());
    // Probes only from here on: a few in a minute, growing apart.
    const TimePoint at_line = sim.now_;
    const size_t calls_then = sim.calls_made_;
    sim.Run({}, calls_then + 12);
    EXPECT_GE(sim.now_ - at_line, seconds(30)) << "12 probes came too fast";
    EXPECT_TRUE(sim.skipped_.empty());
    fixed = true;
    sim.Run({}, 100000);
    EXPECT_EQ(sim.table_.FlightCount(), 0u);
    EXPECT_TRUE(sim.skipped_.empty());
    EXPECT_EQ(sim.received_.Entries().size(), sim.table_.Acknowledgements().ResumeRealtimeUsec() - 999);
  }
}

// The gate: a blip is tried again on its own and closes nothing; a
// window's failures close it, after which only the probe's failures grow
// its wait; the probe's success opens it; Stop during an outage starts
// nothing more.
TEST(DecisionTableTest, TheGateClosesOnAnOutageNotOnABlip) {
  DecisionTable table({.window = 4}, 1);
  TimePoint now{seconds(1)};
  std::deque<uint64_t> calls;
  std::map<Event::Kind, int> events;
  auto apply = [&](Decisions& out) {
    ASSERT_TRUE(table.Consistent());
    for (const Start& start : out.starts) calls.push_back(start.flight);
    for (const Event& event : out.events) ++events[event.kind];
  };
  auto answer = [&](common::Status status) {
    uint64_t flight = calls.front();
    calls.pop_front();
    Decisions out;
    table.Outcome(flight, std::move(status), now, out);
    apply(out);
    return out.wake_at;
  };
  for (int i = 0; i < 20; ++i) {
    Decisions out;
    table.Admit(EntryText(i, 100), {"c" + std::to_string(i), 1000 + uint64_t(i)}, false, now, out);
    apply(out);
  }
  ASSERT_EQ(calls.size(), 4u);
  // A blip: tried again at once, nothing closed.
  answer(Answer(kUnavailable));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_EQ(events[Event::Kind::kOutageBegan], 0);
  while (!calls.empty() && events[Event::Kind::kOutageBegan] == 0) answer(Answer(kUnavailable));
  EXPECT_EQ(events[Event::Kind::kOutageBegan], 1);
  while (!calls.empty()) answer(Answer(kUnavailable));
  // Calls out at the closing failed too: the first probe's time stands.
  Decisions idle;
  table.TakeStarts(now, idle);
  ASSERT_NE(idle.wake_at, common::Clock::kNever);
  EXPECT_LE(idle.wake_at - now, OutageGate::kFirstProbe);
  // Probes: one at a time, waits growing with each failure.
  std::chrono::nanoseconds last{0};
  for (int probe = 0; probe < 6; ++probe) {
    Decisions out;
    table.TakeStarts(now, out);
    ASSERT_TRUE(out.starts.empty());
    const auto wait = out.wake_at - now;
    EXPECT_GE(wait, last / 2) << probe;
    last = wait;
    now = out.wake_at;
    Decisions due;
    table.TakeStarts(now, due);
    apply(due);
    ASSERT_EQ(calls.size(), 1u) << probe;
    answer(Answer(kUnavailable));
  }
  EXPECT_GE(last, seconds(2));
  EXPECT_EQ(events[Event::Kind::kErrorChanged], 0);
  // The failure changes in kind: said once.
  {
    Decisions out;
    now += OutageGate::kProbeCap;
    table.TakeStarts(now, out);
    apply(out);
    answer(Answer(kUnavailable, "code = Unavailable desc = certificate verify failed"));
    EXPECT_EQ(events[Event::Kind::kErrorChanged], 1);
  }
  // Back: everything goes in order, the window fills again.
  {
    Decisions out;
    now += OutageGate::kProbeCap;
    table.TakeStarts(now, out);
    apply(out);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front(), 0u) << "the probe is the oldest entry";
    answer({});
    EXPECT_EQ(events[Event::Kind::kOutageEnded], 1);
    EXPECT_EQ(calls.size(), 4u);
  }
  // Stop during a second outage: nothing more starts, failures are not
  // counted.
  while (events[Event::Kind::kOutageBegan] < 2) answer(Answer(kUnavailable));
  table.Stop();
  const int failed = events[Event::Kind::kFailed];
  while (!calls.empty()) answer(Answer(kUnavailable));
  Decisions after;
  table.TakeStarts(now + seconds(60), after);
  EXPECT_TRUE(after.starts.empty());
  EXPECT_EQ(events[Event::Kind::kFailed], failed);
}

// Acknowledgements in any order: the resume point moves only when the
// oldest gap closes, and a call answered early frees its window slot.
TEST(DecisionTableTest, OutOfOrderAcknowledgementsMoveTheResumePointAtTheGap) {
  DecisionTable table({.window = 3}, 1);
  TimePoint now{seconds(1)};
  std::vector<uint64_t> calls;
  auto admit = [&](int i) {
    Decisions out;
    table.Admit(EntryText(i, 100), {"c" + std::to_string(i), 1000 + uint64_t(i)}, false, now, out);
    for (const Start& start : out.starts) calls.push_back(start.flight);
  };
  for (int i = 0; i < 5; ++i) admit(i);
  ASSERT_EQ(calls, (std::vector<uint64_t>{0, 1, 2}));
  Decisions out;
  table.Outcome(2, {}, now, out);
  EXPECT_EQ(table.Acknowledgements().ResumeRealtimeUsec(), 0u);
  ASSERT_EQ(out.starts.size(), 1u) << "an early answer frees its slot";
  EXPECT_EQ(out.starts.front().flight, 3u);
  Decisions second;
  table.Outcome(1, {}, now, second);
  EXPECT_EQ(table.Acknowledgements().ResumeRealtimeUsec(), 0u);
  Decisions gap;
  table.Outcome(0, {}, now, gap);
  EXPECT_EQ(table.Acknowledgements().ResumeRealtimeUsec(), 1002u);
  EXPECT_TRUE(table.Consistent());
}

// A publish's deadline grows after timeouts, but no further than a minute
// whatever the timeout, so a path that drops everything shows.
TEST(DecisionTableTest, DeadlinesGrowNoFurtherThanAMinute) {
  struct {
    seconds timeout, longest;
  } cases[] = {
      {seconds(1), seconds(10)}, {seconds(5), seconds(50)}, {seconds(30), seconds(60)}, {seconds(90), seconds(90)}};
  for (const auto& c : cases) {
    CallDeadline deadline(c.timeout);
    for (int i = 0; i < 20; ++i) deadline.TimedOut();
    EXPECT_EQ(deadline.Current(), c.longest) << c.timeout.count();
  }
}

}  // namespace
}  // namespace delivery
