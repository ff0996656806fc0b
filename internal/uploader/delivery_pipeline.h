// The delivery mode's carrier: nothing dropped, failed publishes retried,
// and a resume point saved once the broker has acknowledged.
//
// The follow loop formats each entry through Formatter(), which notes the
// entry's cursor, timestamp and size, and writes its text here in pieces
// of at most journal::kPieceBytes (Write). Each entry goes whole to one of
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
// thread, ends them, waits for them and saves the final resume point
// before it returns. Memory is bounded by in_flight x (kQueuedPieces + 1)
// pieces whatever the broker does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/chan.h"
#include "internal/common/notification.h"
#include "internal/config/settings.h"
#include "internal/delivery/acknowledgement_order.h"
#include "internal/delivery/pacer.h"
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
  // Publishers outstanding at once when in_flight is 0.
  static constexpr int kDefaultInFlight = 8;
  // Pieces waiting for each publisher.
  static constexpr size_t kQueuedPieces = 4;
  // A publish without an answer for this long (when publish_timeout is not
  // above 0) counts as failed.
  static constexpr std::chrono::seconds kDefaultPublishTimeout{30};
  // seconds_behind gives the summary line its lag; it runs on the
  // housekeeping thread. clock paces the publishes.
  DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                   PublishFunction publish, UploadStats& stats, LagFunction seconds_behind,
                   DeliveryCadence cadence = {}, const common::Clock& clock = common::SteadyClock());
  ~DeliveryPipeline() override;
  DeliveryPipeline(const DeliveryPipeline&) = delete;
  DeliveryPipeline& operator=(const DeliveryPipeline&) = delete;

  // EncodeEntry, noting each entry.
  journal::EntryFormatter Formatter() override;
  // One piece of the current entry's text; waits for room. Fails with
  // "delivery stopped" once Stop was called.
  common::Status Write(std::string_view piece) override;
  void Start() override;
  // Ends the publishers (a publish in flight is abandoned and sent again
  // next time), waits for them, and saves the final resume point.
  void Stop() override;
  size_t Queued() override;
  uint64_t WaitRounds() const override { return wait_rounds_.load(std::memory_order_relaxed); }
  bool KeepsResumePoint() const override { return true; }

 private:
  struct Piece {
    uint64_t sequence = 0;
    std::string bytes;
    bool last = false;          // the entry's final piece
    delivery::EntryMark entry;  // on its final piece
  };
  struct EntryNote {
    delivery::EntryMark entry;
    size_t bytes_left = 0;
  };

  void Publisher(size_t index);
  bool PublishUntilAcknowledged(Piece& piece);
  // The counts a summary line reports as differences.
  struct SummaryCounts {
    uint64_t messages = 0, bytes = 0, retries = 0;
  };
  SummaryCounts CountsNow() const;
  void Housekeeping(SummaryCounts since);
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
  const LagFunction seconds_behind_;
  common::Notification stop_;

  // Follow loop's thread only.
  std::deque<EntryNote> notes_;
  uint64_t next_sequence_ = 0;             // of the entry the next piece belongs to
  std::optional<size_t> entry_publisher_;  // taking the current entry's pieces, once it has its first

  std::vector<std::unique_ptr<common::Chan<Piece>>> queues_;
  // A tick a second from the housekeeping thread, taken only by a Write
  // that is waiting for room.
  common::Chan<int> waiting_tick_{0};
  std::atomic<uint64_t> wait_rounds_{0};
  std::vector<std::thread> threads_;

  const common::Clock& clock_;
  delivery::Pacer pacer_;
  delivery::AcknowledgementOrder acknowledgements_;
};

}  // namespace uploader
