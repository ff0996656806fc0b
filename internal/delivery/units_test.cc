// The delivery mode's small parts, each driven by a table: the order in
// which acknowledgements become the resume point, the back-off's waits,
// the pace's slots and the gate's probes on a hand-driven clock, the
// verdicts on refusals and the deadline of a publish.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <sys/stat.h>

#include "internal/delivery/acknowledgement_order.h"
#include "internal/delivery/backoff.h"
#include "internal/delivery/call_deadline.h"
#include "internal/delivery/entry_attempts.h"
#include "internal/delivery/outage_gate.h"
#include "internal/delivery/pacer.h"
#include "internal/delivery/state_file.h"
#include "test/support/manual_clock.h"
#include "test/support/process.h"

namespace delivery {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Entries are numbered from 0 and may be acknowledged in any order; the resume point may not pass
// one that is still missing. In the gap case, 2 and 3 wait behind 1 while the point stays at c0,
// and the arrival of 1 moves it straight to c3 with nothing left waiting.
TEST(AcknowledgementOrderTest, ResumePointFollowsTheOldestGap) {
  struct Step {
    uint64_t acknowledged;
    const char* resume_point;  // after this step; nullptr: none yet
    size_t waiting_ahead;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{0, "c0", 0}, {1, "c1", 0}, {2, "c2", 0}}},
      {"newest first", {{2, nullptr, 1}, {1, nullptr, 2}, {0, "c2", 0}}},
      {"gap closed in the middle", {{0, "c0", 0}, {2, "c0", 1}, {3, "c0", 2}, {1, "c3", 0}, {4, "c4", 0}}},
      {"repeat is ignored", {{0, "c0", 0}, {0, "c0", 0}, {1, "c1", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcknowledgementOrder order;
    std::string last;
    for (const Step& step : c.steps) {
      // The time is 1000 plus the entry's number, so the check below can work it out from the
      // cursor: "c3" must go with 1003.
      order.Acknowledge(step.acknowledged, {"c" + std::to_string(step.acknowledged), 1000 + step.acknowledged});
      auto changed = order.TakeChanged();
      // Nothing is handed out when the point did not move, as after a repeat, so last keeps the
      // cursor from an earlier step.
      if (changed) last = changed->cursor;
      // last starts empty, which is what a nullptr in the table stands for.
      EXPECT_EQ(last, step.resume_point ? step.resume_point : "") << "after " << step.acknowledged;
      EXPECT_EQ(order.WaitingAhead(), step.waiting_ahead) << "after " << step.acknowledged;
      EXPECT_EQ(order.ResumeRealtimeUsec(), last.empty() ? 0 : 1000 + std::stoull(last.substr(1)));
    }
  }
}

// A point is handed out once. After Unsaved the same point must come out again, even though no new
// acknowledgement arrived, or a failed save would be lost until the next one.
TEST(AcknowledgementOrderTest, AFailedSaveIsTakenAgain) {
  AcknowledgementOrder order;
  order.Acknowledge(0, {"c0", 1});
  ASSERT_TRUE(order.TakeChanged());
  EXPECT_FALSE(order.TakeChanged());
  order.Unsaved();
  auto again = order.TakeChanged();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cursor, "c0");
}

// The waits are random, so the test checks bounds instead of values, with three seeds for each
// case. In the first case the ceiling would go from 1600 to 3200 ms and stops at 2000. In the last
// one the first wait is already above the cap, so the cap holds from the start.
TEST(BackoffTest, WaitsDoubleUpToTheCapWithJitterInTheUpperHalf) {
  struct {
    nanoseconds first, cap;
    std::vector<milliseconds> ceilings;
  } cases[] = {
      {milliseconds(100),
       milliseconds(2000),
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800), milliseconds(1600),
        milliseconds(2000), milliseconds(2000)}},
      {milliseconds(50),
       milliseconds(120),
       {milliseconds(50), milliseconds(100), milliseconds(120), milliseconds(120)}},
      {milliseconds(300), milliseconds(100), {milliseconds(100), milliseconds(100)}},
  };
  for (const auto& c : cases) {
    for (uint32_t seed : {1u, 7u, 12345u}) {
      Backoff backoff(seed, c.first, c.cap);
      for (milliseconds ceiling : c.ceilings) {
        // Read before Next, since it is the ceiling of the wait about to be drawn.
        EXPECT_EQ(backoff.Ceiling(), ceiling);
        nanoseconds wait = backoff.Next();
        EXPECT_GE(wait, ceiling / 2);
        EXPECT_LE(wait, ceiling);
      }
    }
  }
}

// At ten a second the slots are 100 ms apart: three calls at once get 0, 100 and 200 ms, and a
// call at 150 ms still gets 300, the next free one. At four a second, a call after 2000 quiet ms
// gets a slot at once, but the one after it waits until 2250: the unused slots are not made up
// for.
TEST(PacerTest, SlotsAreEvenAndNeverBunchedAfterAQuietSpell) {
  struct Step {
    milliseconds advance_before;  // the clock moves, then a slot is reserved
    milliseconds slot_after_start;
  };
  struct {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  } cases[] = {
      {"no pace",
       0,
       {{milliseconds(0), milliseconds(0)}, {milliseconds(0), milliseconds(0)}, {milliseconds(5), milliseconds(5)}}},
      {"ten a second",
       10,
       {{milliseconds(0), milliseconds(0)},
        {milliseconds(0), milliseconds(100)},
        {milliseconds(0), milliseconds(200)},
        {milliseconds(150), milliseconds(300)}}},
      {"quiet spell",
       4,
       {{milliseconds(0), milliseconds(0)},
        {milliseconds(2000), milliseconds(2000)},
        {milliseconds(0), milliseconds(2250)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later than the clock's zero, where the pacer's next slot begins, so the first slot must come
    // from now.
    const common::Clock::TimePoint start{std::chrono::seconds(1)};
    common::Clock::TimePoint now = start;
    Pacer pacer(c.rate);
    for (const Step& step : c.steps) {
      // The clock moves only by the table's steps, not to the slot handed out, so calls can pile
      // up ahead of it.
      now += step.advance_before;
      EXPECT_EQ(pacer.Reserve(now) - start, nanoseconds(step.slot_after_start));
    }
  }
}

// The permanent failures of an entry add up whatever their codes are: counts 1 to 3 are retried
// and 4 gives up. Passing failures in between neither add to that count nor reset it, which is why
// the third case gives up on its fourth kInvalidArgument, five other failures later.
TEST(EntryAttemptsTest, VerdictsByCode) {
  using Verdict = EntryAttempts::Verdict;
  struct Step {
    std::optional<int> code;
    Verdict verdict;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
    bool last_chance_after_first = false;
  } cases[] = {
      {"refused for good: three retries, then given up",
       {{kInvalidArgument, Verdict::kRetry},
        {kInvalidArgument, Verdict::kRetry},
        {kInvalidArgument, Verdict::kRetry},
        {kInvalidArgument, Verdict::kGiveUp}}},
      {"each permanent code",
       {{kFailedPrecondition, Verdict::kRetry},
        {kOutOfRange, Verdict::kRetry},
        {kUnimplemented, Verdict::kRetry},
        {kInvalidArgument, Verdict::kGiveUp}}},
      {"passing refusals do not count towards giving up",
       {{kInvalidArgument, Verdict::kRetry},
        {14 /* Unavailable */, Verdict::kRetry},
        {kResourceExhausted, Verdict::kRetry},
        {7 /* PermissionDenied */, Verdict::kRetry},
        {std::nullopt, Verdict::kRetry},
        {kDeadlineExceeded, Verdict::kRetry},
        {kInvalidArgument, Verdict::kRetry},
        {kInvalidArgument, Verdict::kRetry},
        {kInvalidArgument, Verdict::kGiveUp}}},
      {"a last chance: the next refusal gives up",
       {{kInvalidArgument, Verdict::kRetry}, {kInvalidArgument, Verdict::kGiveUp}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryAttempts attempts;
    int step = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(attempts.Failed(s.code), s.verdict) << "step " << step;
      // Failures counts passing and permanent failures alike, so it equals the number of steps
      // done. The increment also makes step 1 after the first failure, which the next line relies
      // on.
      EXPECT_EQ(attempts.Failures(), ++step);
      // Sets the permanent count to 3, so the second refusal makes it 4 and gives up instead of
      // being retried.
      if (c.last_chance_after_first && step == 1) attempts.LastChance();
    }
  }
}

// Timeouts double the deadline from 1 s to 2, 4 and 8, then to 10 where doubling would give 16. An
// answer after 2500 ms leaves it as it is, and one after 200 ms brings it back to 1 s at once, not
// step by step.
TEST(CallDeadlineTest, GrowsAfterTimeoutsUntilAQuickAnswer) {
  enum Event { kTimedOut, kSlowAnswer, kQuickAnswer };
  struct Step {
    Event event;
    std::chrono::seconds next;
  };
  const std::vector<Step> steps = {
      {kTimedOut, 2s},  {kTimedOut, 4s},    {kSlowAnswer, 4s},  {kTimedOut, 8s},    {kTimedOut, 10s},
      {kTimedOut, 10s}, {kSlowAnswer, 10s}, {kQuickAnswer, 1s}, {kQuickAnswer, 1s},
  };
  CallDeadline deadline(1s);
  EXPECT_EQ(deadline.Current(), 1s);
  int step = 0;
  for (const Step& s : steps) {
    if (s.event == kTimedOut) deadline.TimedOut();
    if (s.event == kSlowAnswer) deadline.Answered(2500ms);
    if (s.event == kQuickAnswer) deadline.Answered(200ms);
    EXPECT_EQ(deadline.Current(), s.next) << "step " << step++;
  }
}

// The gate's probes: waits that double from 100 ms up to the cap, each in
// the upper half of its ceiling; a report at most a minute; a fresh start
// after it opened.
TEST(OutageGateTest, ProbesBackOffReportsAreSpacedAndOpeningStartsAfresh) {
  testsupport::ManualClock clock;
  OutageGate gate(7);
  EXPECT_FALSE(gate.Closed());
  // True only for the failure that closes the gate; the second one adds to the count and replaces
  // the error text.
  EXPECT_TRUE(gate.Failed(clock.Now(), "first"));
  EXPECT_FALSE(gate.Failed(clock.Now(), "second"));  // already closed
  EXPECT_EQ(gate.Attempts(), 2u);
  EXPECT_EQ(gate.LastError(), "second");
  // The second failure drew again and moved the probe, so the wait seen first in the loop has a
  // ceiling of 200 ms.
  nanoseconds ceiling = OutageGate::kFirstProbe * 2;  // the first wait was drawn already
  for (int i = 0; i < 12; ++i) {
    auto wait = gate.ProbeAt() - clock.Now();
    EXPECT_GE(wait, ceiling / 2) << i;
    EXPECT_LE(wait, ceiling) << i;
    // Moves exactly to the probe's time, so the next wait is measured from the moment of the
    // failure.
    clock.Advance(wait);
    gate.Failed(clock.Now(), "again");
    // The ceilings run 200, 400, 800, 1600 and 3200 ms, then stay at 5 s.
    ceiling = std::min<nanoseconds>(ceiling * 2, OutageGate::kProbeCap);
  }
  // The twelve waits add up to 41.2 s at most: 6.2 s for the first five and 35 s for the seven at
  // the cap. The gate closed before the first of them, with no time passing in between.
  EXPECT_FALSE(gate.ReportDue(clock.Now()));  // under a minute so far
  clock.Advance(OutageGate::kReportEvery);
  EXPECT_TRUE(gate.ReportDue(clock.Now()));
  EXPECT_FALSE(gate.ReportDue(clock.Now()));  // once a minute at most
  auto closed_for = clock.Now() - gate.ClosedSince();
  EXPECT_EQ(gate.Opened(clock.Now()), closed_for);
  EXPECT_FALSE(gate.Closed());
  // An open gate has nothing to report, however long ago the last report was.
  EXPECT_FALSE(gate.ReportDue(clock.Now() + 1h));
  EXPECT_TRUE(gate.Failed(clock.Now(), "next outage"));
  // The count starts over when the gate closes again, so the earlier outage's failures are not in
  // it.
  EXPECT_EQ(gate.Attempts(), 1u);
  // Without a new back-off this wait would be drawn from the 5 s ceiling the last outage had
  // reached.
  EXPECT_LE(gate.ProbeAt() - clock.Now(), nanoseconds(OutageGate::kFirstProbe));
}

TEST(StateFileTest, RefusedPlacesNameTheFile) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/state";
  struct {
    const char* name;
    std::string path;
    // Puts the obstacle in place just before Open runs. An ASSERT in it leaves only the lambda,
    // not the test.
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"missing directory", dir.path() + "/nowhere/state", [] {},
       "state file " + dir.path() + "/nowhere/state: directory " + dir.path() + "/nowhere: no such file or directory"},
      {"a FIFO", path, [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "state file " + path + ": not a regular file"},
      {"directory is a file", dir.path() + "/plain/state", [&] { dir.Write("plain", "x"); },
       "state file " + dir.path() + "/plain/state: " + dir.path() + "/plain is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case may have made at the shared path, such as the FIFO; removing an
    // absent file is no error.
    std::filesystem::remove(path);
    c.make();
    // For the FIFO this also shows that the place is checked by lstat alone: opening a FIFO could
    // wait for its other end.
    auto opened = StateFile::Open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.error);
  }
}

// Only names of the exact mkstemp form are removed: "a1B2c3" has six characters and goes,
// "keepme1" has seven and stays.
TEST(StateFileTest, OneOwnerAtATimeAndLeftoversRemoved) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/state";
  dir.Write("state.a1B2c3", "left by a save that was interrupted");
  dir.Write("state.keepme1", "not a temporary of ours");
  {
    auto first = StateFile::Open(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE((*first)->Saved());
    EXPECT_FALSE(std::filesystem::exists(path + ".a1B2c3"));
    EXPECT_TRUE(std::filesystem::exists(path + ".keepme1"));
    // Refused although it is the same process, because flock treats each open of the lock file as
    // a separate holder.
    auto second = StateFile::Open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "state file " + path + ": another process holds it (lock " + path + ".lock)");
    // The refused attempt must leave the first owner able to save. The end of this block then
    // destroys it and frees the lock for the next Open.
    ASSERT_TRUE((*first)->Save("s=1;i=2"));
  }
  auto again = StateFile::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Saved(), "s=1;i=2");
}

// The first save makes the file whole; later ones rewrite it in place,
// longer or shorter, and a new owner reads the last one.
TEST(StateFileTest, SavesRewriteTheFileInPlace) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/state";
  // A rename would put a different file at the path, so an unchanged inode number shows that a
  // save wrote in place.
  auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
  };
  {
    auto file = StateFile::Open(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->Save("s=1;i=2"));
    // Taken after the first save, which had no file to rewrite and so made one by a rename.
    const ino_t made = inode();
    // The file grows from 39 to 62 bytes and shrinks back to 39. The shorter save is the one that
    // needs the truncation: without it the exact comparison below would find the tail of the
    // longer cursor.
    for (const std::string cursor : {"s=1;i=20000;x=9d8c7b6a5f4e3d2c", "s=1;i=3"}) {
      ASSERT_TRUE((*file)->Save(cursor));
      EXPECT_EQ(inode(), made) << cursor;
      EXPECT_EQ(testsupport::ReadFile(path), "kelm-bot resume point 1\ncursor " + cursor + "\n");
    }
    // Both marks are set here, so this syncs the file's data and then its directory.
    ASSERT_TRUE((*file)->Sync());
  }
  auto again = StateFile::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Saved(), "s=1;i=3");
  // This owner found the file already there and opened it for rewriting in Open, so its first save
  // needs no rename.
  ASSERT_TRUE((*again)->Save("s=1;i=4"));
  EXPECT_EQ(testsupport::ReadFile(path), "kelm-bot resume point 1\ncursor s=1;i=4\n");
}

}  // namespace
}  // namespace delivery
