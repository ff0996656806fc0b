/*
 * Feeds handed entries, call outcomes and the passing of time to the decision table, and carries
 * out what it decides. Hand, CaughtUp, Completed and Publisher share one path: ask the table under
 * lock_, let TakeLocked turn the decisions into Work and wake the waiters, then run Do with lock_
 * released. The calls Do starts come back through Completed, which may make further calls
 * possible. doing_ counts the threads in that unlocked stretch, so that Stop can wait for them.
 * stop_lock_ may be taken while lock_ is held, as TakeLocked does, so code holding stop_lock_ must
 * not take lock_.
 */
#include "internal/uploader/delivery_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <system_error>

#include "internal/common/log.h"
#include "internal/common/quote.h"
#include "internal/journal/entry_sink.h"
#include "kelm-link/proto/message_text.h"

namespace uploader {
namespace {

delivery::Limits LimitsOf(const config::LogUploader& settings) {
  const config::Delivery& delivery = *settings.Delivery;
  return {.window = delivery.Window(),
          .batch_bytes = delivery.BatchLimit(),
          .piece_bytes = journal::kPieceBytes,
          .timeout = settings.EffectivePublishTimeout(),
          .rate = delivery.Rate};
}

}  // namespace

// stats and clock are kept by reference and must outlive the pipeline. publisher_wakes_at_ starts
// at the minimum, which means the publisher is not asleep: no wake time is earlier, so TakeLocked
// does not try to wake it.
DeliveryPipeline::DeliveryPipeline(const config::LogUploader& settings, AsyncPublishFunction publish,
                                   UploadStats& stats, std::unique_ptr<delivery::StateFile> state,
                                   LagFunction seconds_behind, DeliveryCadence cadence, const common::Clock& clock)
    : settings_(*settings.Delivery),
      topic_(settings.UploadTopic),
      cadence_(cadence),
      publish_(std::move(publish)),
      stats_(stats),
      state_(std::move(state)),
      seconds_behind_(std::move(seconds_behind)),
      clock_(clock),
      table_(LimitsOf(settings), uint32_t(std::random_device{}())),
      publisher_wakes_at_(TimePoint::min()) {}

// After an explicit Stop this runs Stop a second time: it finds no threads left to join and saves
// the resume point only if it is still marked as changed.
DeliveryPipeline::~DeliveryPipeline() { Stop(); }

// Runs in up to three steps: wait for room, admit the entry, and for an entry of several pieces
// wait until it has left. A failure from the last wait comes after admission, so it does not mean
// that nothing of the entry was sent.
common::Status DeliveryPipeline::Hand(journal::HandedEntry entry) {
  std::unique_lock<std::mutex> hold(lock_);
  if (stopping_) return common::Fail("delivery stopped");
  // Decided before the text is moved into the table, and used again below to tell whether the
  // entry must go alone.
  const auto room = table_.RoomFor(entry.text.size(), entry.excluded);
  if (!table_.HasRoom(room)) {
    // The batch being filled may be what has to go before there is room.
    delivery::Decisions caught_up;
    table_.CaughtUp(clock_.Now(), caught_up);
    // lock_ is released in here, so room may appear before the wait is registered. That wake-up is
    // not lost, because WaitLocked tests for room under lock_ before it first sleeps.
    DoUnlocked(hold, TakeLocked(std::move(caught_up)));
    hand_waits_for_room_ = room;
    const bool room_came = WaitLocked(hold);
    hand_waits_for_room_.reset();
    if (!room_came) return common::Fail("delivery stopped");
  }
  delivery::Decisions decisions;
  table_.Admit(std::move(entry.text), {std::string(entry.cursor), entry.realtime_usec}, entry.excluded, clock_.Now(),
               decisions);
  DoUnlocked(hold, TakeLocked(std::move(decisions)));
  const bool alone = room == delivery::DecisionTable::Room::kAlone;
  if (!alone) return {};
  // Nothing else goes out until the entry of several pieces is through.
  hand_waits_alone_ = true;
  const bool through = WaitLocked(hold);
  hand_waits_alone_ = false;
  if (!through) return common::Fail("delivery stopped");
  return {};
}

void DeliveryPipeline::CaughtUp() {
  std::unique_lock<std::mutex> hold(lock_);
  delivery::Decisions decisions;
  table_.CaughtUp(clock_.Now(), decisions);
  DoUnlocked(hold, TakeLocked(std::move(decisions)));
}

// Any room is enough here, while TakeLocked wakes Hand only when WorthWaking agrees. A Hand that
// wakes by its own one-second limit can therefore go on earlier than it would have been woken.
bool DeliveryPipeline::HandMayGoLocked() const {
  if (hand_waits_alone_) return table_.AloneDone();
  return hand_waits_for_room_ && table_.HasRoom(*hand_waits_for_room_);
}

// hold must own lock_, which is released only while sleeping.
bool DeliveryPipeline::WaitLocked(std::unique_lock<std::mutex>& hold) {
  while (!HandMayGoLocked()) {
    if (stopping_) return false;
    // WaitUntil returns true when the time was reached. The second starts anew after each early
    // wake-up: woken after 0.6 s without room, Hand waits another full second and no round is
    // counted for the 0.6 s.
    if (clock_.WaitUntil(room_, hold, clock_.Now() + std::chrono::seconds(1))) {
      wait_rounds_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Room and Stop can arrive together; Stop wins, so Hand admits nothing after it.
  return !stopping_;
}

DeliveryPipeline::Work DeliveryPipeline::TakeLocked(delivery::Decisions decisions) {
  Work work;
  work.events = std::move(decisions.events);
  for (const delivery::Start& start : decisions.starts) {
    auto call = std::make_unique<Call>();
    call->flight = start.flight;
    call->message.set_topic(topic_);
    call->message.set_payload(start.payload.data(), start.payload.size());
    work.calls.emplace_back(std::move(call), start.timeout);
  }
  // The publisher sleeps until the time it was given; an earlier one
  // wakes it.
  if (decisions.wake_at < publisher_wakes_at_) {
    publisher_wakes_at_ = decisions.wake_at;
    clock_.Wake(work_);
  }
  // Hand is woken once its wait is worth ending: a full queue wakes it
  // when half is free, not at every entry.
  if ((hand_waits_alone_ && table_.AloneDone()) ||
      (hand_waits_for_room_ && table_.WorthWaking(*hand_waits_for_room_))) {
    clock_.Wake(room_);
  }
  const bool moved = !save_told_ && table_.Acknowledgements().Changed();
  const bool outage_began = std::any_of(work.events.begin(), work.events.end(), [](const delivery::Event& event) {
    return event.kind == delivery::Event::Kind::kOutageBegan;
  });
  if (moved || outage_began) {
    save_told_ = save_told_ || moved;
    // The news is set under the lock the housekeeping thread holds while testing it, so it cannot
    // slip in between that test and the sleep. An outage is told as well because its first report
    // may be due before the time that thread sleeps until.
    std::lock_guard<std::mutex> news(stop_lock_);
    save_news_ = save_news_ || moved;
    outage_news_ = outage_news_ || outage_began;
    clock_.Wake(stopped_);
  }
  return work;
}

// True means lock_ was released in between, so whatever the caller read from the table before may
// be out of date.
bool DeliveryPipeline::DoUnlocked(std::unique_lock<std::mutex>& hold, Work work) {
  if (work.calls.empty() && work.events.empty()) return false;
  // Raised before lock_ is let go, so Stop cannot see the pipeline idle while this work is still
  // to be done.
  ++doing_;
  hold.unlock();
  Do(std::move(work));
  hold.lock();
  // Stop may be waiting for the last thread doing work for the pipeline.
  if (--doing_ == 0 && stopping_ && table_.Calls() == 0) clock_.Wake(work_);
  return true;
}

// publish_ may complete a call on this very thread, which enters Completed and takes lock_;
// holding lock_ here would deadlock.
void DeliveryPipeline::Do(Work work) {
  for (const delivery::Event& event : work.events) Count(event);
  for (auto& [call, timeout] : work.calls) {
    // Counted before the call starts, since its completion may subtract it before publish_
    // returns.
    stats_.in_flight.fetch_add(1, std::memory_order_relaxed);
    pubsub::CallContext context;
    context.timeout = timeout;
    // A plain pointer keeps the callback copyable. Completed takes ownership back and frees the
    // call, so started must not be touched once publish_ has been called.
    Call* started = call.release();
    publish_(context, started->message,
             [this, started](common::Status status) { Completed(std::unique_ptr<Call>(started), std::move(status)); });
  }
}

// What an event's fields mean depends on its kind: count is failed attempts for an ended outage or
// a skipped entry, but entries held when everything is refused; bytes is the published size for a
// success, but the new payload limit for a cut.
void DeliveryPipeline::Count(const delivery::Event& event) {
  using Kind = delivery::Event::Kind;
  switch (event.kind) {
    case Kind::kPublished:
      stats_.publish_latency.Observe(event.took);
      stats_.CountSuccess(event.bytes, event.entries, event.realtime_usec);
      break;
    case Kind::kFailed:
      stats_.CountFailure(*event.error);
      if (settings_.LogPublishes) common::Log("failed to publish using kelm-link client: " + event.error->message());
      break;
    case Kind::kRetry: stats_.retries.fetch_add(1, std::memory_order_relaxed); break;
    case Kind::kOutageBegan:
      stats_.failing_since_unix_ns.store(common::UnixNanoseconds(clock_.WallNow()), std::memory_order_relaxed);
      common::Log("publishing failed: " + event.error->message() + "; holding journal entry " +
                  common::Quote(event.cursor) + " and the entries after it until the broker takes them");
      break;
    case Kind::kErrorChanged: common::Log("publishing still fails, now with: " + event.error->message()); break;
    case Kind::kOutageEnded:
      stats_.failing_since_unix_ns.store(0, std::memory_order_relaxed);
      common::Log("publishing again after " + delivery::DurationText(event.took) + " (" + std::to_string(event.count) +
                  " failed attempts)");
      break;
    case Kind::kSkipped:
      stats_.CountSkipped(*event.error);
      common::Log("skipped journal entry " + common::Quote(event.cursor) + " after " + std::to_string(event.count) +
                  " failed attempts: " + event.error->message());
      break;
    case Kind::kRefusesEverything:
      // An outage may already have set the time; the earlier start is kept.
      if (stats_.failing_since_unix_ns.load(std::memory_order_relaxed) == 0) {
        stats_.failing_since_unix_ns.store(common::UnixNanoseconds(clock_.WallNow()), std::memory_order_relaxed);
      }
      common::Log("the broker refuses every entry (" + event.error->message() + "): holding " +
                  std::to_string(event.count) + " entries, skipping none");
      break;
    case Kind::kCut:
      common::Log("the broker takes no message of this size (" + event.error->message() +
                  "): batches and entries go in messages of at most " + std::to_string(event.bytes) +
                  " bytes of payload from now on, less if that is still too large");
      break;
  }
}

void DeliveryPipeline::Completed(std::unique_ptr<Call> call, common::Status status) {
  Work work;
  // Read now because status is moved into the table below.
  const bool published = status.has_value();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stats_.in_flight.fetch_sub(1, std::memory_order_relaxed);
    delivery::Decisions decisions;
    table_.Outcome(call->flight, std::move(status), clock_.Now(), decisions);
    work = TakeLocked(std::move(decisions));
    // Raised under the same hold of lock_ that reports the outcome, so Stop never finds both the
    // calls and doing_ at zero while the follow-up work is pending.
    ++doing_;
  }
  if (published && settings_.LogPublishes) common::Log("published message: " + kelm_link::String(call->message));
  // The answered message is freed before its successors are started, but after the log line that
  // prints it.
  call.reset();
  Do(std::move(work));
  // Once this completion no longer counts, Stop may return and the
  // pipeline go: Stop is woken while the lock is held, and nothing of the
  // pipeline is touched after it is let go.
  std::lock_guard<std::mutex> hold(lock_);
  --doing_;
  if (stopping_ && doing_ == 0 && table_.Calls() == 0) clock_.Wake(work_);
}

void DeliveryPipeline::Publisher() {
  pthread_setname_np(pthread_self(), "publisher");
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    delivery::Decisions decisions;
    table_.TakeStarts(clock_.Now(), decisions);
    const TimePoint wake_at = decisions.wake_at;
    // After doing work the table is asked again at once, because wake_at was computed before lock_
    // was released.
    if (DoUnlocked(hold, TakeLocked(std::move(decisions)))) continue;
    // Set under the same hold of lock_ that WaitUntil gives up, so an earlier time decided by
    // another thread always finds the mark and wakes this one.
    publisher_wakes_at_ = wake_at;
    clock_.WaitUntil(work_, hold, wake_at);
    publisher_wakes_at_ = TimePoint::min();
  }
}

bool DeliveryPipeline::StartThread(const char* what, std::function<void()> body) {
  while (true) {
    try {
      std::lock_guard<std::mutex> hold(threads_lock_);
      // body is copied, not moved, so that it is still there for another try. threads_lock_ is
      // released before the sleep below, which lets Stop collect the threads meanwhile.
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
  // The caller is held here for as long as the system refuses a thread. If Stop comes first, the
  // publisher is not started at all.
  if (!StartThread("housekeeping", [this, start] { Housekeeping(start); })) return;
  StartThread("publisher", [this] { Publisher(); });
}

void DeliveryPipeline::Stop() {
  // The signal fires before the locks are taken: a thread that tested it too early is already
  // waiting by the time its lock is free, and gets the wake-up.
  stop_.Notify();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    table_.Stop();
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
    // Swapped out so that the joins run without threads_lock_.
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  {
    // Every call in flight must end before the pipeline goes; what the
    // broker acknowledged meanwhile still moves the resume point.
    std::unique_lock<std::mutex> hold(lock_);
    while (table_.Calls() > 0 || doing_ > 0) clock_.WaitUntil(work_, hold, common::Clock::kNever);
  }
  // Only now can no further acknowledgement arrive, so this is the final resume point.
  SaveIfChanged();
  Sync();
}

size_t DeliveryPipeline::Queued() {
  std::lock_guard<std::mutex> hold(lock_);
  return table_.Queued();
}

uint64_t DeliveryPipeline::AcknowledgedRealtimeUsec() {
  std::lock_guard<std::mutex> hold(lock_);
  return table_.Acknowledgements().ResumeRealtimeUsec();
}

bool DeliveryPipeline::SaveIfChanged() {
  std::optional<delivery::EntryMark> changed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The changed mark and save_told_ are cleared together, so an acknowledgement arriving during
    // the save below is announced anew. The file is written without lock_, so a slow disk does not
    // hold up Hand or the completions.
    changed = table_.Acknowledgements().TakeChanged();
    save_told_ = false;
  }
  if (!changed) return true;
  if (auto saved = state_->Save(changed->cursor); !saved) {
    common::Log("failed to save the resume point: " + saved.error().message());
    std::lock_guard<std::mutex> hold(lock_);
    table_.Acknowledgements().Unsaved();
    return false;
  }
  stats_.resume_saved_unix_ns.store(common::UnixNanoseconds(clock_.WallNow()), std::memory_order_relaxed);
  return true;
}

void DeliveryPipeline::Sync() {
  if (auto synced = state_->Sync(); !synced)
    common::Log("failed to save the resume point: " + synced.error().message());
}

// The three counts are loaded one after another, not as one snapshot; a publish that falls in
// between shows up in the next summary's difference.
DeliveryPipeline::SummaryCounts DeliveryPipeline::CountsNow() const {
  return {stats_.published.load(), stats_.bytes_published.load(), stats_.retries.load()};
}

// Each pass sleeps until the earliest of four times, then does what is due; kNever marks a job
// with nothing to do.
void DeliveryPipeline::Housekeeping(SummaryCounts last) {
  pthread_setname_np(pthread_self(), "resume-point");
  constexpr TimePoint kNever = common::Clock::kNever;
  const TimePoint started = clock_.Now();
  TimePoint next_summary = settings_.LogPublishes ? kNever : started + cadence_.summary_every;
  TimePoint next_report = kNever;
  TimePoint save_at = kNever;                           // a moved resume point waits until then
  TimePoint saved_at = started - cadence_.save_every;   // so the first save comes at once
  TimePoint synced_at = started - cadence_.sync_every;  // and waits for the disk
  TimePoint sync_at = kNever;                           // a save not yet on the disk waits until then
  while (true) {
    bool moved = false;
    {
      std::unique_lock<std::mutex> hold(stop_lock_);
      const TimePoint wake = std::min({save_at, sync_at, next_summary, next_report});
      while (!stop_.HasBeenNotified() && !save_news_ && !outage_news_ && clock_.Now() < wake) {
        clock_.WaitUntil(stopped_, hold, wake);
      }
      // Leaves without saving: Stop does that after joining this thread.
      if (stop_.HasBeenNotified()) return;
      moved = std::exchange(save_news_, false);
      outage_news_ = false;
    }
    const TimePoint now = clock_.Now();
    // With save_every at 1 s and the last save at 10.0, news at 10.3 is saved at 11.0, while news
    // at 15.0 is saved at once. The outer min keeps a save that is already planned from being put
    // off.
    if (moved) save_at = std::min(save_at, std::max(now, saved_at + cadence_.save_every));
    if (now >= save_at) {
      save_at = kNever;
      if (SaveIfChanged()) {
        saved_at = now;
        // Saves share one wait for the disk: with sync_every at 30 s and the last sync at 0, saves
        // at 5 and 12 both wait until 30.
        sync_at = std::min(sync_at, synced_at + cadence_.sync_every);
      } else {
        save_at = now + cadence_.save_every;  // tried again then
      }
    }
    if (now >= sync_at) {
      Sync();
      synced_at = now;
      sync_at = kNever;
    }
    next_report = ReportOutage();
    if (now >= next_summary) {
      // Advances from the planned time, not from now, so delays do not add up: a line due at 60
      // but logged at 61.2 is followed by one due at 120.
      next_summary += cadence_.summary_every;
      LogSummary(last);
    }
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

DeliveryPipeline::TimePoint DeliveryPipeline::ReportOutage() {
  std::optional<std::string> report;
  TimePoint next = common::Clock::kNever;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The report and the time of the next one are read under one hold of lock_, so they belong
    // together; the line is written after it is released.
    report = table_.OutageReport(clock_.Now());
    next = table_.NextOutageReport();
  }
  if (report) common::Log(*report);
  return next;
}

bool DeliveryPipeline::SleepUnlessStopped(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> hold(stop_lock_);
  // Fixed once, outside the loop: stopped_ is also woken for news meant for the housekeeping
  // thread, and such wake-ups must not lengthen the sleep.
  const TimePoint until = clock_.Now() + duration;
  while (!stop_.HasBeenNotified()) {
    if (clock_.WaitUntil(stopped_, hold, until)) return !stop_.HasBeenNotified();
  }
  return false;
}

}  // namespace uploader
