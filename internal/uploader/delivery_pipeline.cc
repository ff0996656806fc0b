#include "internal/uploader/delivery_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "internal/common/log.h"
#include "internal/common/quote.h"
#include "internal/journal/follower.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
namespace {

// What an entry adds to the queue's bytes: the text of a one-piece entry
// (an entry of several pieces waits for an empty pipeline, not for room).
size_t QueuedBytes(const std::vector<std::string>& pieces) { return pieces.size() == 1 ? pieces.front().size() : 0; }

// The pieces of an entry's text; the text itself, with no copy, when it
// is one piece.
std::vector<std::string> CutIntoPieces(std::string text) {
  if (text.size() <= journal::kPieceBytes) return {std::move(text)};
  std::vector<std::string_view> views = journal::Pieces(text);
  return {views.begin(), views.end()};
}

}  // namespace

DeliveryPipeline::DeliveryPipeline(const config::LogUploader& settings, AsyncPublishFunction publish,
                                   UploadStats& stats, std::unique_ptr<delivery::StateFile> state,
                                   LagFunction seconds_behind, DeliveryCadence cadence, const common::Clock& clock)
    : settings_(*settings.Delivery),
      topic_(settings.UploadTopic),
      cadence_(cadence),
      publish_(std::move(publish)),
      window_(settings_.Window()),
      batch_limit_(settings_.BatchLimit()),
      queue_bytes_(window_ * std::max(kQueuedLargestPieces * journal::kPieceBytes, batch_limit_)),
      stats_(stats),
      state_(std::move(state)),
      seconds_behind_(std::move(seconds_behind)),
      clock_(clock),
      gate_(uint32_t(std::random_device{}())),
      deadline_(settings.EffectivePublishTimeout()),
      pacer_(settings_.Rate, clock) {}

DeliveryPipeline::~DeliveryPipeline() { Stop(); }

common::Status DeliveryPipeline::Hand(journal::HandedEntry entry) {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopping_) return common::Fail("delivery stopped");
  delivery::EntryMark mark{std::string(entry.cursor), entry.realtime_usec};
  if (entry.excluded) {
    // Nothing of it is sent: acknowledged at once, in its place, so the
    // resume point moves past it once every entry before it has gone.
    if (!WaitForRoomLocked(hold, [this] { return acknowledgements_.WaitingAhead() < kMaxAheadEntries; })) {
      return common::Fail("delivery stopped");
    }
    acknowledgements_.Acknowledge(next_sequence_++, std::move(mark));
    return {};
  }
  std::vector<std::string> pieces = CutIntoPieces(std::move(entry.text));
  const bool alone = pieces.size() > 1;
  // An entry set aside as refused waits for another to be accepted: the
  // long entry may be that one.
  if (!WaitForRoomLocked(hold, [this, alone] { return alone ? flights_.size() == refused_ : QueueHasRoomLocked(); })) {
    return common::Fail("delivery stopped");
  }
  const uint64_t sequence = next_sequence_++;
  queued_bytes_ += QueuedBytes(pieces);
  if (!alone && JoinsBatchLocked(pieces.front().size())) {
    std::string& batch = filling_->pieces.front();
    batch.push_back('\n');
    batch.append(pieces.front());
    ++queued_bytes_;
    filling_->entries.push_back({sequence, std::move(mark), batch.size()});
    return {};
  }
  // A batch that this entry does not fit in is full: it may go now.
  const bool closed_batch = filling_ != nullptr;
  CloseBatchLocked();
  ++queued_;
  const size_t bytes = pieces.front().size();
  std::vector<Member> members;
  members.push_back({sequence, std::move(mark), bytes});
  auto& flight = flights_[sequence];
  flight = std::make_unique<Flight>(std::move(pieces), std::move(members), uint32_t(seeds_()));
  // A batch goes once the next entry does not fit, or once the follow
  // loop has caught up; an entry longer than a batch goes on its own.
  if (!alone && bytes < batch_limit_) {
    // Room for the whole batch at once: growing it entry by entry would
    // copy it again and again.
    flight->pieces.front().reserve(batch_limit_);
    filling_ = flight.get();
    if (closed_batch) StartWhatMayLocked(hold);
    return {};
  }
  StartWhatMayLocked(hold);
  if (alone) {
    // Nothing else goes out until the entry of several pieces is through.
    if (!WaitForRoomLocked(hold, [this] { return flights_.empty(); })) return common::Fail("delivery stopped");
  }
  return {};
}

void DeliveryPipeline::CaughtUp() {
  std::unique_lock<std::mutex> hold(lock_);
  if (filling_ == nullptr) return;
  CloseBatchLocked();
  StartWhatMayLocked(hold);
}

bool DeliveryPipeline::JoinsBatchLocked(size_t text_bytes) const {
  return filling_ != nullptr && filling_->pieces.front().size() + 1 + text_bytes <= batch_limit_;
}

void DeliveryPipeline::StartWhatMayLocked(std::unique_lock<std::mutex>& hold) {
  if (!StartsAnywhere()) {
    clock_.Wake(work_);
    return;
  }
  TimePoint wake_at;
  std::vector<Flight*> starts = TakeStartsLocked(clock_.Now(), wake_at);
  hold.unlock();
  Send(starts);
  hold.lock();
}

bool DeliveryPipeline::QueueHasRoomLocked() {
  return queued_ < window_ * kQueuedEntries && queued_bytes_ < queue_bytes_ &&
         acknowledgements_.WaitingAhead() < kMaxAheadEntries;
}

bool DeliveryPipeline::WaitForRoomLocked(std::unique_lock<std::mutex>& hold, const std::function<bool()>& ready) {
  while (!ready()) {
    if (stopping_) return false;
    if (filling_ != nullptr) {
      // The batch being filled may be what has to go before there is room.
      CloseBatchLocked();
      StartWhatMayLocked(hold);
      continue;
    }
    if (clock_.WaitUntil(room_, hold, clock_.Now() + std::chrono::seconds(1))) {
      wait_rounds_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return !stopping_;
}

std::vector<DeliveryPipeline::Flight*> DeliveryPipeline::TakeStartsLocked(TimePoint now, TimePoint& wake_at) {
  std::vector<Flight*> starts;
  wake_at = common::Clock::kNever;
  if (stopping_) return starts;
  if (gate_.Closed()) {
    TakeProbeLocked(now, wake_at, starts);
    return starts;
  }
  // Entries in the window first, oldest first: next pieces and retries
  // whose time has come.
  for (auto& [sequence, flight] : flights_) {
    if (sequence >= next_untaken_) break;
    if (calls_ >= window_) return starts;
    Flight& f = *flight;
    if (f.state == Flight::State::kWaiting && f.due <= now) f.state = Flight::State::kQueued;
    if (f.state == Flight::State::kQueued) {
      if (!PacedLocked(now, wake_at)) return starts;
      StartLocked(f, now, starts);
    } else if (f.state == Flight::State::kWaiting || f.state == Flight::State::kJudging) {
      wake_at = std::min(wake_at, f.due);
    }
  }
  // Then new entries, while the window has room.
  const size_t queued_before = queued_, bytes_before = queued_bytes_;
  while (taken_ < window_ && calls_ < window_ && ReadyLocked() > 0 && PacedLocked(now, wake_at)) {
    StartLocked(TakeQueuedLocked(), now, starts);
  }
  // Hand waits for room; waking it for every entry would cost a context
  // switch each, so it is woken once half the queue is free, in entries or
  // in bytes.
  const size_t half_entries = window_ * kQueuedEntries / 2;
  const size_t half_bytes = queue_bytes_ / 2;
  if (queued_before > 0 && ((queued_before > half_entries && queued_ <= half_entries) ||
                            (bytes_before >= half_bytes && queued_bytes_ < half_bytes) || queued_ == 0)) {
    clock_.Wake(room_);
  }
  return starts;
}

void DeliveryPipeline::TakeProbeLocked(TimePoint now, TimePoint& wake_at, std::vector<Flight*>& starts) {
  if (probing_) return;
  if (now < gate_.ProbeAt()) {
    wake_at = gate_.ProbeAt();
    return;
  }
  // The oldest entry held that is neither in flight nor refused, or, after
  // a probe was refused for good, the first such entry after that probe.
  Flight* probe = nullptr;
  Flight* oldest = nullptr;
  for (auto& [sequence, flight] : flights_) {
    if (sequence >= next_untaken_) break;
    if (flight->state == Flight::State::kInFlight || flight->state == Flight::State::kRefused) continue;
    if (oldest == nullptr) oldest = flight.get();
    if (!probe_after_ || sequence > *probe_after_) {
      probe = flight.get();
      break;
    }
  }
  if (probe == nullptr) probe = oldest;
  if (probe == nullptr) {
    // Nothing held to probe with: the next queued entry goes, once the
    // calls still out have been answered.
    if (calls_ > 0 || ReadyLocked() == 0) return;
    probe = &TakeQueuedLocked();
  }
  probing_ = true;
  probe->probe = true;
  StartLocked(*probe, now, starts);
}

DeliveryPipeline::Flight& DeliveryPipeline::TakeQueuedLocked() {
  Flight& f = *flights_.lower_bound(next_untaken_)->second;
  next_untaken_ = f.entries.back().sequence + 1;
  --queued_;
  queued_bytes_ -= QueuedBytes(f.pieces);
  ++taken_;
  return f;
}

bool DeliveryPipeline::PacedLocked(TimePoint now, TimePoint& wake_at) {
  if (settings_.Rate <= 0) return true;
  if (!pace_slot_) pace_slot_ = pacer_.Reserve();
  if (*pace_slot_ > now) {
    wake_at = std::min(wake_at, *pace_slot_);
    return false;
  }
  pace_slot_.reset();
  return true;
}

void DeliveryPipeline::StartLocked(Flight& f, TimePoint now, std::vector<Flight*>& starts) {
  if (f.retry) {
    f.retry = false;
    f.piece = 0;
    stats_.retries.fetch_add(1, std::memory_order_relaxed);
  }
  if (f.loaded != f.piece) {
    // The only piece of an entry moves into the message once and stays
    // there for any retry; pieces of a longer entry are copied in turn.
    if (f.loaded == SIZE_MAX) f.message.set_topic(topic_);
    if (f.pieces.size() == 1) {
      f.message.set_payload(std::move(f.pieces[0]));
    } else {
      f.message.set_payload(f.pieces[f.piece]);
    }
    f.loaded = f.piece;
  }
  f.state = Flight::State::kInFlight;
  f.sent = now;
  f.timeout = deadline_.Current();
  ++calls_;
  stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
  starts.push_back(&f);
}

void DeliveryPipeline::Send(const std::vector<Flight*>& starts) {
  for (Flight* flight : starts) {
    pubsub::CallContext context;
    context.timeout = flight->timeout;
    publish_(context, flight->message, [this, flight](common::Status status) { Completed(flight, std::move(status)); });
  }
}

void DeliveryPipeline::Completed(Flight* flight, common::Status status) {
  std::vector<Flight*> starts;
  {
    std::lock_guard<std::mutex> hold(lock_);
    TimePoint now = clock_.Now();
    DecideLocked(*flight, std::move(status), now);
    if (StartsAnywhere()) {
      TimePoint wake_at;
      starts = TakeStartsLocked(now, wake_at);
      // A time to wait for is the publisher's to keep.
      if (wake_at != common::Clock::kNever) clock_.Wake(work_);
    } else {
      clock_.Wake(work_);
    }
    // Once this call no longer counts, Stop may return and the pipeline
    // go: the publisher is woken while the lock is held, and nothing of the
    // pipeline is touched after it is let go but the calls counted here.
    if (stopping_ && calls_ == 0) clock_.Wake(work_);
  }
  if (!starts.empty()) Send(starts);
}

void DeliveryPipeline::DecideLocked(Flight& flight, common::Status status, TimePoint now) {
  --calls_;
  stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
  stats_.publish_latency.Observe(now - flight.sent);
  const bool probe = flight.probe;
  flight.probe = false;
  if (probe) probing_ = false;
  if (status) {
    if (probe && gate_.Closed()) OpenGateLocked(now);
    return SucceededLocked(flight, now);
  }
  flight.state = Flight::State::kWaiting;
  flight.due = common::Clock::kNever;
  flight.retry = true;
  // Cancelled by the shut-down: sent again next time, and no failure.
  if (stopping_) return;
  if (status.error().code() == delivery::kCancelled) {
    // Closing the link client cancels the calls in flight a moment before
    // Stop comes; nothing else of ours cancels a publish.
    flight.state = Flight::State::kJudging;
    flight.due = now + kCancelJudgement;
    return;
  }
  FailedLocked(flight, status.error(), now);
}

void DeliveryPipeline::SucceededLocked(Flight& flight, TimePoint now) {
  ++successes_;
  deadline_.Answered(now - flight.sent);
  const bool last = flight.piece + 1 == flight.pieces.size();
  stats_.CountSuccess(flight.message.payload().size(), last ? flight.entries.size() : 0,
                      last ? flight.entries.back().mark.realtime_usec : 0);
  if (settings_.LogPublishes) common::Log("published message: " + kelm_link::String(flight.message));
  // The broker takes other entries: those it refused for good are skipped.
  if (refused_ > 0) SkipRefusedLocked();
  if (!last) {
    // The next piece goes right away, ahead of everything else.
    ++flight.piece;
    flight.state = Flight::State::kQueued;
    return;
  }
  FinishLocked(flight);
}

void DeliveryPipeline::FailedLocked(Flight& flight, const common::Error& error, TimePoint now) {
  stats_.CountFailure(error);
  if (settings_.LogPublishes) common::Log("failed to publish using kelm-link client: " + error.message());
  if (error.code() == delivery::kDeadlineExceeded) deadline_.TimedOut();
  if (!delivery::IsPermanent(error.code())) return HoldBehindGateLocked(flight, error, now);
  // Counted from the first refusal of the batch an entry came in: what the
  // broker took of that batch since then (its other halves) was taken
  // after the refusal too.
  if (!flight.successes_at_refusal) flight.successes_at_refusal = successes_;
  if (flight.entries.size() > 1 && !gate_.Closed()) return SplitLocked(flight);
  const auto verdict = flight.attempts.Failed(error.code());
  flight.refusal = error;
  if (gate_.Closed()) {
    // The probe, refused for good: the next probe is the entry after it;
    // a second probe refused in a row means the broker refuses everything.
    probe_after_ = flight.sequence;
    if (probe_refused_ && !refusing_everything_) {
      refusing_everything_ = true;
      common::Log("the broker refuses every entry (" + error.message() + "): holding " +
                  std::to_string(flights_.size()) + " entries, skipping none");
    }
    probe_refused_ = true;
    gate_.Failed(now, error.message());
    clock_.Wake(work_);
    return;
  }
  // Another entry refused while one was set aside: the broker refuses
  // everything.
  if (refused_ > 0) return RefusingEverythingLocked(flight, error, now);
  if (verdict == delivery::EntryAttempts::Verdict::kRetry) {
    flight.due = now + flight.backoff.Next();
    clock_.Wake(work_);
    return;
  }
  if (successes_ > *flight.successes_at_refusal) {
    // The broker took other entries meanwhile: this one alone is refused.
    stats_.CountSkipped(error);
    common::Log("skipped journal entry " + common::Quote(flight.entries.front().mark.cursor) + " after " +
                std::to_string(flight.attempts.Failures()) + " failed attempts: " + error.message());
    return FinishLocked(flight);
  }
  // Whether the broker takes the next entry decides; this one leaves the
  // window meanwhile so that the next can go.
  flight.state = Flight::State::kRefused;
  --taken_;
  ++refused_;
  if (flights_.size() == refused_) clock_.Wake(room_);  // a long entry may go now
}

void DeliveryPipeline::SplitLocked(Flight& flight) {
  // The payload is in the message once the flight has been sent.
  std::string payload = std::move(*flight.message.mutable_payload());
  flight.loaded = SIZE_MAX;
  const size_t half = flight.entries.size() / 2;
  const size_t cut = flight.entries[half - 1].end;
  std::vector<Member> second(std::make_move_iterator(flight.entries.begin() + ptrdiff_t(half)),
                             std::make_move_iterator(flight.entries.end()));
  flight.entries.resize(half);
  for (Member& member : second) member.end -= cut + 1;
  std::vector<std::string> tail{payload.substr(cut + 1)};
  payload.resize(cut);
  flight.pieces = {std::move(payload)};
  flight.state = Flight::State::kQueued;
  auto& other = flights_[second.front().sequence];
  other = std::make_unique<Flight>(std::move(tail), std::move(second), uint32_t(seeds_()));
  other->retry = true;  // both halves count as sent again
  other->successes_at_refusal = flight.successes_at_refusal;
  ++taken_;  // both are in the window
}

void DeliveryPipeline::RefusingEverythingLocked(Flight& flight, const common::Error& error, TimePoint now) {
  // Nothing is skipped; the refusals so far said nothing of these entries.
  for (auto& [sequence, held] : flights_) {
    if (held->state != Flight::State::kRefused) continue;
    held->state = Flight::State::kWaiting;
    held->due = common::Clock::kNever;
    held->attempts.Forgive();
    held->successes_at_refusal.reset();
    ++taken_;
  }
  refused_ = 0;
  flight.attempts.Forgive();
  flight.successes_at_refusal.reset();
  refusing_everything_ = true;
  common::Log("the broker refuses every entry (" + error.message() + "): holding " + std::to_string(flights_.size()) +
              " entries, skipping none");
  HoldBehindGateLocked(flight, error, now);
  probe_refused_ = true;
}

void DeliveryPipeline::HoldBehindGateLocked(Flight& flight, const common::Error& error, TimePoint now) {
  flight.state = Flight::State::kWaiting;
  flight.due = common::Clock::kNever;
  if (!delivery::IsPermanent(error.code())) probe_refused_ = false;
  if (gate_.Failed(now, error.message())) {
    stats_.failing_since_unix_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count(),
        std::memory_order_relaxed);
    common::Log("publishing failed: " + error.message() + "; holding journal entry " +
                common::Quote(flight.entries.front().mark.cursor) +
                " and the entries after it until the broker takes them");
  }
  clock_.Wake(work_);
}

void DeliveryPipeline::OpenGateLocked(TimePoint now) {
  const uint64_t attempts = gate_.Attempts();
  const auto away = gate_.Opened(now);
  stats_.failing_since_unix_ns.store(0, std::memory_order_relaxed);
  common::Log("publishing again after " + delivery::DurationText(away) + " (" + std::to_string(attempts) +
              " failed attempts)");
  probe_after_.reset();
  probe_refused_ = false;
  refusing_everything_ = false;
  // Everything held goes again, in journal order.
  for (auto& [sequence, flight] : flights_) {
    if (sequence >= next_untaken_) break;
    if (flight->state == Flight::State::kWaiting && flight->due == common::Clock::kNever) flight->due = now;
  }
}

void DeliveryPipeline::SkipRefusedLocked() {
  std::vector<Flight*> refused;
  for (auto& [sequence, flight] : flights_) {
    if (flight->state == Flight::State::kRefused) refused.push_back(flight.get());
  }
  for (Flight* flight : refused) {
    --refused_;
    ++taken_;  // FinishLocked takes it out of the window
    stats_.CountSkipped(*flight->refusal);
    common::Log("skipped journal entry " + common::Quote(flight->entries.front().mark.cursor) + " after " +
                std::to_string(flight->attempts.Failures()) + " failed attempts: " + flight->refusal->message());
    FinishLocked(*flight);
  }
}

void DeliveryPipeline::FinishLocked(Flight& flight) {
  size_t ahead = 0;
  for (Member& member : flight.entries) ahead = acknowledgements_.Acknowledge(member.sequence, std::move(member.mark));
  --taken_;
  flights_.erase(flight.sequence);
  // Hand waits for no entry held but those set aside (an entry of several
  // pieces) or for the resume point to come closer; room in the queue is
  // told where entries leave it.
  if (flights_.size() <= refused_ || ahead + 1 >= kMaxAheadEntries) clock_.Wake(room_);
}

void DeliveryPipeline::JudgeCancelledLocked(TimePoint now) {
  std::vector<Flight*> due;
  for (auto& [sequence, flight] : flights_) {
    if (flight->state == Flight::State::kJudging && flight->due <= now) due.push_back(flight.get());
  }
  for (Flight* flight : due) {
    // Cancelled, and no Stop came within the moment: a failure after all.
    flight->state = Flight::State::kWaiting;
    FailedLocked(*flight, pubsub::RpcError(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"), now);
  }
}

void DeliveryPipeline::Publisher() {
  pthread_setname_np(pthread_self(), "publisher");
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    TimePoint now = clock_.Now();
    JudgeCancelledLocked(now);
    TimePoint wake_at;
    std::vector<Flight*> starts = TakeStartsLocked(now, wake_at);
    if (!starts.empty()) {
      hold.unlock();
      Send(starts);
      hold.lock();
      continue;
    }
    clock_.WaitUntil(work_, hold, wake_at);
  }
  // Every call in flight must end before the flights it uses go; what the
  // broker acknowledged meanwhile still moves the resume point.
  while (calls_ > 0) clock_.WaitUntil(work_, hold, common::Clock::kNever);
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
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    clock_.Wake(room_);
    clock_.Wake(work_);
  }
  {
    std::lock_guard<std::mutex> hold(stop_lock_);
    clock_.Wake(stopped_);
  }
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
  return queued_;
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
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.WallNow().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

DeliveryPipeline::SummaryCounts DeliveryPipeline::CountsNow() const {
  return {stats_.published.load(), stats_.bytes_published.load(), stats_.retries.load()};
}

void DeliveryPipeline::Housekeeping(SummaryCounts last) {
  pthread_setname_np(pthread_self(), "resume-point");
  TimePoint next_summary = clock_.Now() + cadence_.summary_every;
  while (SleepUnlessStopped(cadence_.save_every)) {
    SaveIfChanged();
    ReportOutage();
    if (settings_.LogPublishes || clock_.Now() < next_summary) continue;
    next_summary += cadence_.summary_every;
    LogSummary(last);
  }
}

void DeliveryPipeline::LogSummary(SummaryCounts& last) {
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

void DeliveryPipeline::ReportOutage() {
  std::lock_guard<std::mutex> hold(lock_);
  TimePoint now = clock_.Now();
  if (!gate_.ReportDue(now)) return;
  common::Log("publishing has failed for " + delivery::DurationText(now - gate_.ClosedSince()) + ": " +
              std::to_string(gate_.Attempts()) + " attempts, " + std::to_string(flights_.size()) +
              " entries waiting; last error: " + gate_.LastError());
}

bool DeliveryPipeline::SleepUnlessStopped(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> hold(stop_lock_);
  const TimePoint until = clock_.Now() + duration;
  while (!stop_.HasBeenNotified()) {
    if (clock_.WaitUntil(stopped_, hold, until)) return !stop_.HasBeenNotified();
  }
  return false;
}

}  // namespace uploader
