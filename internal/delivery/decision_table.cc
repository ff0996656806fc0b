#include "internal/delivery/decision_table.h"

#include <algorithm>

namespace delivery {
namespace {

// What makes two failures the same kind for the outage's log lines: their
// text without digits (ports, addresses and sizes change, the kind not).
std::string KindOf(const common::Error& error) {
  std::string kind;
  for (char c : error.message()) {
    if (c < '0' || c > '9') kind.push_back(c);
  }
  return kind;
}

}  // namespace

bool IsTooLarge(const common::Error& error) {
  return error.code() == kResourceExhausted && error.message().find("larger than max") != std::string::npos;
}

DecisionTable::DecisionTable(Limits limits, uint32_t seed)
    : limits_(limits),
      queue_bytes_(limits.window * std::max(kQueuedLargestPieces * limits.piece_bytes, limits.batch_bytes)),
      seeds_(seed),
      gate_(seed),
      deadline_(limits.timeout),
      pacer_(limits.rate) {}

std::vector<std::string> DecisionTable::Cut(std::string text, size_t piece_bytes) {
  if (text.size() <= piece_bytes) return {std::move(text)};
  std::vector<std::string> pieces;
  for (size_t at = 0; at < text.size(); at += piece_bytes) pieces.push_back(text.substr(at, piece_bytes));
  return pieces;
}

size_t DecisionTable::BatchLimit() const { return std::min(limits_.batch_bytes, size_limit_); }

size_t DecisionTable::PieceLimit() const { return std::min(limits_.piece_bytes, size_limit_); }

DecisionTable::Room DecisionTable::RoomFor(size_t text_bytes, bool excluded) const {
  if (excluded) return Room::kExcluded;
  return text_bytes > PieceLimit() ? Room::kAlone : Room::kEntry;
}

bool DecisionTable::HasRoom(Room room) const {
  const bool ahead = acknowledgements_.WaitingAhead() < kMaxAheadEntries;
  switch (room) {
    case Room::kExcluded: return ahead;
    case Room::kAlone: return flights_.size() == set_aside_;
    case Room::kEntry:
      return ahead && queued_ + set_aside_ < limits_.window * kQueuedEntries &&
             queued_bytes_ + set_aside_bytes_ < queue_bytes_;
  }
  return false;
}

bool DecisionTable::WorthWaking(Room room) const {
  if (!HasRoom(room)) return false;
  if (room != Room::kEntry || queued_ == 0) return true;
  return queued_ + set_aside_ <= limits_.window * kQueuedEntries / 2 &&
         queued_bytes_ + set_aside_bytes_ <= queue_bytes_ / 2;
}

DecisionTable::Flight& DecisionTable::NewFlight(std::vector<std::string> pieces, std::vector<Member> members) {
  const uint64_t id = members.front().sequence;
  auto& slot = flights_[id];
  slot = std::make_unique<Flight>(std::move(pieces), std::move(members), uint32_t(seeds_()));
  return *slot;
}

void DecisionTable::Admit(std::string text, EntryMark mark, bool excluded, TimePoint now, Decisions& out) {
  const uint64_t sequence = next_sequence_++;
  if (excluded) {
    // Nothing of it is sent: acknowledged in its place, so the resume
    // point moves past it once every entry before it has gone.
    acknowledgements_.Acknowledge(sequence, std::move(mark));
    return;
  }
  const size_t bytes = text.size();
  if (filling_ != nullptr && bytes <= PieceLimit() && filling_->pieces.front().size() + 1 + bytes <= BatchLimit()) {
    std::string& batch = filling_->pieces.front();
    batch.push_back('\n');
    batch.append(text);
    queued_bytes_ += 1 + bytes;
    filling_->entries.push_back({sequence, std::move(mark), batch.size()});
    return;
  }
  // A batch that this entry does not fit in is full: it may go now.
  const bool closed_batch = filling_ != nullptr;
  CloseBatch();
  std::vector<Member> members;
  members.push_back({sequence, std::move(mark), bytes});
  Flight& f = NewFlight(Cut(std::move(text), PieceLimit()), std::move(members));
  ++queued_;
  queued_bytes_ += QueuedBytes(f);
  // A batch goes once the next entry does not fit, or once the follow
  // loop has caught up; an entry longer than a batch goes on its own.
  if (f.pieces.size() == 1 && bytes < BatchLimit()) {
    // Room for the whole batch at once: growing it entry by entry would
    // copy it again and again.
    f.pieces.front().reserve(BatchLimit());
    filling_ = &f;
    if (!closed_batch) return;
  }
  TakeStarts(now, out);
}

void DecisionTable::CaughtUp(TimePoint now, Decisions& out) {
  if (filling_ == nullptr) return;
  CloseBatch();
  TakeStarts(now, out);
}

void DecisionTable::TakeStarts(TimePoint now, Decisions& out) {
  if (stopping_) return;
  JudgeCancelled(now, out);
  if (gate_.Closed()) return TakeProbe(now, out);
  // Entries in the window first, oldest first: next pieces and retries
  // whose time has come. The pieces of a long entry go alone.
  for (auto& [id, flight] : flights_) {
    Flight& f = *flight;
    if (id >= next_untaken_) break;
    if (calls_ >= limits_.window) return;
    const bool alone = f.pieces.size() > 1;
    if (alone && f.state == State::kInFlight) return;
    if (f.state == State::kWaiting && f.due <= now) f.state = State::kReady;
    if (f.state == State::kReady) {
      if (alone && calls_ > 0) return;
      if (!Paced(now, out)) return;
      StartCall(f, now, out);
      if (alone) return;
    } else if (f.state == State::kWaiting || f.state == State::kJudging) {
      out.wake_at = std::min(out.wake_at, f.due);
    }
  }
  // Then new entries, while the window has room.
  while (taken_ < limits_.window && calls_ < limits_.window && queued_ > (filling_ != nullptr ? 1u : 0u)) {
    auto next = flights_.lower_bound(next_untaken_);
    if (next->second->pieces.size() > 1 && calls_ > 0) return;  // it goes alone, once the others are answered
    if (!Paced(now, out)) return;
    Flight& f = TakeQueued();
    StartCall(f, now, out);
    if (f.pieces.size() > 1) return;
  }
}

void DecisionTable::TakeProbe(TimePoint now, Decisions& out) {
  if (probing_) return;
  if (now < gate_.ProbeAt()) {
    out.wake_at = std::min(out.wake_at, gate_.ProbeAt());
    return;
  }
  const bool new_entry_ready = queued_ > (filling_ != nullptr ? 1u : 0u) && calls_ == 0;
  Flight* probe = nullptr;
  if (refusing_everything_ && probe_new_next_ && new_entry_ready) {
    probe = &TakeQueued();
  } else {
    // The oldest entry held whose time has come.
    for (auto& [id, flight] : flights_) {
      if (id >= next_untaken_) break;
      Flight& f = *flight;
      if (f.state == State::kReady || (f.state == State::kWaiting && f.due <= now) ||
          (f.state == State::kWaiting && f.due == common::Clock::kNever)) {
        probe = &f;
        break;
      }
      if (f.state == State::kWaiting || f.state == State::kJudging) out.wake_at = std::min(out.wake_at, f.due);
    }
    if (probe == nullptr && refusing_everything_) {
      if (Flight* aside = OldestSetAside()) {
        Restore(*aside);
        probe = aside;
      }
    }
    if (probe == nullptr && new_entry_ready) probe = &TakeQueued();
  }
  if (probe == nullptr) return;
  probe_new_next_ = !probe_new_next_;
  probing_ = true;
  probe->probe = true;
  StartCall(*probe, now, out);
}

DecisionTable::Flight* DecisionTable::OldestSetAside() {
  for (auto& [id, flight] : flights_) {
    if (flight->state == State::kSetAside) return flight.get();
  }
  return nullptr;
}

DecisionTable::Flight& DecisionTable::TakeQueued() {
  Flight& f = *flights_.lower_bound(next_untaken_)->second;
  next_untaken_ = f.entries.back().sequence + 1;
  --queued_;
  queued_bytes_ -= QueuedBytes(f);
  ++taken_;
  f.state = State::kReady;
  return f;
}

bool DecisionTable::Paced(TimePoint now, Decisions& out) {
  if (limits_.rate <= 0) return true;
  if (!pace_slot_) pace_slot_ = pacer_.Reserve(now);
  if (*pace_slot_ > now) {
    out.wake_at = std::min(out.wake_at, *pace_slot_);
    return false;
  }
  pace_slot_.reset();
  return true;
}

void DecisionTable::StartCall(Flight& f, TimePoint now, Decisions& out) {
  if (f.restart) {
    f.restart = false;
    f.piece = 0;
    out.events.push_back({.kind = Event::Kind::kRetry});
  }
  f.state = State::kInFlight;
  f.sent = now;
  ++calls_;
  out.starts.push_back({f.id, f.pieces[f.piece], deadline_.Current()});
}

void DecisionTable::Outcome(uint64_t id, common::Status status, TimePoint now, Decisions& out) {
  Flight& f = *flights_.at(id);
  --calls_;
  const bool probe = f.probe;
  f.probe = false;
  if (probe) probing_ = false;
  if (status) {
    Succeeded(f, now, out);
  } else {
    f.state = State::kWaiting;
    f.due = common::Clock::kNever;
    f.restart = true;
    f.error = status.error();
    if (stopping_) return;  // cancelled by the shut-down: sent again next time, and no failure
    if (status.error().code() == kCancelled) {
      // Closing the link client cancels the calls in flight a moment
      // before Stop comes; nothing else of ours cancels a publish.
      f.state = State::kJudging;
      f.due = now + kCancelJudgement;
      out.wake_at = std::min(out.wake_at, f.due);
    } else {
      Failed(f, status.error(), probe, now, out);
    }
  }
  TakeStarts(now, out);
}

void DecisionTable::Succeeded(Flight& f, TimePoint now, Decisions& out) {
  ++successes_;
  failures_in_a_row_ = 0;
  refusals_in_a_row_ = 0;
  f.blips = 0;
  deadline_.Answered(now - f.sent);
  if (gate_.Closed()) OpenGate(now, out);
  if (refusing_everything_) TakenAgain(f);
  const bool last = f.piece + 1 == f.pieces.size();
  out.events.push_back({.kind = Event::Kind::kPublished,
                        .bytes = f.pieces[f.piece].size(),
                        .entries = last ? f.entries.size() : 0,
                        .realtime_usec = last ? f.entries.back().mark.realtime_usec : 0,
                        .took = now - f.sent});
  // The broker takes other entries: those it refused for good are skipped.
  while (set_aside_ > 0) Skip(*OldestSetAside(), out);
  if (!last) {
    // The next piece goes right away, ahead of everything else.
    ++f.piece;
    f.state = State::kReady;
    return;
  }
  Finish(f);
}

void DecisionTable::TakenAgain(const Flight& taken) {
  refusing_everything_ = false;
  for (auto& [id, flight] : flights_) {
    Flight& f = *flight;
    if (&f == &taken || !f.successes_at_refusal) continue;
    if (f.state == State::kSetAside) Restore(f);
    if (taken.refused) {
      // An entry it had refused: its refusals said nothing of the entries.
      f.attempts = EntryAttempts();
      f.successes_at_refusal.reset();
    } else if (f.state != State::kInFlight) {
      // A new entry: one more try each, skipped if refused after this
      // success.
      f.attempts.LastChance();
      f.successes_at_refusal = successes_ - 1;
    }
  }
}

void DecisionTable::Failed(Flight& f, const common::Error& error, bool probe, TimePoint now, Decisions& out) {
  out.events.push_back({.kind = Event::Kind::kFailed, .error = error});
  if (error.code() == kDeadlineExceeded) deadline_.TimedOut();
  const bool too_large = IsTooLarge(error);
  if (too_large || IsPermanent(error.code())) return RefusedForGood(f, error, too_large, probe, now, out);
  FailedTransiently(f, error, probe, now, out);
}

void DecisionTable::FailedTransiently(Flight& f, const common::Error& error, bool probe, TimePoint now,
                                      Decisions& out) {
  ++failures_in_a_row_;
  ++f.blips;
  f.state = State::kWaiting;
  f.due = common::Clock::kNever;
  if (gate_.Closed()) {
    // Calls already out when the gate closed say nothing new; the probe's
    // failure is what sets the next probe's time.
    if (probe) return ProbeFailed(error, now, out);
    gate_.Noted(error.message());
    return;
  }
  if (size_t(failures_in_a_row_) >= std::max<size_t>(kFailuresToClose, limits_.window)) {
    return CloseGate(error, now, out);
  }
  // A blip: this message alone goes again, at once for its first few
  // failures (a balancer may well send it elsewhere), then after its own
  // back-off.
  f.due = f.blips < kFailuresToClose ? now : now + f.backoff.Next();
  out.wake_at = std::min(out.wake_at, f.due);
}

void DecisionTable::CloseGate(const common::Error& error, TimePoint now, Decisions& out) {
  gate_.Failed(now, error.message());
  error_kind_ = KindOf(error);
  // The log names the oldest entry held.
  const Flight& oldest = *flights_.begin()->second;
  out.events.push_back(
      {.kind = Event::Kind::kOutageBegan, .error = error, .cursor = oldest.entries.front().mark.cursor});
  // Retries waiting for their own time wait for the gate instead.
  for (auto& [id, flight] : flights_) {
    if (id >= next_untaken_) break;
    if (flight->state == State::kWaiting && flight->attempts.Failures() == 0) flight->due = common::Clock::kNever;
  }
  out.wake_at = std::min(out.wake_at, gate_.ProbeAt());
}

void DecisionTable::ProbeFailed(const common::Error& error, TimePoint now, Decisions& out) {
  gate_.Failed(now, error.message());
  out.wake_at = std::min(out.wake_at, gate_.ProbeAt());
  std::string kind = KindOf(error);
  if (kind == error_kind_) return;
  error_kind_ = std::move(kind);
  out.events.push_back({.kind = Event::Kind::kErrorChanged, .error = error});
}

void DecisionTable::RefusedForGood(Flight& f, const common::Error& error, bool too_large, bool probe, TimePoint now,
                                   Decisions& out) {
  // Counted from the first refusal of the batch an entry came in: what the
  // broker took of that batch since then (its other halves) was taken
  // after the refusal too.
  if (!f.successes_at_refusal) f.successes_at_refusal = successes_;
  f.state = State::kReady;
  // An answer: the way to the broker works. While the broker refuses
  // everything, though, a refused probe grows the gate's wait like a
  // failed one.
  failures_in_a_row_ = 0;
  if (refusing_everything_) {
    if (probe) ProbeFailed(error, now, out);
  } else if (gate_.Closed()) {
    OpenGate(now, out);
  }
  if (!too_large && !f.refused && ++refusals_in_a_row_ > 2 * limits_.window && !refusing_everything_) {
    RefusingEverything(error, now, out);
  }
  f.refused = true;
  if (too_large) {
    const size_t refused = f.pieces[f.piece].size();
    if (f.entries.size() > 1) {
      LearnSizeLimit(refused, error, out);
      return Split(f);
    }
    if (refused <= kMinPieceBytes) return Skip(f, out);
    LearnSizeLimit(refused, error, out);
    return Recut(f, std::min(PieceLimit(), refused / 2));
  }
  if (f.entries.size() > 1) return Split(f);
  const auto verdict = f.attempts.Failed(error.code());
  // While the broker refuses everything, a refused entry waits set aside
  // for the next probe's outcome.
  if (refusing_everything_) return SetAside(f);
  if (verdict == EntryAttempts::Verdict::kRetry) {
    f.state = State::kWaiting;
    f.due = now + f.backoff.Next();
    out.wake_at = std::min(out.wake_at, f.due);
    return;
  }
  if (successes_ > *f.successes_at_refusal) return Skip(f, out);  // the broker took others meanwhile
  SetAside(f);
}

void DecisionTable::RefusingEverything(const common::Error& error, TimePoint now, Decisions& out) {
  refusing_everything_ = true;
  probe_new_next_ = false;
  size_t held = 0;
  for (const auto& [id, flight] : flights_) held += flight->entries.size();
  out.events.push_back({.kind = Event::Kind::kRefusesEverything, .error = error, .count = held});
  if (gate_.Closed()) return;
  gate_.Failed(now, error.message());
  error_kind_ = KindOf(error);
  // Every entry waiting waits for the probes.
  for (auto& [id, flight] : flights_) {
    if (id >= next_untaken_) break;
    if (flight->state == State::kWaiting) flight->due = common::Clock::kNever;
  }
  out.wake_at = std::min(out.wake_at, gate_.ProbeAt());
}

void DecisionTable::LearnSizeLimit(size_t bytes, const common::Error& error, Decisions& out) {
  const size_t limit = std::max(kMinPieceBytes, bytes / 2);
  if (limit >= size_limit_) return;
  // Said once: later halvings follow from the same limit.
  if (size_limit_ == SIZE_MAX) out.events.push_back({.kind = Event::Kind::kCut, .error = error, .bytes = limit});
  size_limit_ = limit;
}

void DecisionTable::Split(Flight& f) {
  std::string payload = std::move(f.pieces.front());
  const size_t half = f.entries.size() / 2;
  const size_t cut = f.entries[half - 1].end;
  std::vector<Member> second(std::make_move_iterator(f.entries.begin() + ptrdiff_t(half)),
                             std::make_move_iterator(f.entries.end()));
  f.entries.resize(half);
  for (Member& member : second) member.end -= cut + 1;
  std::vector<std::string> tail{payload.substr(cut + 1)};
  payload.resize(cut);
  f.pieces = {std::move(payload)};
  f.state = State::kReady;
  Flight& other = NewFlight(std::move(tail), std::move(second));
  other.state = State::kReady;
  other.restart = true;  // both halves count as sent again
  other.successes_at_refusal = f.successes_at_refusal;
  other.error = f.error;
  ++taken_;  // both are in the window
}

void DecisionTable::Recut(Flight& f, size_t piece_bytes) {
  std::string text;
  for (std::string& piece : f.pieces) text += piece;
  f.pieces = Cut(std::move(text), piece_bytes);
  f.piece = 0;
  f.restart = true;
  f.state = State::kReady;
}

void DecisionTable::SetAside(Flight& f) {
  f.state = State::kSetAside;
  --taken_;
  ++set_aside_;
  set_aside_bytes_ += QueuedBytes(f);
}

void DecisionTable::Restore(Flight& f) {
  --set_aside_;
  set_aside_bytes_ -= QueuedBytes(f);
  ++taken_;
  f.state = State::kReady;
}

void DecisionTable::Skip(Flight& f, Decisions& out) {
  out.events.push_back({.kind = Event::Kind::kSkipped,
                        .error = f.error,
                        .cursor = f.entries.front().mark.cursor,
                        .count = uint64_t(std::max(f.attempts.Failures(), 1))});
  Finish(f);
}

void DecisionTable::OpenGate(TimePoint now, Decisions& out) {
  const uint64_t attempts = gate_.Attempts();
  out.events.push_back({.kind = Event::Kind::kOutageEnded, .count = attempts, .took = gate_.Opened(now)});
  error_kind_.clear();
  failures_in_a_row_ = 0;
  // Everything held goes again, in journal order.
  for (auto& [id, flight] : flights_) {
    if (flight->state == State::kWaiting && flight->due == common::Clock::kNever) flight->due = now;
  }
}

void DecisionTable::Finish(Flight& f) {
  for (Member& member : f.entries) acknowledgements_.Acknowledge(member.sequence, std::move(member.mark));
  if (f.state == State::kSetAside) {
    --set_aside_;
    set_aside_bytes_ -= QueuedBytes(f);
  } else {
    --taken_;
  }
  flights_.erase(f.id);
}

void DecisionTable::JudgeCancelled(TimePoint now, Decisions& out) {
  std::vector<Flight*> due;
  for (auto& [id, flight] : flights_) {
    if (flight->state == State::kJudging && flight->due <= now) due.push_back(flight.get());
  }
  // Cancelled, and no Stop came within the moment: a failure after all,
  // with the status the call ended with.
  for (Flight* f : due) Failed(*f, *f->error, false, now, out);
}

std::optional<std::string> DecisionTable::OutageReport(TimePoint now) {
  if (!gate_.ReportDue(now)) return std::nullopt;
  size_t waiting = 0;
  for (const auto& [id, flight] : flights_) waiting += flight->entries.size();
  return "publishing has failed for " + DurationText(now - gate_.ClosedSince()) + ": " +
         std::to_string(gate_.Attempts()) + " attempts, " + std::to_string(waiting) +
         " entries waiting; last error: " + gate_.LastError();
}

bool DecisionTable::Consistent() const {
  size_t queued = 0, queued_bytes = 0, taken = 0, set_aside = 0, set_aside_bytes = 0, calls = 0, probes = 0;
  for (const auto& [id, flight] : flights_) {
    const Flight& f = *flight;
    if (f.id != id || f.entries.empty() || f.pieces.empty()) return false;
    if ((f.state == State::kQueued) != (id >= next_untaken_)) return false;
    switch (f.state) {
      case State::kQueued: ++queued, queued_bytes += QueuedBytes(f); break;
      case State::kSetAside: ++set_aside, set_aside_bytes += QueuedBytes(f); break;
      case State::kInFlight: ++calls, ++taken; break;
      default: ++taken;
    }
    probes += f.probe ? 1 : 0;
  }
  return queued == queued_ && queued_bytes == queued_bytes_ && taken == taken_ && set_aside == set_aside_ &&
         set_aside_bytes == set_aside_bytes_ && calls == calls_ && probes == (probing_ ? 1u : 0u) &&
         (filling_ == nullptr || filling_->state == State::kQueued);
}

}  // namespace delivery
