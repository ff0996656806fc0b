// The follower on real journal files written by systemd-journal-remote.
#include "internal/journal/follower.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "internal/libsystemd/loader.h"
#include "test/support/gather_entry.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"

namespace journal {
namespace {

using std::chrono::milliseconds;
using testsupport::ExportEntry;

// Records the text of every entry handed over (excluded ones give none),
// and how many had been when reading caught up; optionally refuses them.
class RecordingSink final : public EntrySink {
 public:
  // Runs on the following thread. A refusal returns before anything is recorded or notified, so a
  // waiting test learns of it from the result of FollowUntil and not from the sink.
  common::Status Hand(HandedEntry entry) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (fail_) return common::Fail("sink refused");
    if (!entry.excluded) writes_.push_back(std::move(entry.text));
    changed_.notify_all();
    return {};
  }
  void CaughtUp() override {
    std::lock_guard<std::mutex> hold(lock_);
    // Stores how many texts had been recorded by the end of this round. Excluded entries are not
    // in that number, so it can be lower than the count of entries read.
    caught_up_.push_back(writes_.size());
    changed_.notify_all();
  }
  // Waits until reading has caught up with count entries handed over.
  bool WaitForCaughtUp(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    // Compares the latest round with an exact count. While b has been handed over and c has not, a
    // wait for 4 goes on; a round that ended with 5 would not satisfy it either.
    return changed_.wait_for(hold, timeout, [&] { return !caught_up_.empty() && caught_up_.back() == count; });
  }
  std::vector<size_t> caught_up() {
    std::lock_guard<std::mutex> hold(lock_);
    return caught_up_;
  }
  // Reaching or passing count is enough, and a count of 0 returns true at once. False means the
  // time ran out first.
  bool WaitFor(size_t count, milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return writes_.size() >= count; });
  }
  // Hands back a copy made under the lock, so a test can look through it while the following
  // thread goes on adding texts.
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> hold(lock_);
    return writes_;
  }
  // To be called before following starts: the flag is set here without taking the lock that Hand
  // holds when it reads it.
  void set_fail() { fail_ = true; }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> writes_;
  std::vector<size_t> caught_up_;
  bool fail_ = false;
};

// Runs FollowUntil on a thread of its own.
class Following {
 public:
  // The thread starts in the constructor's body, when all members already exist, because its
  // lambda uses follower_, stop_ and sink_ through this and later assigns result_.
  explicit Following(std::unique_ptr<JournalFollower> follower) : follower_(std::move(follower)) {
    thread_ = std::thread([this] { result_ = follower_->FollowUntil(stop_, sink_); });
  }
  // Covers tests that leave early through a failed ASSERT. Destroying a std::thread that is still
  // joinable terminates the process, so it is stopped and joined here unless Stop or Join has
  // already done that.
  ~Following() {
    if (thread_.joinable()) Stop();
  }
  RecordingSink& sink() { return sink_; }
  // Gives the test the follower while the thread is using it. CloseDuringFollowingEndsIt closes
  // the journal this way in mid-run; the entry counters are read after Stop.
  JournalFollower& follower() { return *follower_; }
  // Fires the stop signal and returns FollowUntil's result.
  common::Error Stop() {
    stop_.Notify();
    // The join has to come before result_ is read: it orders the thread's assignment before the
    // return below, so result_ needs no lock. It also means Stop can run once per object, since
    // joining a second time throws.
    thread_.join();
    return result_;
  }
  // Waits without firing the stop signal, for following that is expected to end by itself. If
  // nothing ends it, this blocks for good.
  void Join() { thread_.join(); }
  // Meaningful after Join or Stop; before that the thread may still be about to assign it.
  const common::Error& result() const { return result_; }

 private:
  std::unique_ptr<JournalFollower> follower_;
  StopSignal stop_;
  RecordingSink sink_;
  common::Error result_{""};
  std::thread thread_;
};

// The MESSAGE values of the handed-out texts, in order.
std::vector<std::string> Messages(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    // The opening quote in the search text keeps a longer field name that merely ends in MESSAGE
    // from matching. A text without the field is skipped, so the result can be shorter than the
    // input.
    size_t at = t.find("\"MESSAGE\":\"");
    if (at == std::string::npos) continue;
    // Skips the 11 characters of the search text, which leaves at on the first character of the
    // value.
    at += 11;
    // Ends at the next quote character, even an escaped one. A message holding \"q\" is cut at its
    // first inner quote, so compare such entries by their whole text instead.
    out.push_back(t.substr(at, t.find('"', at) - at));
  }
  return out;
}

// Builds an entry whose MESSAGE comes first, followed by the extra fields in the order given. The
// extras are a list of pairs, not a map, so one name can appear twice. The monotonic time is the
// same for each entry; tests tell entries apart by the realtime stamp.
ExportEntry Simple(uint64_t usec, std::string message, std::vector<std::pair<std::string, std::string>> extra = {}) {
  ExportEntry e;
  e.realtime_usec = usec;
  e.monotonic_usec = 1000;
  e.fields = {{"MESSAGE", std::move(message)}};
  for (auto& f : extra) e.fields.push_back(std::move(f));
  return e;
}

// GoogleTest makes a new fixture object for each test, so each one gets its own TempDir and does
// not see entries written by another.
class FollowerTest : public ::testing::Test {
 protected:
  std::string JournalFile() const { return dir_.path() + "/test.journal"; }
  void Write(const std::vector<ExportEntry>& entries) {
    // A failed ASSERT leaves this helper but not the test that called it: the test is marked as
    // failed and carries on with whatever the journal then holds.
    ASSERT_TRUE(testsupport::AppendJournal(JournalFile(), entries));
  }
  // Ten entries m0..m9 written an hour ago, one millisecond apart.
  void WriteTen() {
    std::vector<ExportEntry> entries;
    // One hour back in microseconds. That puts all ten entries after the start point "two hours
    // ago" and before the one an hour ahead, so the Since cases select either everything or
    // nothing.
    uint64_t base = testsupport::NowUsec() - 3600ull * 1000000;
    for (int i = 0; i < 10; ++i) entries.push_back(Simple(base + i * 1000, "m" + std::to_string(i)));
    Write(entries);
  }
  // Each call gives a fresh object with no start rule, matches or filter set, so changes made for
  // one case do not leak into the next.
  ReaderSettings Settings() const {
    ReaderSettings s;
    s.Path = dir_.path();
    s.EntryFormatter = EncodeEntry;
    return s;
  }
  std::unique_ptr<JournalFollower> Open(ReaderSettings s) {
    // EXPECT is used below because an ASSERT cannot return from a function with a result. The
    // error text is evaluated just when the check fails, so asking for it does no harm on success;
    // on failure the caller gets a null pointer.
    auto follower = OpenFollower(std::move(s));
    EXPECT_TRUE(follower) << follower.error().message();
    return follower ? std::move(*follower) : nullptr;
  }
  // Follows until count texts arrived (or a second passed) and stops.
  std::vector<std::string> Collect(ReaderSettings s, size_t count) {
    Following f(Open(std::move(s)));
    // The result is ignored on purpose: if too few texts arrive within the two seconds, the
    // caller's comparison of messages fails and shows which ones are absent.
    f.sink().WaitFor(count, milliseconds(2000));
    std::this_thread::sleep_for(milliseconds(150));  // nothing more may come
    // "Timeout expired" is what FollowUntil returns when the stop signal ended it, so any other
    // message means that following broke off by itself. Stop also joins the thread, which makes
    // the list read next final.
    EXPECT_EQ(f.Stop().message(), "Timeout expired");
    return Messages(f.sink().writes());
  }

  testsupport::TempDir dir_;
};

using Strings = std::vector<std::string>;

TEST_F(FollowerTest, StartRules) {
  WriteTen();
  // Since is in nanoseconds relative to the present: -7200 * 10^9 is two hours ago, and minus a
  // million hours reaches back about 114 years, before 1970, yet still fits in 64 signed bits. A
  // tail count of 3 gives m7 to m9, and counts above ten give all ten entries. Adding 1 to
  // UINT64_MAX gives 0, hence the empty result for the largest count.
  struct {
    const char* name;
    void (*set)(ReaderSettings&);
    Strings want;
  } cases[] = {
      {"no rule: from the oldest",
       [](ReaderSettings&) {},
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"num_from_tail 3", [](ReaderSettings& s) { s.NumFromTail = 3; }, {"m7", "m8", "m9"}},
      {"num_from_tail 10 of 10",
       [](ReaderSettings& s) { s.NumFromTail = 10; },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"num_from_tail 50",
       [](ReaderSettings& s) { s.NumFromTail = 50; },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"num_from_tail beyond libsystemd's skip limit",
       [](ReaderSettings& s) { s.NumFromTail = 2147483647; },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"num_from_tail one below the largest",
       [](ReaderSettings& s) { s.NumFromTail = UINT64_MAX - 1; },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"num_from_tail largest wraps to a skip of 0", [](ReaderSettings& s) { s.NumFromTail = UINT64_MAX; }, {}},
      {"since in the future", [](ReaderSettings& s) { s.Since = 3600ll * 1000000000; }, {}},
      {"since two hours ago",
       [](ReaderSettings& s) { s.Since = -7200ll * 1000000000; },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"since before 1970: from the oldest",
       [](ReaderSettings& s) { s.Since = -1000000ll * 3600 * 1000000000; },
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}},
      {"since wins over num_from_tail",
       [](ReaderSettings& s) {
         // Each rule alone would give a different result: an hour ahead selects nothing, while a
         // tail of 3 gives m7 to m9. The empty result therefore shows which one decides.
         s.Since = 3600ll * 1000000000;
         s.NumFromTail = 3;
       },
       {}},
  };
  for (const auto& c : cases) {
    ReaderSettings s = Settings();
    c.set(s);
    // For a case that wants nothing, the wait for 0 texts returns at once, and the pause inside
    // Collect is the whole time in which a wrong entry could show up.
    EXPECT_EQ(Collect(s, c.want.size()), c.want) << c.name;
  }
}

TEST_F(FollowerTest, NumFromTailWithExactlyThreeEntries) {
  uint64_t now = testsupport::NowUsec();
  // Steps of one microsecond are enough to give the entries distinct timestamps and so a definite
  // order.
  Write({Simple(now, "a"), Simple(now + 1, "b"), Simple(now + 2, "c")});
  ReaderSettings s = Settings();
  s.NumFromTail = 3;
  EXPECT_EQ(Collect(s, 3), (Strings{"a", "b", "c"}));
}

TEST_F(FollowerTest, SinceSeparatesOldFromRecent) {
  uint64_t now = testsupport::NowUsec();
  uint64_t hour = 3600ull * 1000000;
  // The entries are two hours, 30 minutes and 10 minutes old, so a start one hour back falls
  // between the first and the second.
  Write({Simple(now - 2 * hour, "old"), Simple(now - hour / 2, "recent1"), Simple(now - hour / 6, "recent2")});
  ReaderSettings s = Settings();
  s.Since = -3600ll * 1000000000;
  EXPECT_EQ(Collect(s, 2), (Strings{"recent1", "recent2"}));
}

TEST_F(FollowerTest, CursorHandsOutThatEntryAgain) {
  WriteTen();
  Following first(Open(Settings()));
  ASSERT_TRUE(first.sink().WaitFor(10, milliseconds(2000)));
  std::string fifth = first.sink().writes()[4];
  first.Stop();
  // Moves past the 10 characters of the search text to the start of the cursor, which is then
  // taken up to its closing quote.
  size_t at = fifth.find("\"Cursor\":\"") + 10;
  ReaderSettings s = Settings();
  s.Cursor = fifth.substr(at, fifth.find('"', at) - at);
  // A tail count set next to the cursor must not change the outcome: reading starts with m4 itself
  // and gives all six remaining entries. ResumeAfter differs in that it starts with the entry
  // after the cursor.
  s.NumFromTail = 0;
  EXPECT_EQ(Collect(s, 6), (Strings{"m4", "m5", "m6", "m7", "m8", "m9"}));
}

TEST_F(FollowerTest, MatchesSameFieldOrDifferentFieldsAnd) {
  uint64_t now = testsupport::NowUsec();
  Write({Simple(now, "a", {{"PRIORITY", "3"}, {"UNIT", "x"}}), Simple(now + 1, "b", {{"PRIORITY", "4"}, {"UNIT", "x"}}),
         Simple(now + 2, "c", {{"PRIORITY", "5"}, {"UNIT", "x"}}),
         Simple(now + 3, "d", {{"PRIORITY", "3"}, {"UNIT", "y"}})});
  ReaderSettings either = Settings();
  // Two values for one field are alternatives: a and d have priority 3, c has 5, and b with 4 is
  // left out.
  either.Matches = {{"PRIORITY", "3"}, {"PRIORITY", "5"}};
  EXPECT_EQ(Collect(either, 3), (Strings{"a", "c", "d"}));
  ReaderSettings both = Settings();
  // Different fields must all match, here UNIT=x together with priority 3 or 4. That drops c for
  // its priority 5, and d for its unit y although its priority fits.
  both.Matches = {{"UNIT", "x"}, {"PRIORITY", "3"}, {"PRIORITY", "4"}};
  EXPECT_EQ(Collect(both, 2), (Strings{"a", "b"}));
}

// An entry is skipped when any of its data objects is an excluded pair,
// whether or not the matches selected it; the skipped ones still count as
// read.
TEST_F(FollowerTest, ExclusionsSkipEntriesHoldingAnExcludedPair) {
  uint64_t now = testsupport::NowUsec();
  // Entry e carries TAG twice, so excluding "drop" has to find it even though "keep" is there as
  // well.
  Write({Simple(now, "a", {{"UNIT", "noisy"}, {"PRIORITY", "7"}}), Simple(now + 1, "b", {{"UNIT", "x"}}),
         Simple(now + 2, "c", {{"UNIT", "chatty"}, {"PRIORITY", "3"}}),
         Simple(now + 3, "d", {{"UNIT", "x"}, {"PRIORITY", "7"}}),
         Simple(now + 4, "e", {{"UNIT", "x"}, {"TAG", "keep"}, {"TAG", "drop"}}),
         Simple(now + 5, "f", {{"UNIT", "y"}, {"PRIORITY", "3"}})});
  using Exclude = std::map<std::string, std::vector<std::string>>;
  struct {
    const char* name;
    Exclude exclude;
    std::vector<FieldMatch> matches;
    Strings want;
  } cases[] = {
      {"nothing excluded", {}, {}, {"a", "b", "c", "d", "e", "f"}},
      {"one field, one value", {{"UNIT", {"noisy"}}}, {}, {"b", "c", "d", "e", "f"}},
      {"one field, a list", {{"UNIT", {"noisy", "chatty"}}}, {}, {"b", "d", "e", "f"}},
      {"any of two fields", {{"UNIT", {"chatty"}}, {"PRIORITY", {"7"}}}, {}, {"b", "e", "f"}},
      {"a repeated field's other value", {{"TAG", {"drop"}}}, {}, {"a", "b", "c", "d", "f"}},
      {"value compared whole", {{"UNIT", {"nois", "noisy2"}}}, {}, {"a", "b", "c", "d", "e", "f"}},
      {"with matches", {{"PRIORITY", {"7"}}}, {{"UNIT", "x"}, {"UNIT", "noisy"}}, {"b", "e"}},
  };
  for (const auto& c : cases) {
    ReaderSettings s = Settings();
    s.Matches = c.matches;
    s.Filter = EntryFilter(c.exclude, {}, {});
    Following f(Open(s));
    f.sink().WaitFor(c.want.size(), milliseconds(2000));
    // WaitFor is content once the expected number is reached, so this pause gives an entry that
    // should have been excluded time to appear.
    std::this_thread::sleep_for(milliseconds(150));
    f.Stop();
    EXPECT_EQ(Messages(f.sink().writes()), c.want) << c.name;
    // Without matches all six entries are selected. The one case with matches takes UNIT x or
    // noisy, which is a, b, d and e, so 4; excluding priority 7 then removes a and d, leaving 2
    // handed over and 2 counted as excluded.
    uint64_t selected = c.matches.empty() ? 6 : 4;
    EXPECT_EQ(f.follower().EntriesRead(), selected) << c.name;
    EXPECT_EQ(f.follower().EntriesExcluded(), selected - c.want.size()) << c.name;
  }
}

// Field lists change only which members "Fields" has: every kept field,
// the cursor and the timestamps are byte for byte what the entry gives
// without them, whatever bytes the values hold.
TEST_F(FollowerTest, FieldListsKeepOnlyTheFieldsAskedFor) {
  uint64_t now = testsupport::NowUsec();
  // The length 15 is given explicitly because BIN holds a zero byte, at which a plain C string
  // would end. The three entries cover awkward bytes and an empty value, a repeated name, and an
  // entry that keeps just its MESSAGE when _CMDLINE is dropped.
  Write({Simple(now, "first <b> & \"q\"",
                {{"BIN", std::string("a\0b\nc\xff\xed\xa0\x80<&>\xe2\x80\xa8", 15)},
                 {"EMPTY", ""},
                 {"_CMDLINE", "/usr/bin/x --flag"},
                 {"PRIORITY", "6"}}),
         Simple(now + 1, "second", {{"DUP", "one"}, {"DUP", "two"}, {"_CMDLINE", "y"}}),
         Simple(now + 2, "only dropped fields", {{"_CMDLINE", "z"}})});
  // Every entry as gathered without lists.
  std::vector<EntryRecord> whole;
  ReaderSettings plain = Settings();
  // The formatter runs on the following thread and adds to whole by reference. Collect joins that
  // thread before it returns, so whole is complete and no longer changing when it is read below.
  plain.EntryFormatter = [&whole](const EntryRecord& record) -> common::Result<std::string> {
    whole.push_back(record);
    return EncodeEntry(record);
  };
  ASSERT_EQ(Collect(plain, 3).size(), 3u);
  ASSERT_EQ(whole.size(), 3u);

  struct {
    const char* name;
    std::vector<std::string> include, drop;
  } cases[] = {
      {"include only", {"MESSAGE", "BIN", "DUP", "NOT_IN_ANY_ENTRY"}, {}},
      {"exclude only", {}, {"_CMDLINE", "EMPTY"}},
      {"include, then exclude", {"MESSAGE", "BIN", "_CMDLINE"}, {"_CMDLINE"}},
      {"nothing left but cursor and timestamps", {"NOT_IN_ANY_ENTRY"}, {}},
  };
  for (const auto& c : cases) {
    EntryFilter filter({}, c.include, c.drop);
    std::vector<std::string> want;
    for (const EntryRecord& record : whole) {
      // The expected text starts from a copy of the unfiltered record, which keeps the cursor and
      // timestamps, and then gets an empty field map filled again with the kept names. Encoding it
      // gives what the follower must produce byte for byte.
      EntryRecord kept = record;
      kept.Fields = FieldMap();
      for (const auto& [name, value] : record.Fields) {
        // The expectation asks the same Keeps as the filter under test, so this loop would not
        // notice a wrong rule. That is why Keeps is also checked against fixed answers at the end
        // of the test.
        if (filter.Keeps(name)) kept.Fields.Set(name, value);
      }
      want.push_back(*EncodeEntry(kept));
    }
    ReaderSettings s = Settings();
    s.Filter = filter;
    Following f(Open(s));
    ASSERT_TRUE(f.sink().WaitFor(3, milliseconds(2000))) << c.name;
    f.Stop();
    EXPECT_EQ(f.sink().writes(), want) << c.name;
  }
  // Spot checks of the rule itself, on the first entry.
  EntryFilter include_then_drop({}, {"MESSAGE", "BIN", "_CMDLINE"}, {"_CMDLINE"});
  EXPECT_TRUE(include_then_drop.Keeps("BIN"));
  // A name on both lists is dropped: the second list takes away from what the first one lets
  // through.
  EXPECT_FALSE(include_then_drop.Keeps("_CMDLINE"));
  // Once the include list has entries, a name that is not on it is left out.
  EXPECT_FALSE(include_then_drop.Keeps("PRIORITY"));
  // Names are compared with regard to case, so "bin" is not "BIN".
  EXPECT_FALSE(include_then_drop.Keeps("bin"));
}

TEST_F(FollowerTest, NewestEntryHonoursTheMatchesAndIgnoresTheStartRules) {
  uint64_t base = testsupport::NowUsec() - 60ull * 1000000;
  Write({Simple(base, "a", {{"UNIT", "x"}}), Simple(base + 5, "b", {{"UNIT", "y"}}),
         Simple(base + 9, "c", {{"UNIT", "x"}})});
  // With UNIT=y the answer is base + 5 although a newer entry exists at base + 9, because that one
  // does not match. When no entry matches, the result is a successful 0 and not an error.
  struct {
    std::vector<FieldMatch> matches;
    uint64_t newest;
  } cases[] = {
      {{}, base + 9},
      {{{"UNIT", "y"}}, base + 5},
      {{{"UNIT", "x"}, {"UNIT", "y"}}, base + 9},
      {{{"UNIT", "z"}}, 0},
  };
  for (const auto& c : cases) {
    ReaderSettings s = Settings();
    s.Matches = c.matches;
    s.NumFromTail = 1;
    auto newest = NewestEntryRealtimeUsec(s);
    ASSERT_TRUE(newest) << newest.error().message();
    EXPECT_EQ(*newest, c.newest) << c.matches.size() << " matches";
  }
  ReaderSettings missing = Settings();
  missing.Path = dir_.path() + "/absent";
  auto failed = NewestEntryRealtimeUsec(missing);
  ASSERT_FALSE(failed);
  // Compares just the start of the message, since the rest depends on the temporary directory's
  // path.
  EXPECT_TRUE(failed.error().message().starts_with("failed to open journal in directory")) << failed.error().message();
}

TEST_F(FollowerTest, BinaryValuesSurviveWithTheirLength) {
  Write({Simple(testsupport::NowUsec(), "plain",
                {{"BIN", std::string("a\0b\nc\xff\xed\xa0\x80<&>\xe2\x80\xa8", 15)}, {"EMPTY", ""}})});
  Following f(Open(Settings()));
  ASSERT_TRUE(f.sink().WaitFor(1, milliseconds(2000)));
  f.Stop();
  std::string text = f.sink().writes()[0];
  EXPECT_NE(text.find(R"("BIN":"a\u0000b\nc\ufffd\ufffd\ufffd\ufffd\u003c\u0026\u003e\u2028")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("EMPTY":"")"), std::string::npos);
  // A raw newline would split the entry over two lines; the one inside BIN must appear in escaped
  // form.
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The last value libsystemd enumerates for a repeated name is the one kept;
// the storage order, not the written order, decides which that is.
TEST_F(FollowerTest, RepeatedFieldKeepsLastEnumeratedValue) {
  uint64_t now = testsupport::NowUsec();
  Write({Simple(now, "first", {{"DUP", "two"}}), Simple(now + 1, "second", {{"DUP", "one"}, {"DUP", "two"}})});
  // The test asks libsystemd itself which value comes last instead of assuming one, then compares
  // the gathered record with that answer.
  auto& lib = libsystemd::Systemd();
  auto open = lib.Function(libsystemd::sd_journal_open_directory_fn);
  auto next = lib.Function(libsystemd::sd_journal_next_fn);
  auto enumerate = lib.Function(libsystemd::sd_journal_enumerate_data_fn);
  auto close = lib.Function(libsystemd::sd_journal_close_fn);
  auto fns = ObtainEntryFunctions();
  ASSERT_TRUE(open && next && enumerate && close && fns);
  libsystemd::sd_journal* j = nullptr;
  ASSERT_GE((*open)(&j, dir_.path().c_str(), 0), 0);
  ASSERT_GT((*next)(j), 0);
  // The first step after opening lands on the first entry and this one on "second", the entry with
  // two DUP values.
  ASSERT_GT((*next)(j), 0);
  std::string last;
  const void* data;
  size_t length;
  while ((*enumerate)(j, &data, &length) > 0) {
    // The datum is a NAME=value block with a length and no promised terminator, so the string is
    // built from both. Each DUP found overwrites last, and dropping the 4 characters of "DUP="
    // leaves the value.
    std::string datum(static_cast<const char*>(data), length);
    if (datum.starts_with("DUP=")) last = datum.substr(4);
  }
  auto record = testsupport::GatherEntry(j, *fns);
  (*close)(j);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Fields.at("DUP"), last);
}

// An entry's text is handed over whole, however long: cutting it into
// pieces is the carrier's job.
TEST_F(FollowerTest, LongTextsAreHandedOverWhole) {
  Write({Simple(testsupport::NowUsec(), "x")});
  // The sizes are 65536, one byte more, and 131172, which is over twice the first, so cutting at
  // 65536 would show as more than one write or a shorter text.
  for (size_t size : {size_t(65536), size_t(65537), size_t(2 * 65536 + 100)}) {
    ReaderSettings s = Settings();
    s.EntryFormatter = [size](const EntryRecord&) -> common::Result<std::string> {
      std::string text(size, 'a');
      // A different last byte shows that the end of the text arrived, which the size alone would
      // not prove.
      text.back() = 'z';
      return text;
    };
    Following f(Open(s));
    ASSERT_TRUE(f.sink().WaitFor(1, milliseconds(2000)));
    f.Stop();
    auto writes = f.sink().writes();
    ASSERT_EQ(writes.size(), 1u) << size;
    EXPECT_EQ(writes[0].size(), size);
    EXPECT_EQ(writes[0].back(), 'z');
  }
}

TEST_F(FollowerTest, FailingSinkOrFormatterEndsFollowing) {
  Write({Simple(testsupport::NowUsec(), "x")});
  {
    auto follower = Open(Settings());
    StopSignal stop;
    RecordingSink sink;
    sink.set_fail();
    // FollowUntil runs on the test's own thread here and nobody fires stop, so the refusal itself
    // has to end the call.
    EXPECT_EQ(follower->FollowUntil(stop, sink).message(), "sink refused");
  }
  ReaderSettings s = Settings();
  s.EntryFormatter = [](const EntryRecord&) -> common::Result<std::string> { return common::Fail("cannot format"); };
  auto follower = Open(s);
  StopSignal stop;
  RecordingSink sink;
  // The formatter's error comes back unchanged as the result of following, just as the sink's
  // does.
  EXPECT_EQ(follower->FollowUntil(stop, sink).message(), "cannot format");
}

TEST_F(FollowerTest, StopWhileIdleReturnsWithinAWait) {
  Write({Simple(testsupport::NowUsec(), "x")});
  Following f(Open(Settings()));
  ASSERT_TRUE(f.sink().WaitFor(1, milliseconds(2000)));
  // Gives the loop time to finish reading and settle into its wait, so that the stop arrives while
  // it is idle.
  std::this_thread::sleep_for(milliseconds(250));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(f.Stop().message(), "Timeout expired");
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(400));
}

// Each time it has read everything there is, before it waits, the follow
// loop tells the sink it has caught up.
TEST_F(FollowerTest, AppendedEntriesAreHandedOut) {
  Write({Simple(testsupport::NowUsec(), "before")});
  Following f(Open(Settings()));
  ASSERT_TRUE(f.sink().WaitFor(1, milliseconds(2000)));
  ASSERT_TRUE(f.sink().WaitForCaughtUp(1, milliseconds(2000)));
  // The first round ended with one text, so the existing entry was handed over before the sink was
  // told of catching up.
  EXPECT_EQ(f.sink().caught_up().front(), 1u);
  Write(testsupport::RealisticEntries(3, testsupport::NowUsec(), "later"));
  ASSERT_TRUE(f.sink().WaitFor(4, milliseconds(3000)));
  EXPECT_TRUE(f.sink().WaitForCaughtUp(4, milliseconds(2000)));
  f.Stop();
  auto messages = Messages(f.sink().writes());
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "before");
  EXPECT_TRUE(messages[3].starts_with("later 2:"));
}

// With a gather time, a change that comes soon after the last one taken
// up waits for it, and what comes meanwhile is read in the same round:
// two entries 300 ms apart end one round, not two.
TEST_F(FollowerTest, ChangesWithinTheGatherTimeAreReadInOneRound) {
  Write({Simple(testsupport::NowUsec(), "before")});
  ReaderSettings settings = Settings();
  settings.Gather = milliseconds(2500);
  Following f(Open(std::move(settings)));
  ASSERT_TRUE(f.sink().WaitForCaughtUp(1, milliseconds(2000)));
  Write({Simple(testsupport::NowUsec(), "a")});
  ASSERT_TRUE(f.sink().WaitForCaughtUp(2, milliseconds(3000))) << "the first change is taken up at once";
  Write({Simple(testsupport::NowUsec(), "b")});
  std::this_thread::sleep_for(milliseconds(300));
  Write({Simple(testsupport::NowUsec(), "c")});
  // Both b and c fall into the gather time that began when a was taken up. The limit of six
  // seconds leaves room for the 2.5 seconds of gathering and the reading after it.
  ASSERT_TRUE(f.sink().WaitForCaughtUp(4, milliseconds(6000)));
  f.Stop();
  EXPECT_EQ(Messages(f.sink().writes()), (Strings{"before", "a", "b", "c"}));
  auto rounds = f.sink().caught_up();
  // The rounds should end at 1, 2 and 4 texts. A 3 would mean that a round closed after b and
  // before c arrived.
  EXPECT_EQ(std::count(rounds.begin(), rounds.end(), 3u), 0) << "b and c came in one round";
}

// Files written between opening and the first wait are found only when
// libsystemd sets up its watches, which tells of them with no event.
TEST_F(FollowerTest, EntriesWrittenBeforeTheFirstWaitAreHandedOut) {
  // The order matters: the journal is opened on an empty directory, then the entries are written,
  // and following starts last. With the thread started before the write, the entries could arrive
  // after the first wait and the case would not be tested.
  auto follower = Open(Settings());
  Write(testsupport::RealisticEntries(2, testsupport::NowUsec(), "early"));
  Following f(std::move(follower));
  ASSERT_TRUE(f.sink().WaitFor(2, milliseconds(3000)));
  f.Stop();
  EXPECT_EQ(Messages(f.sink().writes()).size(), 2u);
}

TEST_F(FollowerTest, ClosedJournalIsNeverTouched) {
  Write({Simple(testsupport::NowUsec(), "x")});
  auto follower = Open(Settings());
  ASSERT_TRUE(follower->CloseJournal());
  ASSERT_TRUE(follower->CloseJournal()) << "a second close does nothing";
  StopSignal stop;
  RecordingSink sink;
  // A closed follower answers with an error of its own, and the empty sink checked next shows that
  // no entry was read first.
  EXPECT_EQ(follower->FollowUntil(stop, sink).message(), "failed to iterate journal: the journal is closed");
  EXPECT_TRUE(sink.writes().empty());
}

TEST_F(FollowerTest, CloseDuringFollowingEndsIt) {
  Write({Simple(testsupport::NowUsec(), "x")});
  Following f(Open(Settings()));
  ASSERT_TRUE(f.sink().WaitFor(1, milliseconds(2000)));
  std::this_thread::sleep_for(milliseconds(150));
  ASSERT_TRUE(f.follower().CloseJournal());
  // Join and not Stop: firing the stop signal could end the loop with "Timeout expired" and hide
  // whether closing the journal did it.
  f.Join();
  EXPECT_EQ(f.result().message(), "received error event: -1");
}

TEST_F(FollowerTest, OpenFailuresAreWordedExactly) {
  WriteTen();
  // PATH stands for the temporary directory, whose name is known at run time only; the loop puts
  // the real one in before comparing. Wants without PATH are compared as they are.
  struct {
    void (*set)(ReaderSettings&);
    std::string want;
  } cases[] = {
      {[](ReaderSettings& s) { s.Path += "/missing"; },
       "failed to open journal in directory \"PATH/missing\": no such file or directory"},
      {[](ReaderSettings& s) {
         s.Matches = {{"", "x"}};
       },
       "failed to add match: invalid argument"},
      {[](ReaderSettings& s) { s.Cursor = "bogus"; }, "failed to seek to cursor \"bogus\": invalid argument"},
  };
  for (const auto& c : cases) {
    ReaderSettings s = Settings();
    c.set(s);
    auto follower = OpenFollower(s);
    ASSERT_FALSE(follower);
    std::string want = c.want;
    if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, dir_.path());
    EXPECT_EQ(follower.error().message(), want);
  }
}

// Resuming after each entry of a directory where another file (another
// machine's journal) has entries with the very same timestamps: following
// continues with the entry after the resume point, and nothing is taken
// for vacuumed.
TEST_F(FollowerTest, ResumePointBesideEntriesWithTheSameTimestamp) {
  uint64_t base = testsupport::NowUsec() - 3600ull * 1000000;
  for (const char* machine : {"a", "b"}) {
    std::vector<ExportEntry> entries;
    for (int i = 0; i < 6; ++i) {
      // The integer division pairs the entries: 0 and 1 share base, 2 and 3 are at base + 1000, 4
      // and 5 at base + 2000. With both files that makes four entries for each timestamp.
      entries.push_back(Simple(base + uint64_t(i / 2) * 1000, std::string(machine) + std::to_string(i),
                               {{"_MACHINE_ID", std::string(32, machine[0] == 'a' ? '1' : '2')}}));
    }
    ASSERT_TRUE(testsupport::AppendJournal(dir_.path() + "/" + machine + ".journal", entries));
  }
  // The order and cursors of a reading from the start.
  std::vector<std::string> messages, cursors;
  {
    ReaderSettings s = Settings();
    s.EntryFormatter = [&](const EntryRecord& r) -> common::Result<std::string> {
      // One cursor is stored per formatted entry, so cursors[k] belongs to messages[k]. The vector
      // is filled on the following thread and read after Stop has joined it.
      cursors.push_back(r.Cursor);
      return EncodeEntry(r);
    };
    Following f(Open(s));
    ASSERT_TRUE(f.sink().WaitFor(12, milliseconds(5000)));
    f.Stop();
    messages = Messages(f.sink().writes());
  }
  ASSERT_EQ(messages.size(), 12u);
  // Leaves out the last cursor, since no entry follows it to compare with.
  for (size_t k = 0; k + 1 < cursors.size(); ++k) {
    SCOPED_TRACE("resuming after " + messages[k]);
    ReaderSettings s = Settings();
    s.ResumeAfter = cursors[k];
    testing::internal::CaptureStderr();
    auto follower = OpenFollower(s);
    // Ends the capture before any ASSERT can leave the test; otherwise stderr would stay
    // redirected. It covers the opening alone, so the check below concerns what was logged while
    // the resume point was being sought.
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(follower);
    EXPECT_EQ(log.find("no longer in the journal"), std::string::npos) << log;
    Following f(std::move(*follower));
    ASSERT_TRUE(f.sink().WaitFor(1, milliseconds(5000)));
    f.Stop();
    EXPECT_EQ(Messages(f.sink().writes())[0], messages[k + 1]);
  }
}

// The entries deleted between a resume point and the entry reading goes
// on from, told by the cursors' sequence numbers when they can tell.
TEST(EntriesBetweenTest, SequenceNumbersOfOneJournalOnly) {
  // The result is the newer number minus the older minus one, with i read as hexadecimal: 1a and
  // 10 are 26 and 16, which leaves 9 between, and 11 directly after 10 leaves 0. Differing s
  // values, falling numbers, an empty cursor or an i that is not hexadecimal give no answer, which
  // is distinct from 0.
  struct {
    const char* older;
    const char* newer;
    std::optional<uint64_t> between;
  } cases[] = {
      {"s=ab;i=10;b=1;m=2;t=3;x=4", "s=ab;i=1a;b=1;m=2;t=5;x=6", 9},  // hexadecimal
      {"s=ab;i=10;t=3", "s=ab;i=11;t=4", 0},
      {"s=ab;i=10", "s=cd;i=20", std::nullopt},  // another journal
      {"s=ab;i=20", "s=ab;i=10", std::nullopt},  // not in order
      {"s=ab;i=10", "", std::nullopt},           // nothing landed on
      {"s=ab;i=zz", "s=ab;i=20", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EntriesBetween(c.older, c.newer), c.between) << c.older << " " << c.newer;
}

}  // namespace
}  // namespace journal
