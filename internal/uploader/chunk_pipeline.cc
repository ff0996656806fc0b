#include "internal/uploader/chunk_pipeline.h"

#include <pthread.h>

#include <thread>
#include <vector>

#include "internal/common/log.h"
#include "internal/common/trace.h"
#include "internal/journal/entry.h"
#include "internal/uploader/drop_report.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
namespace {

constexpr auto kPumpPause = std::chrono::milliseconds(100);

}  // namespace

ChunkPipeline::ChunkPipeline(const config::LogUploader& settings, PublishFunction publish, UploadStats& stats)
    : topic_(settings.UploadTopic),
      publish_(std::move(publish)),
      stats_(stats),
      bus_capacity_(settings.Window.MaxBatch),
      jrBus(static_cast<size_t>(settings.Window.MaxBatch)) {}

common::Status ChunkPipeline::Hand(journal::HandedEntry entry) {
  if (entry.excluded) {
    // Nothing of it is sent; every entry before it has gone through the
    // pipe (each write waits for the pump), so the journal is read up to
    // here as far as the lag is concerned.
    stats_.acked_realtime_usec.store(entry.realtime_usec, std::memory_order_relaxed);
    return {};
  }
  {
    // Each write below waits for the chunk pump, so every chunk it drops
    // until the next entry is a piece of this one.
    std::lock_guard<std::mutex> hold(writing_lock_);
    writing_cursor_.assign(entry.cursor);
  }
  std::vector<std::string_view> pieces = journal::Pieces(entry.text);
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool last = i + 1 == pieces.size();
    if (auto written = pipe_.Write(pieces[i], last ? entry.realtime_usec : 0); !written) return written;
  }
  return {};
}

void ChunkPipeline::Start() {
  std::thread([this] {
    pthread_setname_np(pthread_self(), "chunk-pump");
    PumpChunks();
  }).detach();
  std::thread([this] {
    pthread_setname_np(pthread_self(), "publisher");
    Upload();
  }).detach();
}

void ChunkPipeline::PumpChunks() {
  std::vector<char> buffer(journal::kPieceBytes, 0);
  // Reads are kPumpPause apart at least: a read that finds a write waiting
  // sooner takes it then (so a lone entry costs no wake-up for the pause).
  std::chrono::steady_clock::time_point next_read{};
  DropReport drops(bus_capacity_);
  while (true) {
    uint64_t completes = 0;  // the timestamp of the entry this read ends
    auto read = pipe_.Read(buffer, &completes, next_read);
    next_read = std::chrono::steady_clock::now() + kPumpPause;
    if (!read) {
      common::Log("failed to read from journal reader: " + read.error().message());
      continue;
    }
    Chunk chunk{std::string(buffer.data(), *read), completes};
    common::Notification::Case stopped(jrStopped);
    common::SendCase offered(jrBus, &chunk);
    size_t bytes = *read;
    int chosen = common::Select({&stopped, &offered}, /*block=*/false);
    if (chosen == 0) break;
    // Not taken (-1): the chunk is dropped.
    (chosen == 1 ? stats_.chunks_handed : stats_.chunks_dropped).fetch_add(1, std::memory_order_relaxed);
    if (chosen == -1) {
      std::string cursor;
      {
        std::lock_guard<std::mutex> hold(writing_lock_);
        cursor = writing_cursor_;
      }
      if (auto line = drops.Dropped(cursor, std::chrono::steady_clock::now())) common::Log(*line);
    }
    if (common::trace::Recording()) {
      common::trace::Instant("uploader", chosen == 1 ? "chunk handed over" : "chunk dropped",
                             std::to_string(bytes) + " bytes");
    }
  }
  common::PrintLine("close journal follower pipe");
  pipe_.CloseRead();
  pipe_.CloseWrite();
  jrBus.Close();
}

void ChunkPipeline::Upload() {
  while (true) {
    std::optional<Chunk> chunk;
    common::RecvCase next(jrBus, &chunk);
    common::Notification::Case stopped(jrStopped);
    if (common::Select({&next, &stopped}) == 1) return;
    if (!chunk) return;  // the bus was closed and emptied
    kelm_link::Message message;
    message.set_topic(topic_);
    message.set_payload(std::move(chunk->bytes));
    stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
    auto started = std::chrono::steady_clock::now();
    auto published = publish_(pubsub::CallContext{}, message);
    stats_.publish_latency.Observe(std::chrono::steady_clock::now() - started);
    stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    if (!published) {
      stats_.CountFailure(published.error());
      common::Log("failed to publish using kelm-link client: " + published.error().message());
    } else {
      stats_.CountSuccess(message.payload().size(), chunk->entry_realtime_usec != 0 ? 1 : 0,
                          chunk->entry_realtime_usec);
      common::Log("published message: " + kelm_link::String(message));
    }
  }
}

}  // namespace uploader
