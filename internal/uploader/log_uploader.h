// The log uploader: carries the systemd journal to the kelm-link broker.
//
// Three threads form a pipeline. The follow loop (on the thread that calls
// Start) writes the JSON text of each journal entry into an in-process
// pipe. The chunk pump reads the pipe in pieces of at most 65536 bytes,
// offers each piece as a chunk to the bus (a queue of window.max_batch
// chunks) without waiting, drops it when the bus has no room, and pauses
// 100 ms. The publisher publishes each chunk as one Message on the upload
// topic through the shared link client and logs the outcome.
//
// Calling order: NewLogUploader; Start once, on a thread of its own; Stop
// once, from another thread, at any time after that (also before Start has
// opened the journal). Stop fires the stop signals and closes the journal;
// it does not wait for the threads, which end at their next look at their
// signal (or with the process). Who closes what: Stop fires jrStopped and
// jrTimeout and closes the journal; the chunk pump closes both ends of the pipe
// and the bus. The worker must live until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/common/chan.h"
#include "internal/common/error.h"
#include "internal/common/notification.h"
#include "internal/common/pipe.h"
#include "internal/config/config.h"
#include "internal/journal/follower.h"
#include "internal/uploader/reliable_delivery.h"
#include "internal/uploader/upload_stats.h"
#include "kelm-link/pubsub/client.h"

namespace uploader {

// A copy of the bytes of one pipe read: 1 to 65536 bytes.
using Chunk = std::string;


class LogUploader {
 public:
  // Builds the worker from the uploader.log settings. Messages go through
  // publish, by default Publish of the shared client in clients::LinkClient.
  // Fails for a negative window.max_batch, which cannot be a queue capacity.
  // With a delivery section, the worker runs the delivery mode (see
  // reliable_delivery.h) instead of the pipe, pump and bus: its saved
  // resume point is read here, and a state file that cannot be read or
  // parsed fails. publish_timeout bounds each attempt there.
  static common::Result<std::shared_ptr<LogUploader>> NewLogUploader(config::LogUploader settings,
                                                                     PublishFunction publish = nullptr,
                                                                     std::chrono::nanoseconds publish_timeout = {});

  // Opens the journal, starts the chunk pump and the publisher, and follows
  // the journal on the calling thread until following ends. Success when it
  // ended because Stop was called; otherwise its failure (an unopenable
  // journal comes wrapped with "failed to create journal reader").
  common::Status Start();

  // Calls hook once, on the thread that runs Start, when the journal is
  // open and the chunk pump and the publisher run, just before following
  // begins. Set it before Start.
  void OnFollowing(std::function<void()> hook) { on_following_ = std::move(hook); }

  // What the pipeline has done so far.
  UploadStats& Stats() { return stats_; }
  // Entries the follow loop has read; 0 before following begins.
  uint64_t EntriesRead();
  // Realtime of the newest entry read minus that of the newest entry whose
  // pieces were all acknowledged; nullopt before the first acknowledgement.
  // Any thread may call it.
  std::optional<double> SecondsBehind();
  // The same lag measured against the journal's newest entry (the reader's
  // matches apply) rather than the newest entry read, which it opens the
  // journal a second time to find: for the delivery mode's summary line.
  // nullopt also when the journal cannot be read. Any thread may call it.
  std::optional<double> SecondsBehindJournal();
  // Whether the delivery mode runs.
  bool DeliveryMode() const { return delivery_ != nullptr; }
  // Chunks waiting on the bus now.
  size_t BusOccupancy() { return delivery_ ? delivery_->Queued() : jrBus.Size(); }

  // How often the follow loop has come round so far (0 before it starts);
  // see JournalFollower::Rounds. In the delivery mode each second spent
  // waiting for room downstream counts too. Any thread may call it.
  uint64_t FollowRounds();

  // The publisher's loop: returns success once the stop signal fired or the
  // bus was closed and emptied.
  common::Status Upload();

  // Fires the stop signals and closes the journal; returns the close's
  // result.
  common::Status Stop();

 private:
  LogUploader(config::LogUploader settings, PublishFunction publish);
  common::Status init();
  // Realtime newest_usec minus that of the newest entry acknowledged in
  // full; nullopt before the first acknowledgement.
  std::optional<double> SecondsBehindAcknowledged(uint64_t newest_usec);
  void PumpChunks();

  const config::LogUploader cfg;
  const PublishFunction publish_;
  journal::ReaderSettings jrc;
  std::unique_ptr<journal::JournalFollower> jr;  // set once by Start, under lifecycle_
  common::Notification jrTimeout;  // the follow loop's stop signal
  std::shared_ptr<common::Pipe> reader;  // read end: read only by the chunk pump
  std::shared_ptr<common::Pipe> writer;  // write end: written only by the follow loop
  common::Notification jrStopped;  // the chunk pump's and the publisher's
  common::Chan<Chunk> jrBus;

  // Orders Stop against Start storing jr, so a Stop that comes first is
  // seen and the journal is closed exactly once.
  std::mutex lifecycle_;
  bool stop_requested_ = false;
  std::function<void()> on_following_;  // set before Start
  UploadStats stats_;
  std::unique_ptr<ReliableDelivery> delivery_;  // the delivery mode, when configured
};

}  // namespace uploader
