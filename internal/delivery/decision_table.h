// The delivery mode's decisions, as one table of flights: what is
// admitted, how entries are batched, which calls start and when, what an
// outcome means, when the broker counts as away, what is given up.
//
// Events go in with their time (Admit, CaughtUp, Outcome, TakeStarts);
// decisions come out as values (Decisions: calls to start, when to be
// called again, events to log and count). The table takes no lock, starts
// no thread, reads no clock and writes no log: its driver
// (uploader::DeliveryPipeline) keeps it under one lock, sends the calls
// and logs the events once that lock is let go. Not thread-safe.
//
// Flights. Each admitted entry joins a Flight: one message, keyed by its
// first entry's sequence (the order entries were read in). A flight holds
// one entry, or with batch_bytes a batch of whole entries joined by "\n"
// (filled until the next entry does not fit or CaughtUp), or the pieces of
// one long entry, which go out alone and back to back. A flight is in one
// State: queued (not yet in the window), ready (in the window, to start),
// in flight, waiting (until `due`; held behind the gate: due kNever),
// judging (its call was cancelled; a failure unless Stop comes by `due`)
// or set aside (refused for good, out of the window).
//
// Rules, none of which can stall:
//  - A success acknowledges; acknowledgements become the resume point in
//    journal order (AcknowledgementOrder).
//  - A failure that does not single out its entry is retried after the
//    flight's own back-off; kFailuresToClose such failures in a row, with
//    no success between, close the gate (OutageGate): then nothing starts
//    but one probe at a time, and only the probe's failure grows the
//    gate's wait. The probe's success opens it.
//  - A refusal for good is judged on the entry, gate open or closed: a
//    batch is split in halves; a message too large for the broker or for
//    the client is split, a single entry cut into smaller pieces, and an
//    entry still refused in pieces of kMinPieceBytes is skipped; a single
//    entry is retried (EntryAttempts), then set aside, leaving the window
//    so that the next entries go. An entry set aside is skipped once the
//    broker has taken any other entry since it (or its batch) was first
//    refused.
//  - Only when more than twice the window's messages in a row are refused
//    for good, with nothing taken, does the broker count as refusing
//    everything: the gate closes and its probes take turns between the
//    oldest entry held and the next new one; a refused probe is set aside
//    at once and grows the gate's wait. The probe's success ends it: if
//    the broker took an entry it had refused, its refusals said nothing
//    of the entries, and every entry refused so far starts its attempts
//    afresh; if it took a new one, every entry set aside gets one more
//    try and is skipped if refused again. Nothing is skipped while nothing
//    is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/delivery/acknowledgement_order.h"
#include "internal/delivery/backoff.h"
#include "internal/delivery/call_deadline.h"
#include "internal/delivery/entry_attempts.h"
#include "internal/delivery/outage_gate.h"
#include "internal/delivery/pacer.h"

namespace delivery {

using TimePoint = common::Clock::TimePoint;

// A call the driver is to start: the flight's payload (valid and unchanged
// until the flight's Outcome) with this time limit.
struct Start {
  uint64_t flight;
  std::string_view payload;
  std::chrono::nanoseconds timeout;
};

// Something the driver logs or counts.
struct Event {
  enum class Kind {
    kPublished,          // a message was acknowledged: bytes, entries, realtime_usec, took
    kFailed,             // a publish failed: error
    kRetry,              // a message goes again after a failure
    kOutageBegan,        // the gate closed: error, cursor (the oldest entry held)
    kErrorChanged,       // while closed, the failures changed in kind: error
    kOutageEnded,        // the gate opened: took (how long it was closed), count (failed attempts)
    kSkipped,            // an entry given up: cursor, count (failed attempts), error
    kRefusesEverything,  // error, count (entries held)
    kCut,                // the first message too large: bytes (the largest payload from now on), error
  };
  Kind kind;
  std::optional<common::Error> error = std::nullopt;
  std::string cursor = {};
  uint64_t count = 0;
  size_t bytes = 0;
  size_t entries = 0;
  uint64_t realtime_usec = 0;
  std::chrono::nanoseconds took{0};
};

// What an event left for the driver to do.
struct Decisions {
  std::vector<Start> starts;
  TimePoint wake_at = common::Clock::kNever;  // call TakeStarts again then
  std::vector<Event> events;
};

// The table's bounds, from the settings.
struct Limits {
  size_t window = 8;           // calls outstanding and flights in the window at once
  size_t batch_bytes = 0;      // payload bytes of a batch; 0: one entry per message
  size_t piece_bytes = 65536;  // the largest piece of an entry's text
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  int64_t rate = 0;  // starts a second; 0: no pace
};

class DecisionTable {
 public:
  // Entries queued, per call that may be outstanding, and their text in
  // pieces of the largest size.
  static constexpr size_t kQueuedEntries = 16;
  static constexpr size_t kQueuedLargestPieces = 4;
  // Entries acknowledged ahead of the oldest unacknowledged one before
  // admission waits.
  static constexpr size_t kMaxAheadEntries = 4096;
  // Failures in a row that close the gate: this many, or the window when
  // larger (a window's calls failing together is an outage; one failure
  // in a few is a partly failing broker, whose failed messages are
  // retried on their own).
  static constexpr int kFailuresToClose = 3;
  // How long a cancelled call waits for Stop before it counts as failed.
  static constexpr std::chrono::seconds kCancelJudgement{1};
  // The smallest piece an entry is cut into for a broker that refuses
  // larger messages.
  static constexpr size_t kMinPieceBytes = 1024;

  DecisionTable(Limits limits, uint32_t seed);

  // What an entry waits for before Admit.
  enum class Room {
    kEntry,     // a one-piece entry: room in the queue
    kAlone,     // an entry of several pieces: nothing held but what is set aside
    kExcluded,  // nothing sent: room ahead of the resume point
  };
  Room RoomFor(size_t text_bytes, bool excluded) const;
  bool HasRoom(Room room) const;
  // Whether a wait for room is worth waking now: for kEntry once half the
  // queue is free, so that a full queue does not wake its reader at every
  // entry.
  bool WorthWaking(Room room) const;
  // Whether an entry of several pieces admitted earlier has left.
  bool AloneDone() const { return flights_.size() == set_aside_; }

  // An entry read from the journal, once HasRoom(RoomFor(...)): its text
  // (empty when excluded: nothing sent, acknowledged in its place).
  void Admit(std::string text, EntryMark mark, bool excluded, TimePoint now, Decisions& out);
  // The follow loop has read all there is: the batch being filled goes.
  void CaughtUp(TimePoint now, Decisions& out);
  // The outcome of flight's call.
  void Outcome(uint64_t flight, common::Status status, TimePoint now, Decisions& out);
  // What may start now, and when to ask again.
  void TakeStarts(TimePoint now, Decisions& out);
  // From now on nothing starts, and failures are neither counted nor
  // judged: what was not acknowledged goes again next run.
  void Stop() { stopping_ = true; }

  // Flights admitted and not yet in the window.
  size_t Queued() const { return queued_; }
  // Calls outstanding.
  size_t Calls() const { return calls_; }
  size_t FlightCount() const { return flights_.size(); }
  AcknowledgementOrder& Acknowledgements() { return acknowledgements_; }
  // While the gate is closed and a report is due: the report's text.
  std::optional<std::string> OutageReport(TimePoint now);
  // When OutageReport next has one; Clock::kNever while the gate is open.
  TimePoint NextOutageReport() const { return gate_.NextReportAt(); }
  // Whether every count the table keeps matches its flights (tests).
  bool Consistent() const;

 private:
  struct Member {
    uint64_t sequence;
    EntryMark mark;
    size_t end;  // where its text ends in the flight's payload (a batch's)
  };
  struct Flight {
    enum class State { kQueued, kReady, kInFlight, kWaiting, kJudging, kSetAside };
    Flight(std::vector<std::string> text, std::vector<Member> members, uint32_t seed)
        : id(members.front().sequence), pieces(std::move(text)), entries(std::move(members)), backoff(seed) {}
    const uint64_t id;
    std::vector<std::string> pieces;  // one (an entry, or a batch), or the pieces of a long entry
    std::vector<Member> entries;      // in journal order; more than one only in a batch
    State state = State::kQueued;
    TimePoint due = common::Clock::kNever;
    size_t piece = 0;      // the piece in flight or next to go
    bool restart = false;  // failed: the next start goes from the first piece, as a retry
    bool probe = false;    // in flight as the gate's probe
    EntryAttempts attempts;
    Backoff backoff;
    // Successes counted when the broker first refused it (or the batch it
    // came in) for good.
    std::optional<uint64_t> successes_at_refusal;
    std::optional<common::Error> error;  // the last failure
    bool refused = false;                // refused for good at least once (counted in refusals_in_a_row_)
    int blips = 0;                       // failures that did not single it out, in a row
    TimePoint sent{};
  };
  using Flights = std::map<uint64_t, std::unique_ptr<Flight>>;
  using State = Flight::State;

  static std::vector<std::string> Cut(std::string text, size_t piece_bytes);
  size_t BatchLimit() const;
  size_t PieceLimit() const;
  bool Taken(const Flight& f) const { return f.state != State::kQueued && f.state != State::kSetAside; }
  size_t QueuedBytes(const Flight& f) const { return f.pieces.size() == 1 ? f.pieces.front().size() : 0; }

  Flight& NewFlight(std::vector<std::string> pieces, std::vector<Member> members);
  void Succeeded(Flight& f, TimePoint now, Decisions& out);
  void Failed(Flight& f, const common::Error& error, bool probe, TimePoint now, Decisions& out);
  void FailedTransiently(Flight& f, const common::Error& error, bool probe, TimePoint now, Decisions& out);
  void RefusedForGood(Flight& f, const common::Error& error, bool too_large, bool probe, TimePoint now, Decisions& out);
  void Split(Flight& f);
  // Cuts a single entry's text into pieces of at most piece_bytes.
  void Recut(Flight& f, size_t piece_bytes);
  void SetAside(Flight& f);
  void Skip(Flight& f, Decisions& out);
  // A flight set aside goes back into the window.
  void Restore(Flight& f);
  // A size limit learned from a refusal of a payload of bytes.
  void LearnSizeLimit(size_t bytes, const common::Error& error, Decisions& out);
  void CloseGate(const common::Error& error, TimePoint now, Decisions& out);
  void ProbeFailed(const common::Error& error, TimePoint now, Decisions& out);
  void RefusingEverything(const common::Error& error, TimePoint now, Decisions& out);
  void OpenGate(TimePoint now, Decisions& out);
  // The broker took f while it was found refusing every entry.
  void TakenAgain(const Flight& f);
  void Finish(Flight& f);
  void JudgeCancelled(TimePoint now, Decisions& out);
  void TakeProbe(TimePoint now, Decisions& out);
  Flight* OldestSetAside();
  Flight& TakeQueued();
  bool Paced(TimePoint now, Decisions& out);
  void StartCall(Flight& f, TimePoint now, Decisions& out);
  void CloseBatch() { filling_ = nullptr; }

  const Limits limits_;
  const size_t queue_bytes_;
  std::minstd_rand seeds_;
  bool stopping_ = false;
  Flights flights_;
  Flight* filling_ = nullptr;  // the batch taking entries: the newest flight, queued
  uint64_t next_sequence_ = 0;
  uint64_t next_untaken_ = 0;  // flights from this sequence on are queued
  // Counts of flights_ by state, kept as flights move (Consistent checks).
  size_t queued_ = 0;        // kQueued
  size_t queued_bytes_ = 0;  // their text
  size_t taken_ = 0;         // in the window: neither queued nor set aside
  size_t set_aside_ = 0;     // kSetAside
  size_t set_aside_bytes_ = 0;
  size_t calls_ = 0;  // kInFlight
  uint64_t successes_ = 0;
  int failures_in_a_row_ = 0;
  size_t refusals_in_a_row_ = 0;  // messages refused for good for the first time since the last success
  // The largest payload the broker is known to refuse no message under;
  // halves with each refusal as too large.
  size_t size_limit_ = SIZE_MAX;
  OutageGate gate_;
  bool probing_ = false;
  bool refusing_everything_ = false;
  bool probe_new_next_ = false;  // refusing everything: the next probe is a new entry
  std::string error_kind_;       // of the last failure while closed
  CallDeadline deadline_;
  Pacer pacer_;
  std::optional<TimePoint> pace_slot_;  // reserved for the next start
  AcknowledgementOrder acknowledgements_;
};

// Whether error says the message is larger than a limit allows (the
// broker's or the client's).
bool IsTooLarge(const common::Error& error);

}  // namespace delivery
