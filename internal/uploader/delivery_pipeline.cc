#include "internal/uploader/delivery_pipeline.h"

#include <pthread.h>

#include <cstdio>
#include <random>

#include "internal/common/log.h"
#include "internal/delivery/backoff.h"
#include "internal/delivery/resume_point.h"
#include "internal/journal/entry.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
namespace {

constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

DeliveryPipeline::DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                                   PublishFunction publish, UploadStats& stats, LagFunction seconds_behind,
                                   DeliveryCadence cadence, const common::Clock& clock)
    : settings_(*settings.Delivery),
      topic_(settings.UploadTopic),
      timeout_(publish_timeout.count() > 0 ? publish_timeout : std::chrono::nanoseconds(kDefaultPublishTimeout)),
      cadence_(cadence),
      publish_(std::move(publish)),
      stats_(stats),
      seconds_behind_(std::move(seconds_behind)),
      clock_(clock),
      pacer_(settings_.Rate, clock) {
  size_t publishers = settings_.InFlight > 0 ? size_t(settings_.InFlight) : size_t(kDefaultInFlight);
  for (size_t i = 0; i < publishers; ++i) queues_.push_back(std::make_unique<common::Chan<Piece>>(kQueuedPieces));
}

DeliveryPipeline::~DeliveryPipeline() { Stop(); }

journal::EntryFormatter DeliveryPipeline::Formatter() {
  return [this](const journal::EntryRecord& record) -> common::Result<std::string> {
    auto text = journal::EncodeEntry(record);
    if (text) notes_.push_back(EntryNote{{record.Cursor, record.RealtimeTimestamp}, text->size()});
    return text;
  };
}

common::Status DeliveryPipeline::Write(std::string_view bytes) {
  if (notes_.empty()) return common::Fail("delivery: a piece of text without its entry");
  EntryNote& entry = notes_.front();
  Piece piece;
  piece.sequence = next_sequence_;
  piece.bytes.assign(bytes);
  entry.bytes_left -= std::min(entry.bytes_left, bytes.size());
  if (entry.bytes_left == 0) {
    piece.last = true;
    piece.entry = std::move(entry.entry);
    notes_.pop_front();
    ++next_sequence_;
  }
  // An entry's first piece goes to whichever publisher has room first; its
  // later pieces follow it there.
  std::vector<size_t> candidates;
  if (entry_publisher_) {
    candidates.push_back(*entry_publisher_);
  } else {
    for (size_t i = 0; i < queues_.size(); ++i) candidates.push_back(i);
  }
  while (true) {
    std::deque<common::SendCase<Piece>> offers;
    std::vector<common::SelectCase*> cases;
    for (size_t i : candidates) cases.push_back(&offers.emplace_back(*queues_[i], &piece));
    std::optional<int> tick;
    common::Notification::Case stopped(stop_);
    common::RecvCase ticked(waiting_tick_, &tick);
    cases.push_back(&stopped);
    cases.push_back(&ticked);
    size_t chosen = size_t(common::Select(cases));
    if (chosen < candidates.size()) {
      entry_publisher_ = piece.last ? std::nullopt : std::optional<size_t>(candidates[chosen]);
      return {};
    }
    if (chosen == candidates.size()) return common::Fail("delivery stopped");
    wait_rounds_.fetch_add(1, std::memory_order_relaxed);
  }
}

void DeliveryPipeline::Start() {
  // The first summary counts from here, before any publisher runs.
  SummaryCounts start = CountsNow();
  for (size_t i = 0; i < queues_.size(); ++i) threads_.emplace_back([this, i] { Publisher(i); });
  threads_.emplace_back([this, start] { Housekeeping(start); });
}

void DeliveryPipeline::Stop() {
  stop_.Notify();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  SaveIfChanged();
}

size_t DeliveryPipeline::Queued() {
  size_t queued = 0;
  for (auto& queue : queues_) queued += queue->Size();
  return queued;
}

void DeliveryPipeline::Publisher(size_t index) {
  pthread_setname_np(pthread_self(), "publisher");
  common::Chan<Piece>& queue = *queues_[index];
  while (true) {
    std::optional<Piece> piece;
    common::RecvCase next(queue, &piece);
    common::Notification::Case stopped(stop_);
    if (common::Select({&next, &stopped}) == 1 || !piece) return;
    if (!PublishUntilAcknowledged(*piece)) return;
    if (piece->last) acknowledgements_.Acknowledge(piece->sequence, std::move(piece->entry));
  }
}

bool DeliveryPipeline::PublishUntilAcknowledged(Piece& piece) {
  kelm_link::Message message;
  message.set_topic(topic_);
  message.set_payload(std::move(piece.bytes));
  thread_local std::minstd_rand seeds{std::random_device{}()};
  delivery::Backoff backoff{uint32_t(seeds())};
  while (true) {
    if (!Pace()) return false;
    pubsub::CallContext context;
    context.deadline = std::chrono::system_clock::now() + timeout_;
    stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
    auto started = std::chrono::steady_clock::now();
    auto published = publish_(context, message);
    stats_.publish_latency.Observe(std::chrono::steady_clock::now() - started);
    stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    if (published) {
      stats_.CountSuccess(message.payload().size(), piece.last ? piece.entry.realtime_usec : 0);
      if (settings_.LogPublishes) common::Log("published message: " + kelm_link::String(message));
      return true;
    }
    if (stop_.HasBeenNotified()) return false;  // cancelled at shut-down: sent again next time
    stats_.CountFailure(published.error());
    common::Log("failed to publish using kelm-link client: " + published.error().message());
    if (!SleepUnlessStopped(backoff.Next())) return false;
    stats_.retries.fetch_add(1, std::memory_order_relaxed);
  }
}

void DeliveryPipeline::SaveIfChanged() {
  auto changed = acknowledgements_.TakeChanged();
  if (!changed) return;
  if (auto saved = delivery::WriteResumePoint(settings_.StateFile, changed->cursor); !saved) {
    common::Log("failed to save the resume point: " + saved.error().message());
    acknowledgements_.Unsaved();  // try again at the next round
    return;
  }
  stats_.resume_saved_unix_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

DeliveryPipeline::SummaryCounts DeliveryPipeline::CountsNow() const {
  return {stats_.published.load(), stats_.bytes_published.load(), stats_.retries.load()};
}

void DeliveryPipeline::Housekeeping(SummaryCounts last) {
  pthread_setname_np(pthread_self(), "resume-point");
  auto next_summary = std::chrono::steady_clock::now() + cadence_.summary_every;
  while (SleepUnlessStopped(cadence_.save_every)) {
    waiting_tick_.TrySend(0);
    SaveIfChanged();
    if (settings_.LogPublishes || std::chrono::steady_clock::now() < next_summary) continue;
    next_summary += cadence_.summary_every;
    SummaryCounts now = CountsNow();
    auto behind = seconds_behind_();
    std::string lag = "nothing acknowledged yet";
    if (behind) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f", *behind);
      lag = std::string(seconds) + " s behind the journal's newest entry";
    }
    common::Log("delivery in the last minute: " + std::to_string(now.messages - last.messages) + " messages, " +
                std::to_string(now.bytes - last.bytes) + " bytes published, " +
                std::to_string(now.retries - last.retries) + " retries; " + lag);
    last = now;
  }
}

bool DeliveryPipeline::Pace() { return SleepUnlessStopped(pacer_.Reserve() - clock_.Now()); }

bool DeliveryPipeline::SleepUnlessStopped(std::chrono::nanoseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  while (!stop_.HasBeenNotified()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kStopCheck));
  }
  return false;
}

}  // namespace uploader
