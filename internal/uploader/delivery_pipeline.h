// The delivery mode's carrier: nothing dropped, failed publishes retried,
// and a resume point saved once the broker has acknowledged.
//
// Entries. The follow loop hands each entry over whole (Hand). An entry
// the filter excluded is acknowledged at once, in its place in the order.
// Any other goes in a Flight: one message, owned by flights_ (keyed by
// its first entry's sequence number, the order entries were read in)
// from Hand until its entries are acknowledged or skipped. A flight holds
// one entry, or with batch_bytes a batch: whole entries joined by "\n",
// filled (filling_) until the next entry would not fit, the follow loop
// has caught up (CaughtUp), or Hand must wait for room; only then may it
// be taken. A batch refused for good is split in halves, both sent again
// at once, until the entry the broker refuses is alone; from there on an
// entry's rules below apply. A flight is in exactly one State:
//
//   kQueued    waiting to be sent: not yet taken into the window, or the
//              next piece of a long entry, or a retry whose time has come
//   kInFlight  one of its pieces is being published
//   kWaiting   failed; sent again from its first piece at `due` (never,
//              while the gate holds it)
//   kJudging   its call ended Cancelled; a failure unless Stop comes by
//              `due` (closing the link client cancels calls a moment
//              before the uploader stops)
//   kRefused   refused for good after its attempts; skipped as soon as
//              the broker accepts another entry
//
// Acknowledged and skipped entries leave flights_ at once. Up to in_flight
// entries are taken into the window at a time, in journal order; an entry
// that failed keeps its place there, so reading waits, as it does while
// in_flight publishes are outstanding, whatever the broker does. An entry
// of several pieces goes out alone: Hand waits until no entry is held,
// and returns only once that entry has left, so its pieces reach the
// broker back to back.
//
// Outcomes. Every outcome is decided in one place (DecideLocked), under
// lock_, on whichever thread the call ended (an RPC stack's thread, or
// the caller's when the call could not start). A success acknowledges the
// piece. A failure that does not single out its entry closes the gate
// (delivery::OutageGate): nothing more is started and one probe, the
// oldest entry held, goes after a growing back-off; its success opens the
// gate and the window fills again in journal order. A refusal for good
// (delivery::EntryAttempts) retries the entry with its own back-off; after
// its attempts it is skipped only if the broker accepts another entry; if
// the next one is refused too, the broker refuses everything: both are
// held behind the gate and nothing is skipped. A timed-out publish grows
// the deadline of those that follow (delivery::CallDeadline).
//
// Starting. Whoever decided an outcome, or handed an entry over, takes
// what may start now (TakeStartsLocked) and starts those calls once lock_
// is let go; publishes started from within a call's completion are allowed
// by the link client's threading rule. With a pace (rate), and for
// everything that waits for a time (retries, judgements, the probe), the
// publisher thread starts them. Every clock read and timed wait goes
// through the injected clock.
//
// The resume point is the cursor of the newest entry that, with every
// entry before it, was acknowledged (or skipped); the housekeeping thread
// saves it at most once a second, logs a summary line a minute (or, with
// log_publishes, a line per published message instead), and a line a
// minute while publishing fails. Stop saves it once more.
//
// Threads: Hand runs on the follow loop's thread; Start starts the
// publisher and the housekeeping thread; outcomes arrive on the RPC
// stack's threads. Stop, from any other thread, ends both threads once
// every publish in flight has been answered (closing the link client
// cancels them) and saves the final resume point; nothing of the pipeline
// is touched by a completion after it counted its call as answered.
// Memory, whatever the broker does: in_flight x kQueuedEntries queued
// flights and queue_bytes_ of their text (in_flight x kQueuedLargestPieces
// pieces, or in_flight batches when larger), in_flight flights in the
// window (one more while one is refused), one long entry, and the cursors
// of the entries held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/notification.h"
#include "internal/config/settings.h"
#include "internal/delivery/acknowledgement_order.h"
#include "internal/delivery/backoff.h"
#include "internal/delivery/call_deadline.h"
#include "internal/delivery/entry_attempts.h"
#include "internal/delivery/outage_gate.h"
#include "internal/delivery/pacer.h"
#include "internal/delivery/state_file.h"
#include "internal/uploader/carrier.h"
#include "internal/uploader/upload_stats.h"

namespace uploader {

// How often the delivery mode's housekeeping thread saves the resume point
// and logs the summary line.
struct DeliveryCadence {
  std::chrono::nanoseconds save_every = std::chrono::seconds(1);
  std::chrono::nanoseconds summary_every = std::chrono::seconds(60);
};

// The lag the summary line reports; see LogUploader::SecondsBehindJournal.
using LagFunction = std::function<std::optional<double>()>;

class DeliveryPipeline final : public Carrier {
 public:
  // Entries queued, per publish that may be outstanding, and their text in
  // pieces of the largest size. The follow loop is woken when half of
  // either has gone: a deep queue of small entries wakes it seldom, while
  // large entries are held to the bytes.
  static constexpr size_t kQueuedEntries = 16;
  static constexpr size_t kQueuedLargestPieces = 4;
  // Entries acknowledged ahead of the oldest unacknowledged one before
  // reading waits.
  static constexpr size_t kMaxAheadEntries = 4096;
  // How long a Cancelled call waits for Stop before it counts as failed.
  static constexpr std::chrono::seconds kCancelJudgement{1};

  // settings must have a delivery section. state holds the resume point;
  // seconds_behind gives the summary line its lag and runs on the
  // housekeeping thread; clock gives every time the pipeline reads.
  DeliveryPipeline(const config::LogUploader& settings, AsyncPublishFunction publish, UploadStats& stats,
                   std::unique_ptr<delivery::StateFile> state, LagFunction seconds_behind, DeliveryCadence cadence = {},
                   const common::Clock& clock = common::SteadyClock());
  ~DeliveryPipeline() override;
  DeliveryPipeline(const DeliveryPipeline&) = delete;
  DeliveryPipeline& operator=(const DeliveryPipeline&) = delete;

  // Waits for room as the class comment says. Fails with "delivery
  // stopped" once Stop was called.
  common::Status Hand(journal::HandedEntry entry) override;
  // The batch being filled goes now.
  void CaughtUp() override;
  // A thread that cannot be had is logged and asked for again each second
  // until it can, or until Stop.
  void Start() override;
  // Ends the publisher once the publishes in flight are answered (an entry
  // not acknowledged by then is sent again next time) and saves the final
  // resume point.
  void Stop() override;
  // Entries handed over and not yet taken into the window.
  size_t Queued() override;
  uint64_t WaitRounds() const override { return wait_rounds_.load(std::memory_order_relaxed); }
  bool KeepsResumePoint() const override { return true; }
  // The resume point's entry.
  uint64_t AcknowledgedRealtimeUsec() override { return acknowledgements_.ResumeRealtimeUsec(); }

 private:
  using TimePoint = common::Clock::TimePoint;

  // An entry a flight carries.
  struct Member {
    uint64_t sequence;
    delivery::EntryMark mark;
    size_t end;  // where its text ends in the flight's payload (a batch's)
  };
  struct Flight {
    enum class State { kQueued, kInFlight, kWaiting, kJudging, kRefused };
    Flight(std::vector<std::string> text, std::vector<Member> members, uint32_t seed)
        : sequence(members.front().sequence), pieces(std::move(text)), entries(std::move(members)), backoff(seed) {}
    const uint64_t sequence;          // its first entry's
    std::vector<std::string> pieces;  // one (an entry, or a batch), or the pieces of a long entry
    std::vector<Member> entries;      // in journal order; more than one only in a batch
    State state = State::kQueued;
    TimePoint due = common::Clock::kNever;  // kWaiting, kJudging
    size_t piece = 0;                       // the piece in flight or next to go
    bool retry = false;                     // failed: the next send starts again from the first piece
    bool probe = false;                     // in flight as the gate's probe
    delivery::EntryAttempts attempts;
    delivery::Backoff backoff;  // between retries after refusals for good
    // Successes counted when the broker first refused it, or the batch it
    // was split from, for good.
    std::optional<uint64_t> successes_at_refusal;
    std::optional<common::Error> refusal;  // the last refusal for good
    // The message of the piece in flight, which must outlive its call.
    kelm_link::Message message;
    size_t loaded = SIZE_MAX;  // the piece the message carries
    TimePoint sent{};
    std::chrono::nanoseconds timeout{};
  };
  using Flights = std::map<uint64_t, std::unique_ptr<Flight>>;

  // Waits until ready() holds or Stop (false then); a batch held back
  // goes first. Each second of waiting counts as a round of the follow
  // loop.
  bool WaitForRoomLocked(std::unique_lock<std::mutex>& hold, const std::function<bool()>& ready);
  bool QueueHasRoomLocked();
  // Whether an entry of text_bytes joins the batch being filled.
  bool JoinsBatchLocked(size_t text_bytes) const;
  // The batch being filled takes no more entries and may go.
  void CloseBatchLocked() { filling_ = nullptr; }
  // Starts what may start now, letting lock_ go meanwhile; with a pace,
  // wakes the publisher to do it.
  void StartWhatMayLocked(std::unique_lock<std::mutex>& hold);
  // Flights queued and ready to be taken into the window.
  size_t ReadyLocked() const { return queued_ - (filling_ != nullptr ? 1 : 0); }

  // Decides what the outcome of flight's call means.
  void DecideLocked(Flight& flight, common::Status status, TimePoint now);
  void SucceededLocked(Flight& flight, TimePoint now);
  void FailedLocked(Flight& flight, const common::Error& error, TimePoint now);
  // A batch refused for good: split into halves, both sent again at once,
  // so that only an entry the broker refuses alone is ever skipped.
  void SplitLocked(Flight& flight);
  // A second entry refused for good while one waits set aside: both are
  // held behind the gate, nothing is skipped.
  void RefusingEverythingLocked(Flight& flight, const common::Error& error, TimePoint now);
  // A failure that says the broker takes nothing now: holds flight behind
  // the gate, closing it if it was open.
  void HoldBehindGateLocked(Flight& flight, const common::Error& error, TimePoint now);
  // The gate's probe succeeded.
  void OpenGateLocked(TimePoint now);
  // Entries the broker refused for good while it accepts others: skipped.
  void SkipRefusedLocked();
  // The flight's entries have left (acknowledged or skipped); flight is
  // freed.
  void FinishLocked(Flight& flight);
  // Cancelled calls whose judgement is due: failures now.
  void JudgeCancelledLocked(TimePoint now);

  // Marks what may be started now as in flight and returns it; wake_at
  // becomes the earliest time something else may start (kNever: none).
  std::vector<Flight*> TakeStartsLocked(TimePoint now, TimePoint& wake_at);
  // With the gate closed: the probe, when its time has come.
  void TakeProbeLocked(TimePoint now, TimePoint& wake_at, std::vector<Flight*>& starts);
  // The oldest entry not yet in the window, taken into it (one must be
  // queued).
  Flight& TakeQueuedLocked();
  // With a pace, whether a start may go now (taking its slot); else
  // wake_at becomes the slot's time.
  bool PacedLocked(TimePoint now, TimePoint& wake_at);
  void StartLocked(Flight& flight, TimePoint now, std::vector<Flight*>& starts);
  // Whether a thread that is not the publisher may start calls (no pace).
  bool StartsAnywhere() const { return settings_.Rate <= 0; }
  // Starts the calls, with lock_ released. Nothing of the pipeline is
  // touched after the last call has started.
  void Send(const std::vector<Flight*>& starts);
  // A call's outcome, on the thread that ended it.
  void Completed(Flight* flight, common::Status status);

  // The publisher thread: starts what waited for a time, and at Stop waits
  // for the calls in flight.
  void Publisher();

  // The counts a summary line reports as differences.
  struct SummaryCounts {
    uint64_t messages = 0, bytes = 0, retries = 0;
  };
  SummaryCounts CountsNow() const;
  void Housekeeping(SummaryCounts since);
  void LogSummary(SummaryCounts& last);
  void ReportOutage();
  void SaveIfChanged();
  // Sleeps for duration on the clock unless Stop comes first; false then.
  bool SleepUnlessStopped(std::chrono::nanoseconds duration);
  // Starts a thread running body, asking again each second while the
  // system refuses; false when Stop came first.
  bool StartThread(const char* what, std::function<void()> body);

  const config::Delivery settings_;
  const std::string topic_;
  const DeliveryCadence cadence_;
  const AsyncPublishFunction publish_;
  const size_t window_;       // flights taken at once
  const size_t batch_limit_;  // payload bytes of a batch; 0: none
  const size_t queue_bytes_;  // text queued before Hand waits
  UploadStats& stats_;
  const std::unique_ptr<delivery::StateFile> state_;
  const LagFunction seconds_behind_;
  const common::Clock& clock_;
  common::Notification stop_;
  // Wakes the housekeeping thread when stop_ fires.
  std::mutex stop_lock_;
  std::condition_variable stopped_;

  std::atomic<uint64_t> wait_rounds_{0};
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;  // guarded by threads_lock_

  // Everything below is guarded by lock_. Hand waits on room_, the
  // publisher on work_.
  std::mutex lock_;
  std::condition_variable room_;
  std::condition_variable work_;
  bool stopping_ = false;
  Flights flights_;
  Flight* filling_ = nullptr;   // the batch taking entries: the newest flight, queued
  uint64_t next_sequence_ = 0;  // of the next entry handed over
  uint64_t next_untaken_ = 0;   // entries from this sequence on are not yet in the window
  size_t taken_ = 0;            // flights in the window (not kRefused)
  size_t refused_ = 0;          // flights in kRefused
  size_t queued_ = 0;           // flights not yet taken
  size_t queued_bytes_ = 0;     // their text (a one-piece flight's)
  size_t calls_ = 0;            // publishes in flight
  uint64_t successes_ = 0;      // publishes acknowledged so far
  delivery::OutageGate gate_;
  bool probing_ = false;                 // the gate's probe is in flight
  std::optional<uint64_t> probe_after_;  // the next probe is the first entry after this one
  bool probe_refused_ = false;           // the last probe was refused for good
  bool refusing_everything_ = false;     // said so in the log during this outage
  delivery::CallDeadline deadline_;
  delivery::Pacer pacer_;
  std::optional<TimePoint> pace_slot_;  // reserved for the next start
  std::minstd_rand seeds_{std::random_device{}()};

  delivery::AcknowledgementOrder acknowledgements_;
};

}  // namespace uploader
