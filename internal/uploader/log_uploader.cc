/*
 * Turns the settings into reader settings and a carrier, then follows the journal on the thread
 * that calls Start, handing the carrier to the follower. Start and Stop meet at lifecycle_, which
 * guards jr and stop_requested_, so either may come first. The counters take the same lock and
 * answer zero or empty until jr is set. The lag figure joins the carrier's acknowledged time with
 * the newest journal time, which may come from a cached read under tail_lock_.
 */
#include "internal/uploader/log_uploader.h"

#include <algorithm>

#include "internal/clients/clients.h"
#include "internal/common/clock.h"
#include "internal/common/log.h"
#include "internal/delivery/state_file.h"
#include "internal/libsystemd/loader.h"
#include "internal/uploader/chunk_pipeline.h"
#include "internal/uploader/delivery_pipeline.h"
#include "internal/uploader/silent_settings.h"

namespace uploader {

journal::ReaderSettings ReaderSettingsFor(const config::LogUploader& settings) {
  journal::ReaderSettings reader;
  const config::Journal& j = settings.Journal;
  reader.Since = j.Since;
  reader.NumFromTail = j.NumFromTail;
  reader.Cursor = j.Cursor;
  reader.Path = j.Path;
  if (j.Matches) {
    for (const auto& [name, value] : *j.Matches) reader.Matches.push_back({name, value});
  }
  reader.Namespace = j.Namespace.value_or("");
  std::map<std::string, std::vector<std::string>> exclude = j.Exclude.value_or(decltype(exclude){});
  if (reader.Namespace == "*") exclude["_NAMESPACE"].push_back(kOwnNamespace);
  std::vector<std::string> include, drop;
  if (settings.Fields) {
    include = settings.Fields->Include.value_or(include);
    drop = settings.Fields->Exclude.value_or(drop);
  }
  reader.Filter = journal::EntryFilter(exclude, std::move(include), std::move(drop));
  return reader;
}

// Members are initialised in the order they are declared, so cfg must stay ahead of jrc, which is
// built from it; settings has been moved from by then.
LogUploader::LogUploader(config::LogUploader settings) : cfg(std::move(settings)), jrc(ReaderSettingsFor(cfg)) {}

// A message of the longest topic the settings allow and a whole piece
// stays within the client's message size limit.
static_assert(config::kMaxUploadTopicBytes + journal::kPieceBytes + 64 <= pubsub::kMaxMessageBytes);
static_assert(config::kMaxMessageBytes == pubsub::kMaxMessageBytes);

common::Result<std::shared_ptr<LogUploader>> LogUploader::NewLogUploader(config::LogUploader settings,
                                                                         PublishFunctions publish) {
  // The default looks up clients::LinkClient at each publish, so the client must be set by the
  // first message, not by construction.
  if (!publish.blocking) {
    publish.blocking = [](const pubsub::CallContext& context, const kelm_link::Message& message) {
      return clients::LinkClient->Publish(context, message);
    };
  }
  if (!publish.async) {
    publish.async = [](const pubsub::CallContext& context, const kelm_link::Message& message, PublishDone done) {
      clients::LinkClient->PublishAsync(context, message, std::move(done));
    };
  }
  if (settings.Journal.Namespace && !settings.Journal.Namespace->empty() &&
      !libsystemd::Systemd().Function(libsystemd::sd_journal_open_namespace_fn)) {
    return common::Fail(
        "uploader.log.journal.namespace: the loaded libsystemd has no sd_journal_open_namespace (systemd 245 or "
        "later is needed to read journal namespaces)");
  }
  std::shared_ptr<LogUploader> worker(new LogUploader(std::move(settings)));
  const config::LogUploader& cfg = worker->cfg;
  if (cfg.Delivery) {
    auto state = delivery::StateFile::Open(cfg.Delivery->StateFile);
    if (!state) return std::unexpected(state.error());
    if ((*state)->Saved()) worker->jrc.ResumeAfter = *(*state)->Saved();
    worker->jrc.RetryBadMessage = true;
    worker->jrc.Gather = cfg.Delivery->GatherTime();
    // A raw pointer, because a shared_ptr held by the carrier's callback would make the worker own
    // itself. The callback takes lifecycle_, which Start holds during carrier_->Start(), so it
    // must not be called from inside that call.
    LogUploader* self = worker.get();
    worker->carrier_ =
        std::make_unique<DeliveryPipeline>(cfg, std::move(publish.async), worker->stats_, std::move(*state),
                                           [self] { return self->SecondsBehindJournal(); });
  } else {
    worker->carrier_ = std::make_unique<ChunkPipeline>(cfg, std::move(publish.blocking), worker->stats_);
  }
  for (const std::string& line : SilentSettings(cfg, !worker->jrc.ResumeAfter.empty())) common::Log(line);
  return worker;
}

common::Status LogUploader::Start() {
  // Opened before taking the lock, so Stop and the counters need not wait for the open.
  auto follower = journal::OpenFollower(jrc);
  std::unique_lock<std::mutex> hold(lifecycle_);
  if (stop_requested_) {
    // Stop came first: close what was opened and end quietly. A failure to
    // close is of no consequence to a process that is ending.
    if (follower) (void)(*follower)->CloseJournal();
    return {};
  }
  if (!follower) return common::Fail(common::Error::Wrap("failed to create journal reader", follower.error()));
  jr = std::move(*follower);
  // Still under the lock: a Stop that came earlier has already ended this call above, and a later
  // one finds both jr and the started carrier.
  carrier_->Start();
  following_since_unix_ns_.store(common::UnixNanoseconds(std::chrono::system_clock::now()), std::memory_order_relaxed);
  // Following lasts until the stop, and Stop needs this lock to bring that about.
  hold.unlock();

  if (on_following_) on_following_();
  common::Error ended = jr->FollowUntil(jrTimeout, *carrier_);
  hold.lock();
  if (stop_requested_) return {};  // the normal end of following
  return common::Fail(std::move(ended));
}

uint64_t LogUploader::EntriesRead() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return jr ? jr->EntriesRead() : 0;
}

uint64_t LogUploader::EntriesExcluded() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return jr ? jr->EntriesExcluded() : 0;
}

std::map<std::string, uint64_t> LogUploader::EntriesLost() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return jr ? jr->EntriesLost() : std::map<std::string, uint64_t>{};
}

std::map<std::string, uint64_t> LogUploader::EntriesUnreadable() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return jr ? jr->EntriesUnreadable() : std::map<std::string, uint64_t>{};
}

std::optional<uint64_t> LogUploader::JournalNewestRealtimeUsec() {
  {
    std::lock_guard<std::mutex> hold(lifecycle_);
    if (jr && jr->AtEnd() && jr->NewestRealtimeUsec() != 0) return jr->NewestRealtimeUsec();
  }
  std::lock_guard<std::mutex> hold(tail_lock_);
  // A lock of its own keeps a slow tail read from blocking users of lifecycle_. A failed read
  // leaves tail_due_ alone, so the next call that gets here tries again.
  auto now = std::chrono::steady_clock::now();
  if (!tail_read_ || now >= tail_due_) {
    auto tail = journal::NewestEntryRealtimeUsec(jrc);
    if (!tail) return std::nullopt;
    auto took = std::chrono::steady_clock::now() - now;
    tail_usec_ = *tail;
    tail_read_ = true;
    // The wait is 500 times the read's cost, within 2 s and 60 s: 1 ms gives 0.5 s, raised to 2 s;
    // 40 ms gives 20 s; 200 ms gives 100 s, cut to 60 s.
    tail_due_ =
        now + std::clamp<std::chrono::steady_clock::duration>(took * kTailCostShare, kTailRefresh, kTailRefreshAtMost);
  }
  return tail_usec_;
}

std::optional<double> LogUploader::SecondsBehindJournal() {
  uint64_t acknowledged = carrier_->AcknowledgedRealtimeUsec();
  uint64_t first = 0;
  {
    std::lock_guard<std::mutex> hold(lifecycle_);
    if (jr) first = jr->OldestRealtimeUsec();
  }
  if (acknowledged == 0) {
    if (first == 0) return std::nullopt;
    // One microsecond earlier, so a single unacknowledged entry shows as a small lag instead of 0.
    acknowledged = first - 1;
  }
  std::optional<uint64_t> newest = JournalNewestRealtimeUsec();
  if (!newest) return std::nullopt;
  // A cached tail can be older than the acknowledged entry; the comparison keeps the unsigned
  // subtraction from wrapping.
  return *newest > acknowledged ? double(*newest - acknowledged) / 1e6 : 0.0;
}

uint64_t LogUploader::FollowRounds() {
  std::lock_guard<std::mutex> hold(lifecycle_);
  return (jr ? jr->Rounds() : 0) + carrier_->WaitRounds();
}

common::Status LogUploader::Stop() {
  journal::JournalFollower* follower;
  {
    std::lock_guard<std::mutex> hold(lifecycle_);
    stop_requested_ = true;
    // The pointer stays good after the lock is released, since jr is never reset once set. If it
    // is null, Start has yet to store a follower and will close its own on seeing stop_requested_.
    follower = jr.get();
  }
  carrier_->Stop();
  jrTimeout.Notify();
  return follower == nullptr ? common::Status{} : follower->CloseJournal();
}

}  // namespace uploader
