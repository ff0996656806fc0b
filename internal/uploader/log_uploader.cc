#include "internal/uploader/log_uploader.h"

#include <pthread.h>

#include <thread>
#include <vector>

#include "internal/clients/clients.h"
#include "internal/delivery/resume_point.h"
#include "internal/common/log.h"
#include "internal/common/trace.h"
#include "internal/journal/entry.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
namespace {

constexpr size_t kChunkBytes = 65536;
constexpr auto kPumpPause = std::chrono::milliseconds(100);

}  // namespace

LogUploader::LogUploader(config::LogUploader settings, PublishFunction publish)
    : cfg(std::move(settings)), publish_(std::move(publish)), jrBus(static_cast<size_t>(cfg.Window.MaxBatch)) {}

common::Result<std::shared_ptr<LogUploader>> LogUploader::NewLogUploader(config::LogUploader settings,
                                                                         PublishFunction publish,
                                                                         std::chrono::nanoseconds publish_timeout) {
  if (settings.Window.MaxBatch < 0) {
    return common::Fail("uploader.log.window.max_batch is " + std::to_string(settings.Window.MaxBatch) +
                        ": the chunk queue needs a capacity of zero or more");
  }
  if (!publish) {
    publish = [](const pubsub::CallContext& context, const kelm_link::Message& message) {
      return clients::LinkClient->Publish(context, message);
    };
  }
  std::shared_ptr<LogUploader> worker(new LogUploader(std::move(settings), std::move(publish)));
  if (auto built = worker->init(); !built) return std::unexpected(built.error());
  if (worker->cfg.Delivery) {
    auto saved = delivery::ReadResumePoint(worker->cfg.Delivery->StateFile);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) worker->jrc.ResumeAfter = **saved;
    worker->delivery_ = std::make_unique<ReliableDelivery>(worker->cfg, publish_timeout, worker->publish_, worker->stats_);
    worker->jrc.EntryFormatter = worker->delivery_->Formatter();
  }
  return worker;
}

common::Status LogUploader::init() {
  const config::Journal& j = cfg.Journal;
  jrc.Since = j.Since;
  jrc.NumFromTail = j.NumFromTail;
  jrc.Cursor = j.Cursor;
  jrc.Path = j.Path;
  if (j.Matches) {
    for (const auto& [name, value] : *j.Matches) jrc.Matches.push_back({name, value});
  }
  jrc.EntryFormatter = journal::EncodeEntry;
  return {};
}

common::Status LogUploader::Start() {
  auto follower = journal::OpenFollower(jrc);
  std::unique_lock<std::mutex> hold(lifecycle_);
  if (stop_requested_) {
    // Stop came first: close what was opened and end quietly.
    if (follower) (void)(*follower)->CloseJournal();
    return {};
  }
  if (!follower) return common::Fail(common::Error::Wrap("failed to create journal reader", follower.error()));
  jr = std::move(*follower);
  common::ByteSink* sink;
  if (delivery_) {
    // The delivery mode: the follow loop writes into the delivery pipeline
    // directly; there is no pipe, pump or bus.
    delivery_->Start([this] { return SecondsBehindJournal(); });
    sink = delivery_.get();
  } else {
    auto pipe = std::make_shared<common::Pipe>();
    reader = pipe;
    writer = pipe;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "chunk-pump");
      PumpChunks();
    }).detach();
    std::thread([this] {
      pthread_setname_np(pthread_self(), "publisher");
      (void)Upload();
    }).detach();
    sink = writer.get();
  }
  hold.unlock();

  if (on_following_) on_following_();
  common::Error ended = jr->FollowUntil(jrTimeout, *sink);
  hold.lock();
  if (stop_requested_) return {};  // the normal end of following
  return common::Fail(std::move(ended));
}

uint64_t LogUploader::EntriesRead() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return jr ? jr->EntriesRead() : 0;
}

std::optional<double> LogUploader::SecondsBehind() {
  uint64_t read;
  {
    std::lock_guard<std::mutex> hold(lifecycle_);
    read = jr ? jr->NewestRealtimeUsec() : 0;
  }
  return SecondsBehindAcknowledged(read);
}

std::optional<double> LogUploader::SecondsBehindJournal() {
  auto newest = journal::NewestEntryRealtimeUsec(jrc);
  if (!newest) return std::nullopt;
  return SecondsBehindAcknowledged(*newest);
}

std::optional<double> LogUploader::SecondsBehindAcknowledged(uint64_t newest_usec) {
  uint64_t acknowledged = stats_.acked_realtime_usec.load(std::memory_order_relaxed);
  if (acknowledged == 0) return std::nullopt;
  return newest_usec > acknowledged ? double(newest_usec - acknowledged) / 1e6 : 0.0;
}

uint64_t LogUploader::FollowRounds() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return (jr ? jr->Rounds() : 0) + (delivery_ ? delivery_->WaitRounds() : 0);
}

void LogUploader::PumpChunks() {
  std::vector<char> buffer(kChunkBytes, 0);
  while (true) {
    auto read = reader->Read(buffer);
    if (!read) {
      common::Log("failed to read from journal reader: " + read.error().message());
      continue;
    }
    Chunk chunk(buffer.data(), *read);
    common::Notification::Case stopped(jrStopped);
    common::SendCase offered(jrBus, &chunk);
    size_t bytes = chunk.size();
    int chosen = common::Select({&stopped, &offered}, /*block=*/false);
    if (chosen == 0) break;
    // Not taken (-1): the chunk is dropped.
    (chosen == 1 ? stats_.chunks_handed : stats_.chunks_dropped).fetch_add(1, std::memory_order_relaxed);
    if (common::trace::Recording()) {
      common::trace::Instant("uploader", chosen == 1 ? "chunk handed over" : "chunk dropped",
                             std::to_string(bytes) + " bytes");
    }
    std::this_thread::sleep_for(kPumpPause);
  }
  common::PrintLine("close journal follower pipe");
  reader->CloseRead();
  writer->CloseWrite();
  jrBus.Close();
}

common::Status LogUploader::Upload() {
  while (true) {
    std::optional<Chunk> chunk;
    common::RecvCase next(jrBus, &chunk);
    common::Notification::Case stopped(jrStopped);
    if (common::Select({&next, &stopped}) == 1) return {};
    if (!chunk) return {};  // the bus was closed and emptied
    kelm_link::Message message;
    message.set_topic(cfg.UploadTopic);
    message.set_payload(std::move(*chunk));
    stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
    auto started = std::chrono::steady_clock::now();
    auto published = publish_(pubsub::CallContext{}, message);
    stats_.publish_latency.Observe(std::chrono::steady_clock::now() - started);
    stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    if (!published) {
      stats_.CountFailure(published.error().message());
      common::Log("failed to publish using kelm-link client: " + published.error().message());
    } else {
      stats_.CountSuccess(message.payload());
      common::Log("published message: " + kelm_link::String(message));
    }
  }
}

common::Status LogUploader::Stop() {
  journal::JournalFollower* follower;
  {
    std::lock_guard<std::mutex> hold(lifecycle_);
    stop_requested_ = true;
    follower = jr.get();
  }
  jrStopped.Notify();
  jrTimeout.Notify();
  common::Status closed = follower == nullptr ? common::Status{} : follower->CloseJournal();
  // The delivery mode waits for its publishers and saves the final resume
  // point before the process ends.
  if (delivery_) delivery_->Stop();
  return closed;
}

}  // namespace uploader
