// The delivery pipeline's decisions over time, driven by hand: a manual
// clock, and a broker whose every answer the test gives. Outages and the
// gate, refusals for good, deadlines, cancellations, pace, the minute's
// log lines and batches, each in milliseconds of real time.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/journal/entry.h"
#include "internal/uploader/delivery_pipeline.h"
#include "kelm-link/pubsub/client.h"
#include "test/support/json_check.h"
#include "test/support/manual_clock.h"
#include "test/support/manual_publish.h"
#include "test/support/occurrences.h"
#include "test/support/process.h"
#include "test/support/stderr_to_file.h"

namespace uploader {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

common::Status Answer(grpc::StatusCode code) { return common::Fail(pubsub::RpcError(code, "answered so by the test")); }

// The MESSAGE of an entry's payload.
std::string MessageOf(const std::string& payload) {
  size_t at = payload.find("\"MESSAGE\":\"") + 11;
  return payload.substr(at, payload.find('"', at) - at);
}

// The MESSAGEs of a batch's entries, in order; each line must be one whole
// JSON object.
std::vector<std::string> MessagesOf(const std::string& payload) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (true) {
    size_t end = payload.find('\n', start);
    std::string line = payload.substr(start, end - start);
    EXPECT_TRUE(testsupport::IsValidJson(line) && line.starts_with("{")) << line;
    messages.push_back(MessageOf(line));
    if (end == std::string::npos) return messages;
    start = end + 1;
  }
}

class DeliveryTimingTest : public ::testing::Test {
 protected:
  struct Options {
    int in_flight = 4;
    int64_t rate = 0;
    seconds timeout = seconds(5);
    std::optional<int64_t> batch_bytes = std::nullopt;
  };
  void Begin(Options options) {
    settings_.UploadTopic = "logs";
    settings_.Delivery = config::Delivery{.StateFile = dir_.path() + "/cursor",
                                          .Rate = options.rate,
                                          .InFlight = options.in_flight,
                                          .BatchBytes = options.batch_bytes};
    settings_.PublishTimeout = std::chrono::nanoseconds(options.timeout).count();
    auto state = delivery::StateFile::Open(settings_.Delivery->StateFile);
    ASSERT_TRUE(state);
    log_ = std::make_unique<testsupport::StandardErrorToFile>(dir_.path() + "/log");
    stats_ = std::make_unique<UploadStats>();
    pipeline_ = std::make_unique<DeliveryPipeline>(
        settings_, broker_.Function(), *stats_, std::move(*state), [] { return std::nullopt; }, DeliveryCadence{},
        clock_);
    pipeline_->Start();
  }
  void TearDown() override {
    if (pipeline_) Stop();
  }
  // Stops the pipeline (every call must have been answered) and returns
  // the log.
  std::string Stop() {
    pipeline_->Stop();
    pipeline_.reset();
    std::string log = log_->Text();
    log_.reset();
    return log;
  }

  // Entry i: MESSAGE message, cursor "c<i>", timestamp 1000 + i.
  static std::string Text(int i, const std::string& message) {
    journal::EntryRecord record;
    record.Fields = {{"MESSAGE", message}};
    record.Cursor = "c" + std::to_string(i);
    record.RealtimeTimestamp = 1000 + uint64_t(i);
    return *journal::EncodeEntry(record);
  }
  void Hand(int i, const std::string& message) {
    const std::string cursor = "c" + std::to_string(i);
    ASSERT_TRUE(pipeline_->Hand({Text(i, message), cursor, 1000 + uint64_t(i)}));
  }
  // The publisher and the housekeeping thread have settled into their
  // next waits.
  void Settle() { ASSERT_TRUE(clock_.WaitForSleepers(2)); }
  // Moves the clock on from one deadline of the pipeline's threads to the
  // next until a call is made; false if none comes.
  bool AdvanceUntilCall() {
    for (int step = 0; step < 1000 && broker_.Outstanding() == 0; ++step) {
      if (!clock_.WaitForSleepers(2)) return false;
      auto next = clock_.NextDeadline();
      if (next == common::Clock::kNever) return false;
      clock_.Advance(next - clock_.Now());
      if (!clock_.WaitForSleepers(2)) return false;
    }
    return broker_.Outstanding() > 0;
  }
  // The log of a run in which the broker refused entries for good: when it
  // refused everything, one line saying so and no skip; otherwise one skip,
  // of the entry with cursor, after its attempts.
  static void ExpectRefusalLines(const std::string& log, bool refuse_all, const std::string& cursor) {
    if (refuse_all) {
      EXPECT_EQ(testsupport::Occurrences(log, "the broker refuses every entry"), 1u) << log;
      EXPECT_EQ(testsupport::Occurrences(log, "skipped"), 0u) << log;
    } else {
      EXPECT_EQ(testsupport::Occurrences(log, "skipped journal entry \"" + cursor + "\" after 4 failed attempts"), 1u)
          << log;
      EXPECT_EQ(testsupport::Occurrences(log, "refuses every entry"), 0u) << log;
    }
  }
  // The resume point's entry number, or -1 before the first.
  int ResumePoint() {
    uint64_t usec = pipeline_->AcknowledgedRealtimeUsec();
    return usec == 0 ? -1 : int(usec) - 1000;
  }

  testsupport::TempDir dir_;
  config::LogUploader settings_;
  testsupport::ManualClock clock_;
  testsupport::ManualPublish broker_;
  std::unique_ptr<UploadStats> stats_;  // made by Begin
  std::unique_ptr<testsupport::StandardErrorToFile> log_;
  std::unique_ptr<DeliveryPipeline> pipeline_;
};

// The broker goes away with a window of calls out and a queue behind them:
// a window's failures in a row close the gate (each failed message tried
// once more at once before that); then one probe at a time, the oldest
// entry, after waits that grow; nothing else; two lines in the log; then
// everything, in order, once it is back.
TEST_F(DeliveryTimingTest, AnOutageHoldsEverythingBehindOneProbe) {
  Begin({.in_flight = 4});
  constexpr int kEntries = 30;
  for (int i = 0; i < kEntries; ++i) Hand(i, "m" + std::to_string(i));
  ASSERT_TRUE(broker_.WaitForCalls(4));
  while (stats_->failing_since_unix_ns.load() == 0) {
    ASSERT_GT(broker_.Outstanding(), 0u);
    broker_.Complete(Answer(grpc::StatusCode::UNAVAILABLE));
  }
  const size_t at_closing = broker_.Total(), out_at_closing = broker_.Outstanding();
  EXPECT_EQ(at_closing, 4u + 3u) << "the first three failures were tried again at once";
  while (broker_.Outstanding() > 0) broker_.Complete(Answer(grpc::StatusCode::UNAVAILABLE));
  EXPECT_EQ(broker_.Total(), at_closing) << "nothing new starts once the gate is closed";
  EXPECT_EQ(pipeline_->Queued(), size_t(kEntries - 4)) << "failed entries keep their places in the window";
  std::chrono::nanoseconds last_wait{0};
  for (int probe = 0; probe < 10; ++probe) {
    Settle();
    EXPECT_EQ(broker_.Outstanding(), 0u);
    auto failed_at = clock_.Now();
    ASSERT_TRUE(AdvanceUntilCall());
    auto wait = clock_.Now() - failed_at;
    EXPECT_GE(wait, milliseconds(50)) << probe;
    EXPECT_LE(wait, delivery::OutageGate::kProbeCap) << probe;
    if (probe >= 1) {
      EXPECT_GE(wait, last_wait / 2) << "the waits grow: " << probe;
    }
    last_wait = wait;
    EXPECT_EQ(broker_.Outstanding(), 1u);
    EXPECT_EQ(MessageOf(broker_.OldestPayload()), "m0") << "the probe is the oldest entry";
    broker_.Complete(Answer(probe % 2 == 0 ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::DEADLINE_EXCEEDED));
  }
  EXPECT_EQ(ResumePoint(), -1);
  // Back: the probe's success opens the gate and the window fills again
  // in journal order.
  EXPECT_GE(last_wait, delivery::OutageGate::kProbeCap / 2) << "the waits reached the cap";
  ASSERT_TRUE(AdvanceUntilCall());
  broker_.Complete({});
  ASSERT_TRUE(broker_.WaitForCalls(4));
  std::vector<std::string> order;
  while (broker_.Outstanding() > 0) order.push_back(MessageOf(broker_.Complete({})));
  ASSERT_EQ(order.size(), size_t(kEntries - 1));
  for (int i = 1; i < kEntries; ++i) EXPECT_EQ(order[size_t(i - 1)], "m" + std::to_string(i));
  EXPECT_EQ(ResumePoint(), kEntries - 1);
  EXPECT_EQ(stats_->failing_since_unix_ns.load(), 0);
  std::string log = Stop();
  EXPECT_EQ(testsupport::Occurrences(log, "publishing failed: rpc error: code = Unavailable"), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "holding journal entry \"c0\""), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "publishing again after "), 1u) << log;
  // The failure that closed the gate, the calls out at the time, then ten
  // probes.
  EXPECT_EQ(testsupport::Occurrences(log, "(" + std::to_string(1 + out_at_closing + 10) + " failed attempts)"), 1u)
      << log;
  EXPECT_EQ(testsupport::Occurrences(log, "failed to publish"), 0u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "skipped"), 0u) << log;
  EXPECT_EQ(stats_->Failures()["Unavailable"], at_closing + 5);
  EXPECT_EQ(stats_->Failures()["DeadlineExceeded"], 5u);
}

// Refusals for good: one entry the broker will never take is skipped once
// the broker has taken the next; a broker that refuses every entry gets
// nothing skipped and the resume point stays.
TEST_F(DeliveryTimingTest, OnlyWhatTheBrokerSinglesOutIsSkipped) {
  struct {
    const char* name;
    bool refuse_all;
  } cases[] = {{"one poison entry", false}, {"the broker refuses everything", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin({.in_flight = 1});
    for (int i = 0; i < 3; ++i) Hand(i, i == 0 ? "poison" : "fine" + std::to_string(i));
    int poison_attempts = 0, rounds = 0;
    for (; rounds < 40 && ResumePoint() < 2; ++rounds) {
      if (broker_.Outstanding() == 0) {
        ASSERT_TRUE(AdvanceUntilCall());
      }
      bool poison = MessageOf(broker_.OldestPayload()) == "poison";
      poison_attempts += poison ? 1 : 0;
      broker_.Complete(poison || c.refuse_all ? Answer(grpc::StatusCode::FAILED_PRECONDITION) : common::Status{});
    }
    if (c.refuse_all) {
      EXPECT_EQ(ResumePoint(), -1);
      EXPECT_TRUE(stats_->Skipped().empty());
      // The broker is fixed: everything goes, nothing was lost.
      std::set<std::string> delivered;
      for (int i = 0; i < 10 && delivered.size() < 3; ++i) {
        if (broker_.Outstanding() == 0) {
          ASSERT_TRUE(AdvanceUntilCall());
        }
        delivered.insert(MessageOf(broker_.Complete({})));
      }
      EXPECT_EQ(delivered, (std::set<std::string>{"fine1", "poison", "fine2"}));
      EXPECT_EQ(ResumePoint(), 2);
    } else {
      EXPECT_EQ(ResumePoint(), 2);
      EXPECT_EQ(poison_attempts, 1 + delivery::EntryAttempts::kMaxPermanentRetries);
      EXPECT_EQ(stats_->Skipped()["FailedPrecondition"], 1u);
    }
    ExpectRefusalLines(Stop(), c.refuse_all, "c0");
  }
}

// The entry after one set aside as refused may be a long one, which goes
// out alone: the refused entry does not hold it up, and its acceptance
// gets the refused one skipped.
TEST_F(DeliveryTimingTest, ALongEntryAfterARefusedOneGoesAndGetsItSkipped) {
  Begin({.in_flight = 2});
  Hand(0, "poison");
  std::thread follow([&] { Hand(1, std::string(2 * journal::kPieceBytes, 'x')); });
  for (int attempt = 0; attempt <= delivery::EntryAttempts::kMaxPermanentRetries; ++attempt) {
    if (broker_.Outstanding() == 0) {
      ASSERT_TRUE(AdvanceUntilCall());
    }
    EXPECT_EQ(MessageOf(broker_.OldestPayload()), "poison");
    broker_.Complete(Answer(grpc::StatusCode::INVALID_ARGUMENT));
  }
  for (int piece = 0; piece < 3; ++piece) {
    ASSERT_TRUE(broker_.WaitForCalls(1)) << "piece " << piece;
    broker_.Complete({});
  }
  follow.join();
  EXPECT_EQ(ResumePoint(), 1);
  EXPECT_EQ(stats_->Skipped()["InvalidArgument"], 1u);
}

// After a timeout the deadline doubles, and the publishes that follow keep
// it until one is answered within the configured timeout.
TEST_F(DeliveryTimingTest, AGrownDeadlineCarriesOverUntilAQuickAnswer) {
  Begin({.in_flight = 1, .timeout = seconds(1)});
  for (int i = 0; i < 3; ++i) Hand(i, "m" + std::to_string(i));
  ASSERT_TRUE(broker_.WaitForCalls(1));
  EXPECT_EQ(broker_.OldestTimeout(), seconds(1));
  clock_.Advance(seconds(1));
  broker_.Complete(Answer(grpc::StatusCode::DEADLINE_EXCEEDED));
  ASSERT_TRUE(AdvanceUntilCall());
  EXPECT_EQ(broker_.OldestTimeout(), seconds(2));
  clock_.Advance(milliseconds(1500));  // slower than the timeout: the deadline stays grown
  broker_.Complete({});
  ASSERT_TRUE(broker_.WaitForCalls(1));
  EXPECT_EQ(MessageOf(broker_.OldestPayload()), "m1");
  EXPECT_EQ(broker_.OldestTimeout(), seconds(2)) << "the next entry gets the grown deadline";
  broker_.Complete({});  // at once
  ASSERT_TRUE(broker_.WaitForCalls(1));
  EXPECT_EQ(broker_.OldestTimeout(), seconds(1));
  broker_.Complete({});
  EXPECT_EQ(ResumePoint(), 2);
}

// A call cancelled while the pipeline runs is a failure only if no Stop
// follows within a moment: closing the link client at shut-down cancels
// calls just before the uploader stops. A failure, it is retried.
TEST_F(DeliveryTimingTest, CancelledCallsAreJudgedAMomentLater) {
  struct {
    const char* name;
    bool stop_follows;
  } cases[] = {{"no stop: a failure", false}, {"stop: nothing", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin({.in_flight = 2});
    Hand(0, "m0");
    ASSERT_TRUE(broker_.WaitForCalls(1));
    clock_.Advance(milliseconds(10));  // the judgement's time is no other thread's
    const auto judged_at = clock_.Now() + DeliveryPipeline::kCancelJudgement;
    broker_.Complete(Answer(grpc::StatusCode::CANCELLED));
    ASSERT_TRUE(clock_.WaitForSleeperUntil(judged_at));
    clock_.Advance(DeliveryPipeline::kCancelJudgement - milliseconds(100));
    Settle();
    EXPECT_TRUE(stats_->Failures().empty());
    if (!c.stop_follows) {
      clock_.Advance(milliseconds(100));
      Settle();
      EXPECT_EQ(stats_->Failures()["Canceled"], 1u);
      ASSERT_TRUE(AdvanceUntilCall());
      EXPECT_EQ(MessageOf(broker_.Complete({})), "m0");
      EXPECT_EQ(ResumePoint(), 0);
    }
    std::string log = Stop();
    EXPECT_EQ(testsupport::Occurrences(log, "Canceled"), 0u) << log;
  }
}

// A pace of ten a second: one start every 100 ms of the clock.
TEST_F(DeliveryTimingTest, ThePaceSpacesStartsOnTheClock) {
  Begin({.in_flight = 8, .rate = 10});
  for (int i = 0; i < 3; ++i) Hand(i, "m" + std::to_string(i));
  ASSERT_TRUE(broker_.WaitForCalls(1));
  Settle();
  EXPECT_EQ(broker_.Total(), 1u);
  clock_.Advance(milliseconds(99));
  Settle();
  EXPECT_EQ(broker_.Total(), 1u);
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(broker_.WaitForCalls(2));
  clock_.Advance(milliseconds(100));
  ASSERT_TRUE(broker_.WaitForCalls(3));
  while (broker_.Outstanding() > 0) broker_.Complete({});
}

// The minute's lines: the summary, and while publishing fails one line a
// minute saying for how long, how often and what is waiting.
TEST_F(DeliveryTimingTest, AnOutageIsReportedOnceAMinute) {
  Begin({.in_flight = 1});
  Hand(0, "m0");
  Hand(1, "m1");
  ASSERT_TRUE(broker_.WaitForCalls(1));
  for (int failure = 1; failure <= delivery::DecisionTable::kFailuresToClose; ++failure) {
    if (broker_.Outstanding() == 0) {
      ASSERT_TRUE(AdvanceUntilCall());
    }
    broker_.Complete(Answer(grpc::StatusCode::UNAVAILABLE));
    EXPECT_EQ(stats_->failing_since_unix_ns.load() != 0, failure == delivery::DecisionTable::kFailuresToClose);
  }
  // Probes fail, minute after minute.
  for (int step = 0; step < 150; ++step) {
    Settle();
    clock_.Advance(seconds(1));
    Settle();
    while (broker_.Outstanding() > 0) broker_.Complete(Answer(grpc::StatusCode::UNAVAILABLE));
  }
  while (broker_.Outstanding() > 0) broker_.Complete(Answer(grpc::StatusCode::UNAVAILABLE));
  std::string log = Stop();
  EXPECT_EQ(testsupport::Occurrences(log, "publishing has failed for "), 2u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "publishing has failed for 1 min 0 s: "), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, " entries waiting; last error: rpc error: code = Unavailable"), 2u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "delivery in the last minute: 0 messages"), 2u) << log;
}

// Batches take whole entries in journal order: one goes once the next entry
// would not fit, or once the follow loop has caught up; an entry longer
// than a batch goes on its own, and one of several pieces alone, its
// pieces back to back, after what was read before it.
TEST_F(DeliveryTimingTest, BatchesHoldWholeEntriesInOrder) {
  const size_t entry_bytes = Text(0, "m0").size();
  Begin({.in_flight = 2, .batch_bytes = int64_t(3 * entry_bytes + 2)});
  for (int i = 0; i < 7; ++i) Hand(i, "m" + std::to_string(i));
  // Two full batches in flight, the third still taking entries.
  ASSERT_TRUE(broker_.WaitForCalls(2));
  EXPECT_EQ(broker_.Total(), 2u);
  pipeline_->CaughtUp();
  EXPECT_EQ(MessagesOf(broker_.Complete({})), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(ResumePoint(), 2);
  ASSERT_TRUE(broker_.WaitForCalls(2));
  EXPECT_EQ(MessagesOf(broker_.Complete({})), (std::vector<std::string>{"m3", "m4", "m5"}));
  EXPECT_EQ(MessagesOf(broker_.Complete({})), (std::vector<std::string>{"m6"}));
  // A one-entry batch is the entry's text alone.
  // An entry longer than a batch, then one of three pieces among short ones.
  Hand(7, "m7");
  Hand(8, std::string(4 * entry_bytes, 'L'));
  std::thread follow([&] {
    Hand(9, std::string(2 * journal::kPieceBytes, 'x'));
    Hand(10, "m10");
    pipeline_->CaughtUp();
  });
  ASSERT_TRUE(broker_.WaitForCalls(2));
  EXPECT_EQ(broker_.Complete({}), Text(7, "m7"));
  EXPECT_EQ(MessageOf(broker_.Complete({})), std::string(4 * entry_bytes, 'L'));
  std::string long_entry;
  for (int piece = 0; piece < 3; ++piece) {
    ASSERT_TRUE(broker_.WaitForCalls(1));
    EXPECT_EQ(broker_.Outstanding(), 1u) << "piece " << piece;
    long_entry += broker_.Complete({});
  }
  EXPECT_EQ(long_entry, Text(9, std::string(2 * journal::kPieceBytes, 'x')));
  follow.join();
  ASSERT_TRUE(broker_.WaitForCalls(1));
  EXPECT_EQ(MessagesOf(broker_.Complete({})), (std::vector<std::string>{"m10"}));
  EXPECT_EQ(ResumePoint(), 10);
  EXPECT_EQ(stats_->entries_published.load(), 11u);
  EXPECT_EQ(stats_->published.load(), 9u);
}

// Excluded entries between those of a batch are acknowledged in their
// place: once the batch is, the resume point is past them all.
TEST_F(DeliveryTimingTest, ExcludedEntriesAmongBatchedOnesAreAcknowledgedInPlace) {
  Begin({.in_flight = 1, .batch_bytes = 65536});
  auto excluded = [&](int i) {
    const std::string cursor = "c" + std::to_string(i);
    ASSERT_TRUE(pipeline_->Hand({.text = "", .cursor = cursor, .realtime_usec = 1000 + uint64_t(i), .excluded = true}));
  };
  Hand(0, "m0");
  excluded(1);
  Hand(2, "m2");
  excluded(3);
  pipeline_->CaughtUp();
  ASSERT_TRUE(broker_.WaitForCalls(1));
  EXPECT_EQ(ResumePoint(), -1);
  EXPECT_EQ(MessagesOf(broker_.Complete({})), (std::vector<std::string>{"m0", "m2"}));
  EXPECT_EQ(ResumePoint(), 3);
}

// A batch the broker refuses for good is split in halves until the entry
// it refuses is alone: only that entry is skipped, every other one is
// acknowledged once. When the broker refuses everything, nothing is.
TEST_F(DeliveryTimingTest, ARefusedBatchLosesOnlyTheEntryTheBrokerRefuses) {
  struct {
    const char* name;
    bool refuse_all;
  } cases[] = {{"one poison entry", false}, {"the broker refuses everything", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Begin({.in_flight = 2, .batch_bytes = 65536});
    for (int i = 0; i < 8; ++i) Hand(i, i == 5 ? "poison" : "fine" + std::to_string(i));
    pipeline_->CaughtUp();
    std::map<std::string, int> delivered;
    int calls = 0;
    // The oldest call is answered first, so the poison entry's own first
    // refusal comes after the broker took every other entry: the halves it
    // took after the batch was refused are what show the poison entry alone
    // is refused.
    for (; calls < 200 && ResumePoint() < 7; ++calls) {
      ASSERT_TRUE(broker_.Outstanding() > 0 || AdvanceUntilCall()) << "stuck after " << calls << " calls";
      const std::string payload = broker_.OldestPayload();
      const bool refuse = c.refuse_all || payload.find("poison") != std::string::npos;
      broker_.Complete(refuse ? Answer(grpc::StatusCode::INVALID_ARGUMENT) : common::Status{});
      if (!refuse) {
        for (const auto& message : MessagesOf(payload)) ++delivered[message];
      }
    }
    if (c.refuse_all) {
      EXPECT_EQ(ResumePoint(), -1);
      EXPECT_TRUE(stats_->Skipped().empty());
      EXPECT_TRUE(delivered.empty());
    } else {
      EXPECT_EQ(ResumePoint(), 7);
      EXPECT_EQ(stats_->Skipped()["InvalidArgument"], 1u);
      EXPECT_EQ(delivered.size(), 7u);
      for (const auto& [message, times] : delivered) EXPECT_EQ(times, 1) << message;
      EXPECT_EQ(delivered.count("poison"), 0u);
      // Halves of 8, 4 and 2 entries and the poison entry's own attempts.
      EXPECT_LE(calls, 2 * 8 + delivery::EntryAttempts::kMaxPermanentRetries);
    }
    ExpectRefusalLines(Stop(), c.refuse_all, "c5");
  }
}

// A crash in the first second must not send the whole run again: the
// first acknowledgement is saved at once, not at the next round.
TEST_F(DeliveryTimingTest, TheFirstAcknowledgementIsSavedAtOnce) {
  Begin({.in_flight = 1});
  Hand(0, "m0");
  Hand(1, "m1");
  ASSERT_TRUE(broker_.WaitForCalls(1));
  broker_.Complete({});
  EXPECT_TRUE(testsupport::WaitForFileToHold(dir_.path() + "/cursor", "cursor c0\n", seconds(10)));
  ASSERT_TRUE(broker_.WaitForCalls(1));
  broker_.Complete({});
  // Later ones wait for the round, on the clock.
  Settle();
  EXPECT_FALSE(testsupport::WaitForFileToHold(dir_.path() + "/cursor", "cursor c1\n", milliseconds(200)));
  clock_.Advance(seconds(1));
  EXPECT_TRUE(testsupport::WaitForFileToHold(dir_.path() + "/cursor", "cursor c1\n", seconds(10)));
}

// With nothing to do, the housekeeping thread sleeps until the minute's
// summary; a moved resume point wakes it for the save (at most one a
// second), and a save not yet waited for on the disk for the sync 30 s
// after the last one.
TEST_F(DeliveryTimingTest, TheHousekeepingThreadSleepsUntilSomethingIsDue) {
  const auto start = clock_.Now();
  Begin({.in_flight = 1});
  Settle();
  EXPECT_EQ(clock_.NextDeadline(), start + seconds(60)) << "the summary line";
  Hand(0, "m0");
  ASSERT_TRUE(broker_.WaitForCalls(1));
  broker_.Complete({});
  ASSERT_TRUE(testsupport::WaitForFileToHold(dir_.path() + "/cursor", "cursor c0\n", seconds(10)));
  Settle();
  EXPECT_EQ(clock_.NextDeadline(), start + seconds(60)) << "the first save waited for the disk at once";
  clock_.Advance(milliseconds(500));
  Hand(1, "m1");
  ASSERT_TRUE(broker_.WaitForCalls(1));
  broker_.Complete({});
  Settle();
  EXPECT_EQ(clock_.NextDeadline(), start + seconds(1)) << "a second after the first save";
  clock_.Advance(milliseconds(500));
  ASSERT_TRUE(testsupport::WaitForFileToHold(dir_.path() + "/cursor", "cursor c1\n", seconds(10)));
  Settle();
  EXPECT_EQ(clock_.NextDeadline(), start + seconds(30)) << "the sync of the second save";
}

// Reading that waits because too many entries wait acknowledged behind
// an older one goes on as soon as that one is acknowledged, not at the
// next round of its wait (the clock never moves here).
TEST_F(DeliveryTimingTest, ReadingGoesOnOnceTheGapCloses) {
  Begin({.in_flight = 2});
  constexpr int kEntries = int(DeliveryPipeline::kMaxAheadEntries) + 40;
  std::atomic<int> handed{0};
  std::thread follow([&] {
    for (int i = 0; i < kEntries; ++i) {
      Hand(i, "m" + std::to_string(i));
      handed.fetch_add(1);
    }
  });
  // Everything but entry 0 is acknowledged as it comes, until reading
  // stops at the bound.
  ASSERT_TRUE(broker_.WaitForCalls(1));
  auto still = std::chrono::steady_clock::now();
  int last_handed = -1;
  while (std::chrono::steady_clock::now() - still < milliseconds(300)) {
    if (broker_.Outstanding() > 1) broker_.Complete({}, true);
    if (handed.load() != last_handed) {
      last_handed = handed.load();
      still = std::chrono::steady_clock::now();
    }
  }
  ASSERT_LT(handed.load(), kEntries);
  ASSERT_GE(handed.load(), int(DeliveryPipeline::kMaxAheadEntries));
  EXPECT_EQ(ResumePoint(), -1);
  broker_.Complete({});  // entry 0: the gap closes
  auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (handed.load() < kEntries && std::chrono::steady_clock::now() < deadline) {
    if (broker_.Outstanding() > 0) broker_.Complete({});
  }
  EXPECT_EQ(handed.load(), kEntries) << "reading waited for the clock";
  follow.join();
  while (broker_.Outstanding() > 0) broker_.Complete({});
  EXPECT_EQ(ResumePoint(), kEntries - 1);
}

}  // namespace
}  // namespace uploader
