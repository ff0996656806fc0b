#include "internal/uploader/delivery_pipeline.h"

#include <pthread.h>

#include <cstdio>
#include <random>
#include <system_error>

#include "internal/common/log.h"
#include "internal/common/quote.h"
#include "internal/delivery/backoff.h"
#include "internal/delivery/entry_attempts.h"
#include "internal/journal/entry.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
DeliveryPipeline::DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                                   PublishFunction publish, UploadStats& stats,
                                   std::unique_ptr<delivery::StateFile> state, LagFunction seconds_behind,
                                   DeliveryCadence cadence, const common::Clock& clock)
    : settings_(*settings.Delivery),
      topic_(settings.UploadTopic),
      timeout_(publish_timeout.count() > 0 ? publish_timeout : std::chrono::nanoseconds(kDefaultPublishTimeout)),
      cadence_(cadence),
      publish_(std::move(publish)),
      stats_(stats),
      state_(std::move(state)),
      seconds_behind_(std::move(seconds_behind)),
      clock_(clock),
      pacer_(settings_.Rate, clock) {
  size_t publishers = settings_.InFlight > 0 ? size_t(settings_.InFlight) : size_t(kDefaultInFlight);
  for (size_t i = 0; i < publishers; ++i) queues_.push_back(std::make_unique<common::Chan<Entry>>(kQueuedEntries));
}

DeliveryPipeline::~DeliveryPipeline() { Stop(); }

journal::EntryFormatter DeliveryPipeline::Formatter() {
  return [this](const journal::EntryRecord& record) -> common::Result<std::string> {
    if (record.Excluded) {
      // Skipped, and done at once: the resume point moves past it as soon
      // as every entry before it is acknowledged.
      if (!WaitFor([this] { return acknowledgements_.WaitingAhead() < kMaxAheadEntries; })) {
        return common::Fail("delivery stopped");
      }
      acknowledgements_.Acknowledge(next_sequence_++, {record.Cursor, record.RealtimeTimestamp});
      return std::string();
    }
    auto text = journal::EncodeEntry(record);
    if (text) notes_.push_back(EntryNote{{record.Cursor, record.RealtimeTimestamp}, text->size()});
    return text;
  };
}

common::Status DeliveryPipeline::Write(std::string_view bytes) {
  if (stop_.HasBeenNotified()) return common::Fail("delivery stopped");
  if (notes_.empty()) return common::Fail("delivery: a piece of text without its entry");
  EntryNote& note = notes_.front();
  current_.pieces.emplace_back(bytes);
  note.bytes_left -= std::min(note.bytes_left, bytes.size());
  if (note.bytes_left > 0) return {};
  Entry entry = std::move(current_);
  current_ = Entry{};
  entry.sequence = next_sequence_++;
  entry.mark = std::move(note.mark);
  notes_.pop_front();
  return Dispatch(std::move(entry));
}

common::Status DeliveryPipeline::Dispatch(Entry entry) {
  // An entry of several pieces waits for every publish in flight to be
  // answered; any other for room ahead of the resume point.
  const bool alone = entry.pieces.size() > 1;
  bool ready = alone ? WaitFor([this] { return outstanding_ == 0; })
                     : WaitFor([this] { return acknowledgements_.WaitingAhead() < kMaxAheadEntries; });
  if (!ready) return common::Fail("delivery stopped");
  {
    std::lock_guard<std::mutex> hold(progress_lock_);
    ++outstanding_;
  }
  std::optional<Entry> offered(std::move(entry));
  while (true) {
    std::deque<common::SendCase<Entry>> offers;
    std::vector<common::SelectCase*> cases;
    for (auto& queue : queues_) cases.push_back(&offers.emplace_back(*queue, &*offered));
    std::optional<int> tick;
    common::Notification::Case stopped(stop_);
    common::RecvCase ticked(waiting_tick_, &tick);
    cases.push_back(&stopped);
    cases.push_back(&ticked);
    size_t chosen = size_t(common::Select(cases));
    if (chosen < queues_.size()) break;
    if (chosen == queues_.size()) return common::Fail("delivery stopped");
    wait_rounds_.fetch_add(1, std::memory_order_relaxed);
  }
  // Nothing else goes out until the entry of several pieces is through.
  if (alone && !WaitFor([this] { return outstanding_ == 0; })) return common::Fail("delivery stopped");
  return {};
}

bool DeliveryPipeline::WaitFor(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> hold(progress_lock_);
  while (!done()) {
    if (stop_.HasBeenNotified()) return false;
    if (progress_.wait_for(hold, std::chrono::seconds(1)) == std::cv_status::timeout) {
      wait_rounds_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
}

void DeliveryPipeline::Finished(Entry& entry) {
  acknowledgements_.Acknowledge(entry.sequence, std::move(entry.mark));
  {
    std::lock_guard<std::mutex> hold(progress_lock_);
    --outstanding_;
  }
  progress_.notify_all();
}

bool DeliveryPipeline::StartThread(const char* what, std::function<void()> body) {
  while (true) {
    try {
      std::lock_guard<std::mutex> hold(threads_lock_);
      threads_.emplace_back(body);
      return true;
    } catch (const std::system_error& refused) {
      common::Log(std::string("failed to start the ") + what + " thread: " + refused.what() +
                  "; trying again in a second");
    }
    if (!SleepUnlessStopped(std::chrono::seconds(1))) return false;
  }
}

void DeliveryPipeline::Start() {
  // The first summary counts from here, before any publisher runs.
  SummaryCounts start = CountsNow();
  if (!StartThread("housekeeping", [this, start] { Housekeeping(start); })) return;
  for (size_t i = 0; i < queues_.size(); ++i) {
    if (!StartThread("publisher", [this, i] { Publisher(i); })) return;
  }
}

void DeliveryPipeline::Stop() {
  stop_.Notify();
  // Taking each lock once after the firing: a waiter that looked before is
  // waiting by now, and is woken.
  { std::lock_guard<std::mutex> hold(progress_lock_); }
  progress_.notify_all();
  { std::lock_guard<std::mutex> hold(stop_lock_); }
  stopped_.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(threads_lock_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  SaveIfChanged();
}

size_t DeliveryPipeline::Queued() {
  size_t queued = 0;
  for (auto& queue : queues_) queued += queue->Size();
  return queued;
}

void DeliveryPipeline::Publisher(size_t index) {
  pthread_setname_np(pthread_self(), "publisher");
  common::Chan<Entry>& queue = *queues_[index];
  while (true) {
    std::optional<Entry> entry;
    common::RecvCase next(queue, &entry);
    common::Notification::Case stopped(stop_);
    if (common::Select({&next, &stopped}) == 1 || !entry) return;
    if (!Deliver(*entry)) return;
    Finished(*entry);
  }
}

bool DeliveryPipeline::Deliver(Entry& entry) {
  thread_local std::minstd_rand seeds{std::random_device{}()};
  delivery::Backoff backoff{uint32_t(seeds())};
  delivery::EntryAttempts attempts(timeout_);
  kelm_link::Message message;
  message.set_topic(topic_);
  const size_t count = entry.pieces.size();
  if (count == 1) message.set_payload(std::move(entry.pieces[0]));
  while (true) {
    std::optional<common::Error> failed;
    for (size_t i = 0; i < count && !failed; ++i) {
      if (count > 1) message.set_payload(entry.pieces[i]);
      if (size_t size = message.ByteSizeLong(); size > pubsub::kMaxMessageBytes) {
        auto refused = pubsub::RpcError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                        "trying to send message larger than max (" + std::to_string(size) + " vs. " +
                                            std::to_string(pubsub::kMaxMessageBytes) + ")");
        stats_.CountSkipped(refused);
        common::Log("skipped journal entry " + common::Quote(entry.mark.cursor) + ": " + refused.message());
        return true;
      }
      if (!Pace()) return false;
      pubsub::CallContext context;
      context.deadline = std::chrono::system_clock::now() + attempts.Timeout();
      stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
      auto started = std::chrono::steady_clock::now();
      auto published = publish_(context, message);
      stats_.publish_latency.Observe(std::chrono::steady_clock::now() - started);
      stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
      if (published) {
        stats_.CountSuccess(message.payload().size(), i + 1 == count ? entry.mark.realtime_usec : 0);
        if (settings_.LogPublishes) common::Log("published message: " + kelm_link::String(message));
        continue;
      }
      // Cancelled by the shut-down: sent again next time, and no failure.
      if (stop_.HasBeenNotified() || StoppedSoon(published.error())) return false;
      failed = published.error();
    }
    if (!failed) return true;
    stats_.CountFailure(*failed);
    common::Log("failed to publish using kelm-link client: " + failed->message());
    if (attempts.Failed(failed->code()) == delivery::EntryAttempts::Verdict::kSkip) {
      stats_.CountSkipped(*failed);
      common::Log("skipped journal entry " + common::Quote(entry.mark.cursor) + " after " +
                  std::to_string(attempts.Failures()) + " failed attempts: " + failed->message());
      return true;
    }
    if (!SleepUnlessStopped(backoff.Next())) return false;
    stats_.retries.fetch_add(1, std::memory_order_relaxed);
  }
}

bool DeliveryPipeline::StoppedSoon(const common::Error& error) {
  // Closing the link client cancels the calls in flight a moment before
  // Stop comes; nothing else cancels a publish.
  return error.code() == delivery::kCancelled && !SleepUnlessStopped(std::chrono::seconds(1));
}

void DeliveryPipeline::SaveIfChanged() {
  auto changed = acknowledgements_.TakeChanged();
  if (!changed) return;
  if (auto saved = state_->Save(changed->cursor); !saved) {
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
  if (duration <= std::chrono::nanoseconds(0)) return !stop_.HasBeenNotified();
  std::unique_lock<std::mutex> hold(stop_lock_);
  return !stopped_.wait_for(hold, duration, [this] { return stop_.HasBeenNotified(); });
}

}  // namespace uploader
