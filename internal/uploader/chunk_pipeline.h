// The default carrier: an in-process pipe, the chunk pump, the bus and the
// publisher.
//
// The follow loop hands each entry over (Hand), which writes its text into
// the pipe in pieces of at most journal::kPieceBytes, each write waiting
// for the chunk pump to take it; the last piece is marked with the entry's
// timestamp. The chunk pump reads the pipe in pieces of at
// most journal::kPieceBytes, offers each piece as a chunk to the bus (a
// queue of window.max_batch chunks) without waiting, drops it when the bus
// has no room (logged as DropReport says), and reads again no sooner than
// 100 ms later: at most ten chunks a second. The
// publisher (Upload) publishes each chunk as one Message on the upload
// topic and logs the outcome; a failed chunk is lost.
//
// Memory: at most max_batch + 2 chunks (the bus, the pump's and the one
// being published).
//
// Stop fires jrStopped and returns: it does not wait for the chunk pump or
// the publisher, which end at their next look at the signal, or with the
// process (the carrier must live until then). Who closes what: the chunk
// pump closes both ends of the pipe and the bus; Stop fires jrStopped.
#pragma once

#include <mutex>
#include <string>

#include "internal/common/chan.h"
#include "internal/common/notification.h"
#include "internal/common/pipe.h"
#include "internal/config/settings.h"
#include "internal/uploader/carrier.h"
#include "internal/uploader/upload_stats.h"

namespace uploader {

// A copy of the bytes of one pipe read, and the realtime timestamp of the
// entry it completes (0 for a piece that does not end an entry).
struct Chunk {
  std::string bytes;
  uint64_t entry_realtime_usec = 0;
};

class ChunkPipeline final : public Carrier {
 public:
  // window.max_batch is the bus's capacity (never negative: the settings'
  // decoding refuses that).
  ChunkPipeline(const config::LogUploader& settings, PublishFunction publish, UploadStats& stats);

  common::Status Hand(journal::HandedEntry entry) override;
  void Start() override;
  void Stop() override { jrStopped.Notify(); }
  size_t Queued() override { return jrBus.Size(); }
  uint64_t WaitRounds() const override { return 0; }
  bool KeepsResumePoint() const override { return false; }
  // One publisher publishes in order: the newest acknowledged entry.
  uint64_t AcknowledgedRealtimeUsec() override { return stats_.acked_realtime_usec.load(std::memory_order_relaxed); }

  // The publisher's loop: returns once the stop signal fired or the bus
  // was closed and emptied.
  void Upload();

 private:
  void PumpChunks();

  const std::string topic_;
  const PublishFunction publish_;
  UploadStats& stats_;
  const int64_t bus_capacity_;
  std::mutex writing_lock_;
  std::string writing_cursor_;  // guarded by writing_lock_: the entry Hand writes
  common::Pipe pipe_;           // written by the follow loop, read by the chunk pump
  common::Notification jrStopped;
  common::Chan<Chunk> jrBus;
};

}  // namespace uploader
