// The delivery mode's pipeline: nothing dropped, failed publishes retried,
// and a resume point saved once the broker has acknowledged.
//
// The follow loop formats each entry through Formatter(), which notes the
// entry's cursor and size, and writes its text here in pieces of at most
// 65536 bytes (Write, a ByteSink). Each entry goes whole to one of
// in_flight publishers, the first to have room in its queue, so one slow
// call does not hold up the others; a publisher publishes the pieces of an
// entry in order, each after the previous one was acknowledged, and
// different publishers publish different entries at the same time. Write
// waits while no queue it may use has room: the journal is the buffer. A
// failed publish (any status, or no answer within the timeout) is logged
// and retried with capped exponential back-off and jitter until it
// succeeds or Stop is called.
//
// The resume point is the cursor of the newest entry that, with every
// entry before it, was acknowledged in full; a housekeeping thread saves it
// at most once a second (and logs a summary line a minute), and Stop saves
// it once more.
//
// Threads: Formatter and Write run on the follow loop's thread; Start
// starts the publishers and the housekeeping thread; Stop, from any other
// thread, ends them and waits for them. Memory is bounded by in_flight x
// (kQueuedPieces + 1) pieces whatever the broker does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/byte_sink.h"
#include "internal/common/chan.h"
#include "internal/common/notification.h"
#include "internal/config/config.h"
#include "internal/journal/follower.h"
#include "internal/uploader/upload_stats.h"
#include "kelm-link/pubsub/client.h"

namespace uploader {

using PublishFunction = std::function<common::Status(const pubsub::CallContext&, const kelm_link::Message&)>;

// How often the delivery mode's housekeeping thread saves the resume point
// and logs the summary line.
struct DeliveryCadence {
  std::chrono::nanoseconds save_every = std::chrono::seconds(1);
  std::chrono::nanoseconds summary_every = std::chrono::seconds(60);
};

class ReliableDelivery final : public common::ByteSink {
 public:
  // Publishers outstanding at once when in_flight is 0.
  static constexpr int kDefaultInFlight = 8;
  // Pieces waiting for each publisher.
  static constexpr size_t kQueuedPieces = 4;
  // A publish without an answer for this long (when publish_timeout is not
  // above 0) counts as failed.
  static constexpr std::chrono::seconds kDefaultPublishTimeout{30};
  // Back-off between attempts: from the first to the cap, doubling, each
  // wait drawn between half and all of it.
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kMaxBackoff{2000};

  ReliableDelivery(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                   PublishFunction publish, UploadStats& stats, DeliveryCadence cadence = {});
  ~ReliableDelivery() override;
  ReliableDelivery(const ReliableDelivery&) = delete;
  ReliableDelivery& operator=(const ReliableDelivery&) = delete;

  // The entry formatter for the follower: EncodeEntry, noting each entry.
  journal::EntryFormatter Formatter();

  // One piece of the current entry's text; waits for room. Fails with
  // "delivery stopped" once Stop was called.
  common::Status Write(std::string_view piece) override;

  // seconds_behind gives the summary line its lag behind the journal's
  // newest entry (see LogUploader::SecondsBehindJournal); it runs on the
  // housekeeping thread.
  void Start(std::function<std::optional<double>()> seconds_behind);
  // Ends the publishers (a publish in flight is abandoned and sent again
  // next time), waits for them, and saves the final resume point.
  void Stop();

  // Pieces waiting for the publishers now.
  size_t Queued();

  // Seconds Write has spent waiting for room so far: a wait for room
  // downstream is the follow loop coming round, for the watchdog.
  uint64_t WaitRounds() const { return wait_rounds_.load(std::memory_order_relaxed); }

 private:
  struct Piece {
    uint64_t sequence = 0;
    std::string bytes;
    bool last = false;       // the entry's final piece
    std::string cursor;      // of the entry, on its final piece
  };
  struct EntryNote {
    std::string cursor;
    size_t bytes_left = 0;
  };

  void Publisher(size_t index);
  bool PublishUntilAcknowledged(Piece& piece);
  void Completed(uint64_t sequence, std::string cursor);
  // The counts a summary line reports as differences.
  struct SummaryCounts {
    uint64_t messages = 0, bytes = 0, retries = 0;
  };
  SummaryCounts CountsNow() const;
  void Housekeeping(std::function<std::optional<double>()> seconds_behind, SummaryCounts since);
  void SaveIfChanged();
  // Waits for the pace; false when Stop came first.
  bool Pace();
  // Sleeps for duration unless Stop comes first; false then.
  bool SleepUnlessStopped(std::chrono::nanoseconds duration);

  const config::Delivery settings_;
  const std::string topic_;
  const std::chrono::nanoseconds timeout_;
  const DeliveryCadence cadence_;
  const PublishFunction publish_;
  UploadStats& stats_;
  common::Notification stop_;

  // Follow loop's thread only.
  std::deque<EntryNote> notes_;
  uint64_t next_sequence_ = 0;   // of the entry the next piece belongs to
  std::optional<size_t> entry_publisher_;  // taking the current entry's pieces, once it has its first

  std::vector<std::unique_ptr<common::Chan<Piece>>> queues_;
  // A tick a second from the housekeeping thread, taken only by a Write
  // that is waiting for room.
  common::Chan<int> waiting_tick_{0};
  std::atomic<uint64_t> wait_rounds_{0};
  std::vector<std::thread> threads_;

  std::mutex pace_lock_;
  std::chrono::steady_clock::time_point next_slot_;  // guarded by pace_lock_

  std::mutex acks_lock_;
  uint64_t next_unacknowledged_ = 0;               // guarded by acks_lock_
  std::map<uint64_t, std::string> acknowledged_;   // ahead of it, by sequence; guarded
  std::string resume_point_;                       // guarded
  bool resume_changed_ = false;                    // guarded
};

}  // namespace uploader
