// The delivery mode's carrier: nothing dropped, failed publishes retried,
// and a resume point saved once the broker has acknowledged.
//
// The follow loop formats each entry through Formatter(), which notes the
// entry's cursor, timestamp and size, and writes its text here in pieces
// of at most journal::kPieceBytes (Write). Entries wait in one queue of
// in_flight x kQueuedEntries entries and in_flight x kQueuedLargestPieces
// pieces' worth of text; one publisher thread keeps up to in_flight
// publishes outstanding at once without waiting for any of them (the RPC
// stack's callback API, through an AsyncPublishFunction), so one slow call
// holds up nothing but its own entry. An entry of several pieces goes out
// alone: Write first waits until every publish in flight is answered, and
// returns only once the entry's last piece is acknowledged, so its pieces
// reach the broker back to back with nothing in between.
//
// The publisher retries a failed entry (from its first piece) with capped
// exponential back-off and jitter; see delivery::EntryAttempts for which
// failures are retried until they succeed, which give the entry up after a
// few tries (it is then skipped, logged and counted), and how an attempt's
// deadline grows after a timeout. Publishes cancelled by the shut-down are
// neither logged nor counted.
//
// An entry the journal's filter excluded reaches only Formatter(), which
// counts it acknowledged at once, in its place.
//
// The resume point is the cursor of the newest entry that, with every
// entry before it, was acknowledged (or skipped); a housekeeping thread
// saves it at most once a second (and logs a summary line a minute), and
// Stop saves it once more. While more than kMaxAheadEntries entries wait,
// acknowledged, behind an older one still unacknowledged, Write waits.
//
// Threads: Formatter and Write run on the follow loop's thread; Start
// starts the publisher and the housekeeping thread; publish outcomes
// arrive on the RPC stack's threads and are only queued there for the
// publisher. Stop, from any other thread, ends both threads once every
// publish in flight has been answered (closing the link client cancels
// them), and saves the final resume point before it returns. Memory,
// whatever the broker does: the queue's text (at most in_flight x
// kQueuedLargestPieces pieces and one more entry), in_flight entries in
// flight, one longer entry, and kMaxAheadEntries cursors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/common/chan.h"
#include "internal/common/notification.h"
#include "internal/config/settings.h"
#include "internal/delivery/acknowledgement_order.h"
#include "internal/delivery/backoff.h"
#include "internal/delivery/entry_attempts.h"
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
  // Publishes outstanding at once when in_flight is 0.
  static constexpr int kDefaultInFlight = 8;
  // Entries waiting, per publish that may be outstanding, and their text in
  // pieces of the largest size. The follow loop is woken when half of
  // either has gone: a deep queue of small entries wakes it seldom (every
  // 64 entries at in_flight 8), while large entries are held to the bytes.
  static constexpr size_t kQueuedEntries = 16;
  static constexpr size_t kQueuedLargestPieces = 4;
  // Entries acknowledged ahead of the oldest unacknowledged one before
  // reading waits.
  static constexpr size_t kMaxAheadEntries = 4096;
  // A publish without an answer for this long (when publish_timeout is not
  // above 0) counts as failed.
  static constexpr std::chrono::seconds kDefaultPublishTimeout{30};

  // state holds the resume point; seconds_behind gives the summary line
  // its lag and runs on the housekeeping thread; clock paces the publishes.
  DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                   AsyncPublishFunction publish, UploadStats& stats, std::unique_ptr<delivery::StateFile> state,
                   LagFunction seconds_behind, DeliveryCadence cadence = {},
                   const common::Clock& clock = common::SteadyClock());
  // The same with a publish function that blocks: each call is made on a
  // thread of its own (OnThreadPerCall).
  DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                   PublishFunction publish, UploadStats& stats, std::unique_ptr<delivery::StateFile> state,
                   LagFunction seconds_behind, DeliveryCadence cadence = {},
                   const common::Clock& clock = common::SteadyClock());
  ~DeliveryPipeline() override;
  DeliveryPipeline(const DeliveryPipeline&) = delete;
  DeliveryPipeline& operator=(const DeliveryPipeline&) = delete;

  // EncodeEntry, noting each entry.
  journal::EntryFormatter Formatter() override;
  // One piece of the current entry's text; waits for room. Fails with
  // "delivery stopped" once Stop was called.
  common::Status Write(std::string_view piece) override;
  // A whole entry's text: kept as it is when it is one piece, else written
  // piece by piece.
  common::Status Take(std::string text, size_t max_piece) override;
  // A thread that cannot be had is logged and asked for again each second
  // until it can, or until Stop.
  void Start() override;
  // Ends the publisher once the publishes in flight are answered (an entry
  // not acknowledged by then is sent again next time) and saves the final
  // resume point.
  void Stop() override;
  size_t Queued() override;
  uint64_t WaitRounds() const override { return wait_rounds_.load(std::memory_order_relaxed); }
  bool KeepsResumePoint() const override { return true; }

  // The resume point's entry.
  uint64_t AcknowledgedRealtimeUsec() override { return acknowledgements_.ResumeRealtimeUsec(); }

 private:
  struct Entry {
    uint64_t sequence = 0;
    std::vector<std::string> pieces;
    delivery::EntryMark mark;
  };
  struct EntryNote {
    delivery::EntryMark mark;
    size_t bytes_left = 0;
  };
  // An entry the publisher has taken: its attempts so far and the message
  // of the piece in flight (which must outlive the call).
  struct Flight {
    Flight(Entry e, std::chrono::nanoseconds timeout, uint32_t seed)
        : entry(std::move(e)), attempts(timeout), backoff(seed) {}
    Entry entry;
    delivery::EntryAttempts attempts;
    delivery::Backoff backoff;
    size_t piece = 0;          // the piece in flight or next to go
    size_t loaded = SIZE_MAX;  // the piece message carries
    kelm_link::Message message;
    std::chrono::steady_clock::time_point sent;
    bool retry = false;      // failed: sent again from its first piece
    bool cancelled = false;  // its last call ended Cancelled; judged a moment later
    bool done = false;       // acknowledged or skipped: the publisher lets it go
  };
  // A publish's outcome, queued by the RPC stack's thread.
  struct Outcome {
    Flight* flight;
    common::Status status;
  };

  // Adds a piece to the current entry; hands the entry on once its text is
  // complete.
  common::Status Append(std::string piece);
  // Hands entry to the publisher's queue, waiting as the class comment says.
  common::Status Dispatch(Entry entry);
  // Waits until done() holds or Stop; false then. Each second of waiting
  // counts as a round of the follow loop. Takes lock_.
  bool WaitFor(const std::function<bool()>& done);
  // The same with lock_ held through hold.
  bool WaitLocked(std::unique_lock<std::mutex>& hold, const std::function<bool()>& done);

  // The publisher thread: starts publishes, takes their outcomes, retries.
  void Publisher();
  // A publish's outcome, on the thread that ended the call.
  void Completed(Flight* flight, common::Status status);
  // lock_ held: makes the oldest queued entry a flight; wake_writer tells
  // whether Write, which may wait for room, should now be woken (the
  // caller does so once the lock is let go and its call started).
  Flight* TakeQueuedLocked(bool& wake_writer);
  // Deletes a flight that is done.
  void ReleaseIfDone(Flight* flight);
  // With lock_ released: starts the flight's current piece, or skips the
  // entry when it can never be sent (then done); false when no call
  // started.
  bool Send(Flight& flight);
  // Counts an answered call of the flight (latency, calls in flight).
  void NoteAnswer(const Flight& flight);
  // With lock_ released: what an outcome means for its flight.
  void Judge(Flight* flight, common::Status status);
  // A failed attempt: logged, counted, then retried after a back-off or
  // given up.
  void Failed(Flight* flight, const common::Error& error);
  // The flight's entry has left the publisher (acknowledged or skipped).
  void Finished(Flight* flight);
  // lock_ held: an entry has left, with waiting_ahead entries acknowledged
  // ahead of the resume point; wakes Write when it may be waiting for that.
  void LeftLocked(size_t waiting_ahead);

  // The counts a summary line reports as differences.
  struct SummaryCounts {
    uint64_t messages = 0, bytes = 0, retries = 0;
  };
  SummaryCounts CountsNow() const;
  void Housekeeping(SummaryCounts since);
  void SaveIfChanged();
  // Sleeps for duration unless Stop comes first; false then.
  bool SleepUnlessStopped(std::chrono::nanoseconds duration);
  // Starts a thread running body, asking again each second while the
  // system refuses; false when Stop came first.
  bool StartThread(const char* what, std::function<void()> body);

  const config::Delivery settings_;
  const std::string topic_;
  const std::chrono::nanoseconds timeout_;
  const DeliveryCadence cadence_;
  const AsyncPublishFunction publish_;
  const size_t window_;  // publishes outstanding at once
  UploadStats& stats_;
  const std::unique_ptr<delivery::StateFile> state_;
  const LagFunction seconds_behind_;
  common::Notification stop_;
  // Wakes sleepers (back-off, pace, housekeeping) when stop_ fires.
  std::mutex stop_lock_;
  std::condition_variable stopped_;

  // Follow loop's thread only.
  std::deque<EntryNote> notes_;
  Entry current_;               // the entry whose pieces are arriving
  uint64_t next_sequence_ = 0;  // of the next entry

  std::atomic<uint64_t> wait_rounds_{0};
  std::mutex threads_lock_;
  std::vector<std::thread> threads_;  // guarded by threads_lock_

  // The publisher's work. Write waits on progress_, the publisher on
  // work_.
  std::mutex lock_;
  std::condition_variable progress_;
  std::condition_variable work_;
  std::deque<Entry> queued_;  // guarded by lock_
  size_t queued_bytes_ = 0;   // text of the entries in queued_; guarded by lock_
  size_t QueueRoom() const { return window_ * kQueuedEntries; }
  // What an entry adds to queued_bytes_: the text of a one-piece entry (an
  // entry of several pieces waits for an empty pipeline, not for room).
  static size_t QueuedBytes(const Entry& entry) { return entry.pieces.size() == 1 ? entry.pieces.front().size() : 0; }
  size_t QueueByteRoom() const { return window_ * kQueuedLargestPieces * journal::kPieceBytes; }
  std::deque<Outcome> outcomes_;  // guarded by lock_
  // Flights to send (again) from a moment on: the next piece of a long
  // entry at once, a retry after its back-off, a cancelled call's judgement.
  std::multimap<std::chrono::steady_clock::time_point, Flight*> due_;  // guarded by lock_
  size_t outstanding_ = 0;                          // entries queued or taken and not finished; guarded by lock_
  size_t calls_ = 0;                                // publishes in flight; guarded by lock_
  std::unordered_set<Flight*> flights_;             // taken from the queue and not yet released; guarded by lock_
  std::minstd_rand seeds_{std::random_device{}()};  // back-off jitter seeds; guarded by lock_

  const common::Clock& clock_;
  delivery::Pacer pacer_;
  delivery::AcknowledgementOrder acknowledgements_;
};

}  // namespace uploader
