#include "internal/uploader/delivery_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include "internal/common/log.h"
#include "internal/common/quote.h"
#include "internal/journal/entry.h"
#include "internal/uploader/thread_per_call.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
DeliveryPipeline::DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                                   PublishFunction publish, UploadStats& stats,
                                   std::unique_ptr<delivery::StateFile> state, LagFunction seconds_behind,
                                   DeliveryCadence cadence, const common::Clock& clock)
    : DeliveryPipeline(settings, publish_timeout, OnThreadPerCall(std::move(publish)), stats, std::move(state),
                       std::move(seconds_behind), cadence, clock) {}

DeliveryPipeline::DeliveryPipeline(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                                   AsyncPublishFunction publish, UploadStats& stats,
                                   std::unique_ptr<delivery::StateFile> state, LagFunction seconds_behind,
                                   DeliveryCadence cadence, const common::Clock& clock)
    : settings_(*settings.Delivery),
      topic_(settings.UploadTopic),
      timeout_(publish_timeout.count() > 0 ? publish_timeout : std::chrono::nanoseconds(kDefaultPublishTimeout)),
      cadence_(cadence),
      publish_(std::move(publish)),
      window_(settings_.InFlight > 0 ? size_t(settings_.InFlight) : size_t(kDefaultInFlight)),
      stats_(stats),
      state_(std::move(state)),
      seconds_behind_(std::move(seconds_behind)),
      clock_(clock),
      pacer_(settings_.Rate, clock) {}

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

common::Status DeliveryPipeline::Write(std::string_view piece) { return Append(std::string(piece)); }

common::Status DeliveryPipeline::Take(std::string text, size_t max_piece) {
  // An entry of one piece is kept as it came, with no copy.
  if (text.size() <= max_piece && current_.pieces.empty()) return Append(std::move(text));
  return Carrier::Take(std::move(text), max_piece);
}

common::Status DeliveryPipeline::Append(std::string piece) {
  if (stop_.HasBeenNotified()) return common::Fail("delivery stopped");
  if (notes_.empty()) return common::Fail("delivery: a piece of text without its entry");
  EntryNote& note = notes_.front();
  note.bytes_left -= std::min(note.bytes_left, piece.size());
  current_.pieces.push_back(std::move(piece));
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
  // answered; any other for room in the queue and ahead of the resume
  // point.
  const bool alone = entry.pieces.size() > 1;
  {
    std::unique_lock<std::mutex> hold(lock_);
    bool ready = alone ? WaitLocked(hold, [this] { return outstanding_ == 0; }) : WaitLocked(hold, [this] {
      return queued_.size() < QueueRoom() && queued_bytes_ < QueueByteRoom() &&
             acknowledgements_.WaitingAhead() < kMaxAheadEntries;
    });
    if (!ready) return common::Fail("delivery stopped");
    queued_bytes_ += QueuedBytes(entry);
    queued_.push_back(std::move(entry));
    ++outstanding_;
    // With the window full the publisher has nothing to start: the next
    // completion takes this entry. Waking it anyway would cost a context
    // switch per entry.
    if (calls_ < window_) work_.notify_one();
  }
  // Nothing else goes out until the entry of several pieces is through.
  if (alone && !WaitFor([this] { return outstanding_ == 0; })) return common::Fail("delivery stopped");
  return {};
}

bool DeliveryPipeline::WaitFor(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> hold(lock_);
  return WaitLocked(hold, done);
}

bool DeliveryPipeline::WaitLocked(std::unique_lock<std::mutex>& hold, const std::function<bool()>& done) {
  while (!done()) {
    if (stop_.HasBeenNotified()) return false;
    if (progress_.wait_for(hold, std::chrono::seconds(1)) == std::cv_status::timeout) {
      wait_rounds_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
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
  // The first summary counts from here, before anything is published.
  SummaryCounts start = CountsNow();
  if (!StartThread("housekeeping", [this, start] { Housekeeping(start); })) return;
  StartThread("publisher", [this] { Publisher(); });
}

void DeliveryPipeline::Stop() {
  stop_.Notify();
  // Taking each lock once after the firing: a waiter that looked before is
  // waiting by now, and is woken.
  { std::lock_guard<std::mutex> hold(lock_); }
  progress_.notify_all();
  work_.notify_all();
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
  std::lock_guard<std::mutex> hold(lock_);
  return queued_.size();
}

DeliveryPipeline::Flight* DeliveryPipeline::TakeQueuedLocked(bool& wake_writer) {
  auto* flight = new Flight(std::move(queued_.front()), timeout_, uint32_t(seeds_()));
  queued_.pop_front();
  flight->message.set_topic(topic_);
  flights_.insert(flight);
  const size_t bytes_before = queued_bytes_;
  queued_bytes_ -= QueuedBytes(flight->entry);
  // Write waits for room; waking it for every entry would cost a context
  // switch each, so it is woken once half the queue is free, in entries or
  // in bytes.
  const size_t half_bytes = QueueByteRoom() / 2;
  wake_writer = queued_.size() == QueueRoom() / 2 || (bytes_before >= half_bytes && queued_bytes_ < half_bytes);
  return flight;
}

void DeliveryPipeline::ReleaseIfDone(Flight* flight) {
  if (!flight->done) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    flights_.erase(flight);
  }
  delete flight;
}

void DeliveryPipeline::Publisher() {
  pthread_setname_np(pthread_self(), "publisher");
  std::optional<common::Clock::TimePoint> slot;  // reserved for the next send
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_.HasBeenNotified()) {
    // Outcomes first: they free room in the window.
    if (!outcomes_.empty()) {
      Outcome outcome = std::move(outcomes_.front());
      outcomes_.pop_front();
      --calls_;
      hold.unlock();
      Judge(outcome.flight, std::move(outcome.status));
      ReleaseIfDone(outcome.flight);
      hold.lock();
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    bool due = !due_.empty() && due_.begin()->first <= now;
    if (due && due_.begin()->second->cancelled) {
      // Cancelled, and no Stop came within the moment: a failure after all.
      Flight* flight = due_.begin()->second;
      due_.erase(due_.begin());
      flight->cancelled = false;
      hold.unlock();
      Failed(flight, pubsub::RpcError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
      ReleaseIfDone(flight);
      hold.lock();
      continue;
    }
    if (calls_ >= window_ || (!due && queued_.empty())) {
      // Nothing may start: wait for an outcome, an entry, a due flight or
      // Stop.
      if (due_.empty()) {
        work_.wait(hold);
      } else {
        work_.wait_until(hold, due_.begin()->first);
      }
      continue;
    }
    // The pace: the slot of the next send, kept while waiting for it.
    if (!slot) slot = pacer_.Reserve();
    if (auto wait = *slot - clock_.Now(); wait > std::chrono::nanoseconds(0)) {
      work_.wait_for(hold, wait);
      continue;
    }
    slot.reset();
    Flight* flight;
    bool wake_writer = false;
    if (due) {
      flight = due_.begin()->second;
      due_.erase(due_.begin());
    } else {
      flight = TakeQueuedLocked(wake_writer);
    }
    ++calls_;
    hold.unlock();
    if (flight->retry) {
      flight->retry = false;
      flight->piece = 0;
      stats_.retries.fetch_add(1, std::memory_order_relaxed);
    }
    bool sent = Send(*flight);
    if (wake_writer) progress_.notify_all();
    if (!sent) {
      hold.lock();
      --calls_;
      hold.unlock();
      ReleaseIfDone(flight);
    }
    hold.lock();
  }
  // Every call in flight must end before the flights it uses go; what the
  // broker acknowledged meanwhile still moves the resume point.
  while (calls_ > 0 || !outcomes_.empty()) {
    work_.wait(hold, [this] { return !outcomes_.empty() || calls_ == 0; });
    if (outcomes_.empty()) continue;
    Outcome outcome = std::move(outcomes_.front());
    outcomes_.pop_front();
    --calls_;
    hold.unlock();
    Judge(outcome.flight, std::move(outcome.status));
    hold.lock();
  }
  for (Flight* flight : flights_) delete flight;
  flights_.clear();
}

void DeliveryPipeline::Completed(Flight* flight, common::Status status) {
  // The common case, handled on the RPC stack's thread the way a plain
  // client would: an entry of one piece acknowledged, unpaced — finish it
  // and start the next queued entry at once, with no hand-over to the
  // publisher thread. The call still counts in calls_ until the flight is
  // released, so the publisher's shut-down cannot free it meanwhile.
  //
  // The publisher is woken with lock_ held: once a call stops counting,
  // Stop may return and the pipeline go, so nothing of it is touched after
  // the lock is let go.
  if (status && settings_.Rate == 0 && !settings_.LogPublishes && flight->entry.pieces.size() == 1) {
    NoteAnswer(*flight);
    stats_.CountSuccess(flight->message.payload().size(), flight->entry.mark.realtime_usec);
    size_t ahead = acknowledgements_.Acknowledge(flight->entry.sequence, std::move(flight->entry.mark));
    Flight* next = nullptr;
    bool wake_writer = false;
    {
      // One turn of the lock for leaving, letting go and taking the next.
      std::lock_guard<std::mutex> hold(lock_);
      flights_.erase(flight);
      LeftLocked(ahead);
      if (!stop_.HasBeenNotified() && due_.empty() && !queued_.empty() && calls_ <= window_) {
        next = TakeQueuedLocked(wake_writer);  // takes over the ended call's count
      } else {
        --calls_;
        // The publisher has work only when something waits to be sent, or
        // when it is shutting down and waits for the last call.
        if (stop_.HasBeenNotified() || !due_.empty() || !queued_.empty()) work_.notify_one();
      }
    }
    // No longer in flights_: nothing else frees it. Freed after the next
    // call has started, which waits for nothing of it.
    if (next != nullptr) {
      // The follow loop hears of room outside the lock, but before the
      // next call starts: that call may end on another thread before Send
      // returns, and with it the last count that keeps the pipeline.
      if (wake_writer) progress_.notify_all();
      if (!Send(*next)) {
        ReleaseIfDone(next);
        std::lock_guard<std::mutex> hold(lock_);
        --calls_;
        work_.notify_one();
      }
    }
    delete flight;
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  outcomes_.push_back({flight, std::move(status)});
  work_.notify_one();
}

bool DeliveryPipeline::Send(Flight& flight) {
  std::vector<std::string>& pieces = flight.entry.pieces;
  if (flight.loaded != flight.piece) {
    // The only piece of an entry moves into the message once and stays
    // there for any retry; pieces of a longer entry are copied in turn.
    if (pieces.size() == 1) {
      flight.message.set_payload(std::move(pieces[0]));
    } else {
      flight.message.set_payload(pieces[flight.piece]);
    }
    flight.loaded = flight.piece;
  }
  if (size_t size = flight.message.ByteSizeLong(); size > pubsub::kMaxMessageBytes) {
    auto refused = pubsub::RpcError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    "trying to send message larger than max (" + std::to_string(size) + " vs. " +
                                        std::to_string(pubsub::kMaxMessageBytes) + ")");
    stats_.CountSkipped(refused);
    common::Log("skipped journal entry " + common::Quote(flight.entry.mark.cursor) + ": " + refused.message());
    Finished(&flight);
    return false;
  }
  pubsub::CallContext context;
  context.deadline = std::chrono::system_clock::now() + flight.attempts.Timeout();
  stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
  flight.sent = std::chrono::steady_clock::now();
  publish_(context, flight.message,
           [this, flight = &flight](common::Status status) { Completed(flight, std::move(status)); });
  return true;
}

void DeliveryPipeline::NoteAnswer(const Flight& flight) {
  stats_.publish_latency.Observe(std::chrono::steady_clock::now() - flight.sent);
  stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void DeliveryPipeline::Judge(Flight* flight, common::Status status) {
  NoteAnswer(*flight);
  const size_t count = flight->entry.pieces.size();
  if (status) {
    bool last = flight->piece + 1 == count;
    stats_.CountSuccess(flight->message.payload().size(), last ? flight->entry.mark.realtime_usec : 0);
    if (settings_.LogPublishes) common::Log("published message: " + kelm_link::String(flight->message));
    if (last) return Finished(flight);
    // The next piece goes right away, ahead of everything else.
    ++flight->piece;
    std::lock_guard<std::mutex> hold(lock_);
    due_.emplace(std::chrono::steady_clock::time_point{}, flight);
    return;
  }
  // Cancelled by the shut-down: sent again next time, and no failure.
  if (stop_.HasBeenNotified()) return;
  if (status.error().code() == delivery::kCancelled) {
    // Closing the link client cancels the calls in flight a moment before
    // Stop comes; nothing else cancels a publish. Judged in a second.
    flight->cancelled = true;
    std::lock_guard<std::mutex> hold(lock_);
    due_.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(1), flight);
    return;
  }
  Failed(flight, status.error());
}

void DeliveryPipeline::Failed(Flight* flight, const common::Error& error) {
  stats_.CountFailure(error);
  common::Log("failed to publish using kelm-link client: " + error.message());
  if (flight->attempts.Failed(error.code()) == delivery::EntryAttempts::Verdict::kSkip) {
    stats_.CountSkipped(error);
    common::Log("skipped journal entry " + common::Quote(flight->entry.mark.cursor) + " after " +
                std::to_string(flight->attempts.Failures()) + " failed attempts: " + error.message());
    return Finished(flight);
  }
  flight->retry = true;
  std::lock_guard<std::mutex> hold(lock_);
  due_.emplace(std::chrono::steady_clock::now() + flight->backoff.Next(), flight);
}

void DeliveryPipeline::Finished(Flight* flight) {
  size_t ahead = acknowledgements_.Acknowledge(flight->entry.sequence, std::move(flight->entry.mark));
  flight->done = true;
  std::lock_guard<std::mutex> hold(lock_);
  LeftLocked(ahead);
}

void DeliveryPipeline::LeftLocked(size_t waiting_ahead) {
  --outstanding_;
  // Write waits for nothing in flight (an entry of several pieces) or for
  // the resume point to come closer; room in the queue is told where
  // entries leave it.
  if (outstanding_ == 0 || waiting_ahead + 1 >= kMaxAheadEntries) progress_.notify_all();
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

bool DeliveryPipeline::SleepUnlessStopped(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds(0)) return !stop_.HasBeenNotified();
  std::unique_lock<std::mutex> hold(stop_lock_);
  return !stopped_.wait_for(hold, duration, [this] { return stop_.HasBeenNotified(); });
}

}  // namespace uploader
