/*
 * Carries formatted journal entries from one writing thread to several publisher threads, and
 * turns their acknowledgements, which may come out of order, back into one resume point. The
 * formatter leaves a note for each entry; Write counts bytes against the front note to find where
 * the entry ends, and numbers the entries. A publisher passes that number and the cursor to
 * Completed, which moves the resume point only over an unbroken run of numbers. Texts must
 * therefore be written in the order they were formatted. One stop notification cuts short the
 * waits for room, pace and back-off.
 */
#include "internal/uploader/reliable_delivery.h"

#include <pthread.h>

#include <cstdio>
#include <random>

#include "internal/common/log.h"
#include "internal/delivery/resume_point.h"
#include "internal/journal/entry.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
namespace {

// Longest single sleep, so that a stop is noticed within about this time even during a two-second
// back-off.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

}  // namespace

ReliableDelivery::ReliableDelivery(const config::LogUploader& settings, std::chrono::nanoseconds publish_timeout,
                                   PublishFunction publish, UploadStats& stats, DeliveryCadence cadence)
    : settings_(*settings.Delivery),
      topic_(settings.UploadTopic),
      timeout_(publish_timeout.count() > 0 ? publish_timeout : std::chrono::nanoseconds(kDefaultPublishTimeout)),
      cadence_(cadence),
      publish_(std::move(publish)),
      stats_(stats),
      next_slot_(std::chrono::steady_clock::now()) {
  // Zero or a negative InFlight gives the default of 8: at most 8 x (4 + 1) = 40 pieces are then
  // held by queues and publishers.
  size_t publishers = settings_.InFlight > 0 ? size_t(settings_.InFlight) : size_t(kDefaultInFlight);
  for (size_t i = 0; i < publishers; ++i) queues_.push_back(std::make_unique<common::Chan<Piece>>(kQueuedPieces));
}

ReliableDelivery::~ReliableDelivery() { Stop(); }

// The returned function keeps a pointer to this object and must not outlive it. A record that
// fails to encode leaves no note, so the notes stay in step with the texts that reach Write.
journal::EntryFormatter ReliableDelivery::Formatter() {
  return [this](const journal::EntryRecord& record) -> common::Result<std::string> {
    auto text = journal::EncodeEntry(record);
    if (text) notes_.push_back(EntryNote{record.Cursor, text->size()});
    return text;
  };
}

common::Status ReliableDelivery::Write(std::string_view bytes) {
  if (notes_.empty()) return common::Fail("delivery: a piece of text without its entry");
  EntryNote& entry = notes_.front();
  Piece piece;
  piece.sequence = next_sequence_;
  piece.bytes.assign(bytes);
  // Clamped so the unsigned count cannot wrap. A 70000-byte entry written as 65536 and 4464 bytes
  // goes to 4464 left, then 0, which marks the second piece as last.
  entry.bytes_left -= std::min(entry.bytes_left, bytes.size());
  if (entry.bytes_left == 0) {
    piece.last = true;
    // The cursor is moved out before pop_front destroys the note that entry refers to.
    piece.cursor = std::move(entry.cursor);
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
    // A deque, because cases holds pointers to its elements and emplace_back on a deque does not
    // move the existing ones.
    std::deque<common::SendCase<Piece>> offers;
    std::vector<common::SelectCase*> cases;
    for (size_t i : candidates) cases.push_back(&offers.emplace_back(*queues_[i], &piece));
    std::optional<int> tick;
    common::Notification::Case stopped(stop_);
    common::RecvCase ticked(waiting_tick_, &tick);
    cases.push_back(&stopped);
    cases.push_back(&ticked);
    // The index follows the order of cases: the candidate queues first, then stop, then the tick,
    // which only counts a round of waiting before the offer is made again.
    size_t chosen = size_t(common::Select(cases));
    if (chosen < candidates.size()) {
      entry_publisher_ = piece.last ? std::nullopt : std::optional<size_t>(candidates[chosen]);
      return {};
    }
    if (chosen == candidates.size()) return common::Fail("delivery stopped");
    wait_rounds_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Call it once: a second call would put two publishers on each queue, and the pieces of an entry
// could then go out of order.
void ReliableDelivery::Start(std::function<std::optional<double>()> seconds_behind) {
  // The first summary counts from here, before any publisher runs.
  SummaryCounts start = CountsNow();
  for (size_t i = 0; i < queues_.size(); ++i) threads_.emplace_back([this, i] { Publisher(i); });
  threads_.emplace_back(
      [this, seconds_behind = std::move(seconds_behind), start] { Housekeeping(seconds_behind, start); });
}

void ReliableDelivery::Stop() {
  stop_.Notify();
  // Joined before the final save, so that the last acknowledgements are in it and no other thread
  // is saving. A publisher or the housekeeping thread must not call Stop, as it would wait for
  // itself.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  SaveIfChanged();
}

size_t ReliableDelivery::Queued() {
  size_t queued = 0;
  for (auto& queue : queues_) queued += queue->Size();
  return queued;
}

void ReliableDelivery::Publisher(size_t index) {
  pthread_setname_np(pthread_self(), "publisher");
  common::Chan<Piece>& queue = *queues_[index];
  while (true) {
    std::optional<Piece> piece;
    common::RecvCase next(queue, &piece);
    common::Notification::Case stopped(stop_);
    // Pieces still queued at a stop are left unsent; their entries never reach Completed, so the
    // resume point stays before them.
    if (common::Select({&next, &stopped}) == 1 || !piece) return;
    if (!PublishUntilAcknowledged(*piece)) return;
    if (piece->last) Completed(piece->sequence, std::move(piece->cursor));
  }
}

// Moves the bytes out of piece into a message that all attempts share. An attempt that timed out
// may still have reached the broker, so a retry can deliver the same message twice.
bool ReliableDelivery::PublishUntilAcknowledged(Piece& piece) {
  kelm_link::Message message;
  message.set_topic(topic_);
  message.set_payload(std::move(piece.bytes));
  // One generator per thread needs no lock, and separate seeds keep publishers that failed
  // together from retrying together.
  thread_local std::minstd_rand jitter{std::random_device{}()};
  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (true) {
    if (!Pace()) return false;
    pubsub::CallContext context;
    // Set anew after Pace for each attempt, so that waiting for a slot does not use up the
    // timeout.
    context.deadline = std::chrono::system_clock::now() + timeout_;
    stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
    auto started = std::chrono::steady_clock::now();
    auto published = publish_(context, message);
    stats_.publish_latency.Observe(std::chrono::steady_clock::now() - started);
    stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    // Tested before the stop flag: a message acknowledged during shut-down still counts towards
    // the resume point.
    if (published) {
      stats_.CountSuccess(message.payload());
      if (settings_.LogPublishes) common::Log("published message: " + kelm_link::String(message));
      return true;
    }
    if (stop_.HasBeenNotified()) return false;  // cancelled at shut-down: sent again next time
    stats_.CountFailure(published.error().message());
    common::Log("failed to publish using kelm-link client: " + published.error().message());
    // The first wait is drawn from 50 to 100 ms; the upper limit then goes 200, 400, 800, 1600 and
    // stays at 2000 ms.
    auto wait = std::chrono::nanoseconds(
        std::uniform_int_distribution<int64_t>(backoff.count() / 2, backoff.count())(jitter));
    if (!SleepUnlessStopped(wait)) return false;
    backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
    stats_.retries.fetch_add(1, std::memory_order_relaxed);
  }
}

// If 5 is the next number due and 6 and 7 complete first, they wait in the map; when 5 arrives the
// loop takes all three, the resume point becomes the cursor of 7, and 8 is due next.
void ReliableDelivery::Completed(uint64_t sequence, std::string cursor) {
  std::lock_guard<std::mutex> hold(acks_lock_);
  acknowledged_.emplace(sequence, std::move(cursor));
  while (!acknowledged_.empty() && acknowledged_.begin()->first == next_unacknowledged_) {
    resume_point_ = std::move(acknowledged_.begin()->second);
    resume_changed_ = true;
    acknowledged_.erase(acknowledged_.begin());
    ++next_unacknowledged_;
  }
}

void ReliableDelivery::SaveIfChanged() {
  std::string cursor;
  {
    std::lock_guard<std::mutex> hold(acks_lock_);
    if (!resume_changed_) return;
    cursor = resume_point_;
    // Cleared before the write, which runs without the lock so publishers need not wait for the
    // disk; an entry completed meanwhile sets the flag again and is saved next round.
    resume_changed_ = false;
  }
  if (auto saved = delivery::WriteResumePoint(settings_.StateFile, cursor); !saved) {
    common::Log("failed to save the resume point: " + saved.error().message());
    std::lock_guard<std::mutex> hold(acks_lock_);
    resume_changed_ = true;  // try again at the next round
    return;
  }
  stats_.resume_saved_unix_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count(),
      std::memory_order_relaxed);
}

ReliableDelivery::SummaryCounts ReliableDelivery::CountsNow() const {
  return {stats_.published.load(), stats_.bytes_published.load(), stats_.retries.load()};
}

void ReliableDelivery::Housekeeping(std::function<std::optional<double>()> seconds_behind, SummaryCounts last) {
  pthread_setname_np(pthread_self(), "resume-point");
  auto next_summary = std::chrono::steady_clock::now() + cadence_.summary_every;
  while (SleepUnlessStopped(cadence_.save_every)) {
    waiting_tick_.TrySend(0);
    SaveIfChanged();
    if (settings_.LogPublishes || std::chrono::steady_clock::now() < next_summary) continue;
    // Advanced from the due time, not from now, so that a late round does not shift the later
    // summaries.
    next_summary += cadence_.summary_every;
    SummaryCounts now = CountsNow();
    auto behind = seconds_behind();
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

// Reserves the next slot shared by all publishers, retries included. With a Rate of 4, three calls
// at the same moment get slots 0, 250 and 500 ms away.
bool ReliableDelivery::Pace() {
  if (settings_.Rate <= 0) return !stop_.HasBeenNotified();
  std::chrono::steady_clock::time_point slot;
  {
    std::lock_guard<std::mutex> hold(pace_lock_);
    // Taking the later of the two means idle time is not saved up for a burst.
    slot = std::max(next_slot_, std::chrono::steady_clock::now());
    next_slot_ = slot + std::chrono::nanoseconds(1000000000 / settings_.Rate);
  }
  return SleepUnlessStopped(slot - std::chrono::steady_clock::now());
}

// A wait of 120 ms is slept as 50, 50 and 20 ms. A zero or negative duration returns at once,
// still false if stopped.
bool ReliableDelivery::SleepUnlessStopped(std::chrono::nanoseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  while (!stop_.HasBeenNotified()) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kStopCheck));
  }
  return false;
}

}  // namespace uploader
