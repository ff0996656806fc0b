// The log uploader: carries the systemd journal to the kelm-link broker.
//
// The follow loop (on the thread that calls Start) reads the journal and
// writes the text of each entry into a carrier (carrier.h), chosen once at
// construction: the chunk pipeline by default, the delivery pipeline when
// the settings have a delivery section.
//
// Calling order: NewLogUploader; Start once, on a thread of its own; Stop
// once, from another thread, at any time after that (also before Start has
// opened the journal). Stop stops the carrier (see its contract: the chunk
// pipeline does not wait for its threads, the delivery pipeline does),
// fires the follow loop's stop signal and closes the journal. Who closes
// what: Stop closes the journal and fires jrTimeout; the carrier closes its
// own parts. The worker must live until the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/common/error.h"
#include "internal/common/notification.h"
#include "internal/config/settings.h"
#include "internal/journal/follower.h"
#include "internal/uploader/carrier.h"
#include "internal/uploader/upload_stats.h"

namespace uploader {

// The journal namespace the shipped unit writes the service's own log to
// (LogNamespace=). Reading every namespace leaves it out, or the service
// would read its own log lines and publish them, and log that, without end.
inline constexpr const char* kOwnNamespace = "kelm-bot";

// How the uploader.log settings read the journal: where, from where on,
// which entries and which of their fields.
journal::ReaderSettings ReaderSettingsFor(const config::LogUploader& settings);

class LogUploader {
 public:
  // Builds the worker from the uploader.log settings, as decoding checked
  // them (config::SettingsTable holds their rules). Messages go through
  // publish, by default the shared client in clients::LinkClient. Fails
  // for a journal namespace the loaded libsystemd cannot open. With a delivery section, the worker
  // runs the delivery pipeline: the state file is opened (and locked) and
  // its resume point read here, and a state file that cannot be used fails
  // (delivery::StateFile).
  static common::Result<std::shared_ptr<LogUploader>> NewLogUploader(config::LogUploader settings,
                                                                     PublishFunctions publish = {});

  // Opens the journal, starts the carrier, and follows the journal on the
  // calling thread until following ends. Success when it ended because Stop
  // was called; otherwise its failure (an unopenable journal comes wrapped
  // with "failed to create journal reader").
  common::Status Start();

  // Calls hook once, on the thread that runs Start, when the journal is
  // open and the carrier runs, just before following begins. Set it before
  // Start.
  void OnFollowing(std::function<void()> hook) { on_following_ = std::move(hook); }

  // The longest the follow loop waits on a quiet journal before it comes
  // round (1 s unless set); a watchdog watching FollowRounds needs it
  // shorter than its own look. Set it before Start.
  void SetIdleRound(std::chrono::milliseconds round) { jrc.IdleRound = round; }
  // Calls hook on the follow loop's thread after each idle round in which
  // the journal did not change. Set it before Start.
  void OnIdle(std::function<void()> hook) { jrc.OnIdle = std::move(hook); }

  // Wall-clock time following began (the journal open, the carrier
  // running); 0 before. Any thread may ask.
  int64_t FollowingSinceUnixNs() const { return following_since_unix_ns_.load(std::memory_order_relaxed); }

  // What the uploader has done so far.
  UploadStats& Stats() { return stats_; }
  // What carries the entries; any thread may ask it the questions its
  // interface allows.
  Carrier& carrier() { return *carrier_; }
  // Entries the follow loop has read; 0 before following begins.
  uint64_t EntriesRead();
  // Of those, the entries read and skipped because exclusions matched.
  uint64_t EntriesExcluded();
  // Entries lost because they could not be read, by reason; see
  // JournalFollower::EntriesUnreadable. Empty before following begins.
  std::map<std::string, uint64_t> EntriesUnreadable();
  // JournalFollower::EntriesLost; empty before following begins.
  std::map<std::string, uint64_t> EntriesLost();
  // Whether any entries are excluded: settings give exclusions, or every
  // namespace is read (the service's own is left out).
  bool Excludes() const { return !jrc.Filter.ExcludesNothing(); }
  // Realtime of the journal's newest entry (the reader's matches apply)
  // minus that of the newest entry acknowledged together with every entry
  // before it; before the first acknowledgement, measured from just before
  // the first entry read. While the follower is at the end of the
  // journal, its newest entry is the newest one read; while it is behind,
  // the journal's tail is read through a second handle, at most every
  // kTailRefresh and no more often than kTailCostShare of the time that
  // takes (opening a journal of hundreds of files costs tens of
  // milliseconds), never holding up the follow loop. nullopt before the
  // first entry was read and while the journal cannot be read. For the
  // metric and the summary line; any thread may call it.
  std::optional<double> SecondsBehindJournal();
  // Realtime (µs) of the journal's newest entry that the reader's matches
  // let through, read as above: 0 for an empty journal, nullopt while it
  // cannot be read. Whether the journal grows, also while nothing of it is
  // read. Any thread may call it.
  std::optional<uint64_t> JournalNewestRealtimeUsec();
  static constexpr std::chrono::seconds kTailRefresh{2};
  static constexpr std::chrono::seconds kTailRefreshAtMost{60};
  static constexpr int kTailCostShare = 500;

  // How often the follow loop has come round so far (0 before it starts);
  // see JournalFollower::Rounds. Each second the carrier's Write spends
  // waiting for room counts too. Any thread may call it.
  uint64_t FollowRounds();

  // Stops the carrier, fires the follow loop's stop signal and closes the
  // journal; returns the close's result.
  common::Status Stop();

 private:
  explicit LogUploader(config::LogUploader settings);

  const config::LogUploader cfg;
  journal::ReaderSettings jrc;
  UploadStats stats_;
  std::unique_ptr<Carrier> carrier_;             // set once by NewLogUploader
  std::unique_ptr<journal::JournalFollower> jr;  // set once by Start, under lifecycle_
  common::Notification jrTimeout;                // the follow loop's stop signal
  std::atomic<int64_t> following_since_unix_ns_{0};

  // Orders Stop against Start storing jr, so a Stop that comes first is
  // seen and the journal is closed exactly once.
  std::mutex lifecycle_;
  bool stop_requested_ = false;
  std::function<void()> on_following_;  // set before Start

  std::mutex tail_lock_;
  std::chrono::steady_clock::time_point tail_due_;  // guarded by tail_lock_: when to read the tail again
  uint64_t tail_usec_ = 0;                          // guarded; the journal's newest entry then
  bool tail_read_ = false;                          // guarded; whether tail_usec_ was read
};

}  // namespace uploader
