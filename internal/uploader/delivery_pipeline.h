// The delivery mode's carrier: nothing dropped, failed publishes retried,
// and a resume point saved once the broker has acknowledged.
//
// Every decision is delivery::DecisionTable's (admission, batches, which
// calls start, what an outcome means, the gate, refusals, the resume
// point); this class is its driver. It keeps the table under lock_, feeds
// it events with the clock's time, sends the calls it returns and logs
// and counts its events once lock_ is let go: no log line is written and
// no call is started under lock_.
//
// Threads: Hand and CaughtUp run on the follow loop's thread; outcomes
// arrive on the RPC stack's threads (or the caller's, when a call cannot
// start); the publisher thread asks the table again at the time it gave
// (retries, the gate's probe, judging cancelled calls, the pace). Each of
// them starts the calls its event made possible; publishes started from
// within a call's completion are allowed by the link client's threading
// rule. The housekeeping thread sleeps until something is due: it saves
// the resume point once an acknowledgement moved it, at most once a second
// (the first at once), and makes a save wait for the disk at most every
// sync_every (the first and the last at once); it logs a summary line a
// minute (or, with log_publishes, a line per published message instead)
// and a line a minute while publishing fails. Stop, from any other thread,
// ends both threads, waits until every call has been answered and every
// completion has let the pipeline go (closing the link client cancels
// calls), and saves the final resume point, waiting for the disk.
//
// Memory, whatever the broker does: the table's bounds (in_flight x
// kQueuedEntries queued or set-aside entries and in_flight x max(4 x 64
// KiB, batch_bytes) of their text, in_flight flights in the window, one
// long entry, the cursors of at most kMaxAheadEntries acknowledged
// entries), and one message per call outstanding.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/notification.h"
#include "internal/config/settings.h"
#include "internal/delivery/decision_table.h"
#include "internal/delivery/state_file.h"
#include "internal/uploader/carrier.h"
#include "internal/uploader/upload_stats.h"

namespace uploader {

// How often the delivery mode's housekeeping thread saves the resume point
// (what a crash of the process sends again), waits for the disk to hold it
// (what a power failure may send again) and logs the summary line.
struct DeliveryCadence {
  std::chrono::nanoseconds save_every = std::chrono::seconds(1);
  std::chrono::nanoseconds sync_every = std::chrono::seconds(30);
  std::chrono::nanoseconds summary_every = std::chrono::seconds(60);
};

// The lag the summary line reports; see LogUploader::SecondsBehindJournal.
using LagFunction = std::function<std::optional<double>()>;

class DeliveryPipeline final : public Carrier {
 public:
  static constexpr size_t kQueuedEntries = delivery::DecisionTable::kQueuedEntries;
  static constexpr size_t kMaxAheadEntries = delivery::DecisionTable::kMaxAheadEntries;
  static constexpr std::chrono::seconds kCancelJudgement = delivery::DecisionTable::kCancelJudgement;

  // settings must have a delivery section. state holds the resume point;
  // seconds_behind gives the summary line its lag and runs on the
  // housekeeping thread; clock gives every time the pipeline reads.
  DeliveryPipeline(const config::LogUploader& settings, AsyncPublishFunction publish, UploadStats& stats,
                   std::unique_ptr<delivery::StateFile> state, LagFunction seconds_behind, DeliveryCadence cadence = {},
                   const common::Clock& clock = common::SteadyClock());
  ~DeliveryPipeline() override;
  DeliveryPipeline(const DeliveryPipeline&) = delete;
  DeliveryPipeline& operator=(const DeliveryPipeline&) = delete;

  // Waits for room (a batch being filled goes first); an entry of several
  // pieces returns only once it has left, so its pieces reach the broker
  // back to back. Fails with "delivery stopped" once Stop was called.
  common::Status Hand(journal::HandedEntry entry) override;
  // The batch being filled goes now.
  void CaughtUp() override;
  // A thread that cannot be had is logged and asked for again each second
  // until it can, or until Stop.
  void Start() override;
  // Ends the threads once the publishes in flight are answered (an entry
  // not acknowledged by then is sent again next time) and saves the final
  // resume point.
  void Stop() override;
  // Entries handed over and not yet taken into the window.
  size_t Queued() override;
  uint64_t WaitRounds() const override { return wait_rounds_.load(std::memory_order_relaxed); }
  bool KeepsResumePoint() const override { return true; }
  // The resume point's entry.
  uint64_t AcknowledgedRealtimeUsec() override;

 private:
  using TimePoint = common::Clock::TimePoint;

  // One call outstanding: its message lives until its completion.
  struct Call {
    uint64_t flight;
    kelm_link::Message message;
  };
  // What an event left to do once lock_ is let go.
  struct Work {
    std::vector<delivery::Event> events;
    std::vector<std::pair<std::unique_ptr<Call>, std::chrono::nanoseconds>> calls;  // with their time limits
  };

  // Turns the table's decisions into work, and wakes whoever they concern.
  Work TakeLocked(delivery::Decisions decisions);
  // Logs and counts the events, then starts the calls; lock_ not held.
  void Do(Work work);
  // Does work with hold let go meanwhile (counted in doing_, so that Stop
  // waits for it); false when there was none.
  bool DoUnlocked(std::unique_lock<std::mutex>& hold, Work work);
  void Count(const delivery::Event& event);
  // Waits until Hand's wait (hand_waits_for_room_ or hand_waits_alone_)
  // is over, or Stop (false then). Each second of waiting counts as a
  // round of the follow loop.
  bool WaitLocked(std::unique_lock<std::mutex>& hold);
  bool HandMayGoLocked() const;
  // A call's outcome, on the thread that ended it.
  void Completed(std::unique_ptr<Call> call, common::Status status);

  // The publisher thread: asks the table again at the time it gave.
  void Publisher();

  // The counts a summary line reports as differences.
  struct SummaryCounts {
    uint64_t messages = 0, bytes = 0, retries = 0;
  };
  SummaryCounts CountsNow() const;
  void Housekeeping(SummaryCounts since);
  void LogSummary(SummaryCounts& last);
  // Logs the outage's report when one is due; returns when the next is.
  TimePoint ReportOutage();
  // Saves the resume point if it moved; false when that failed (logged;
  // the point stays to be saved).
  bool SaveIfChanged();
  // Makes the last save wait for the disk; failures are logged.
  void Sync();
  // Sleeps for duration on the clock unless Stop comes first (false then).
  bool SleepUnlessStopped(std::chrono::nanoseconds duration);
  // Starts a thread running body, asking again each second while the
  // system refuses; false when Stop came first.
  bool StartThread(const char* what, std::function<void()> body);

  const config::Delivery settings_;
  const std::string topic_;
  const DeliveryCadence cadence_;
  const AsyncPublishFunction publish_;
  UploadStats& stats_;
  const std::unique_ptr<delivery::StateFile> state_;
  const LagFunction seconds_behind_;
  const common::Clock& clock_;
  common::Notification stop_;
  // Wakes the housekeeping thread when stop_ fires, the resume point moved
  // or an outage began; the news are guarded by stop_lock_.
  std::mutex stop_lock_;
  std::condition_variable stopped_;
  bool save_news_ = false;
  bool outage_news_ = false;

  std::atomic<uint64_t> wait_rounds_{0};
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;  // guarded by threads_lock_

  // Everything below is guarded by lock_. Hand waits on room_, the
  // publisher and Stop on work_.
  std::mutex lock_;
  std::condition_variable room_;
  std::condition_variable work_;
  delivery::DecisionTable table_;
  bool stopping_ = false;
  // What Hand waits for: room of this kind, or its entry of several
  // pieces to have left; neither while it does not wait.
  std::optional<delivery::DecisionTable::Room> hand_waits_for_room_;
  bool hand_waits_alone_ = false;
  TimePoint publisher_wakes_at_{};  // when the publisher asks the table again
  size_t doing_ = 0;                // threads doing work outside lock_
  // The housekeeping thread was told the resume point moved and has not
  // taken it yet: it hears of it once per save, not at every acknowledgement.
  bool save_told_ = false;
};

}  // namespace uploader
