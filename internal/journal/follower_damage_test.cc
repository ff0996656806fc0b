// The follower on journal files damaged on purpose: a few bytes changed at
// a known object, files truncated before or while they are read, a resume
// point from elsewhere. Nothing here may end following for good or hand
// out what was not read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/journal/entry.h"
#include "internal/journal/follower.h"
#include "internal/journal/sigbus_guard.h"
#include "test/support/journal_damage.h"
#include "test/support/journal_texts.h"
#include "test/support/journal_writer.h"
#include "test/support/occurrences.h"
#include "test/support/process.h"

namespace journal {
namespace {

using std::chrono::milliseconds;
using testsupport::ExportEntry;

// Long enough for the unread-file report's second look, and a wait round
// after it.
constexpr milliseconds kPastTheSecondLook = UnreadFileReport::kSecondLookAfter + milliseconds(1200);

// Records what is handed over: the texts, and the cursors of entries that
// send nothing. on_hand runs on the follow loop's thread after each.
class Recorder final : public EntrySink {
 public:
  common::Status Hand(HandedEntry entry) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (entry.excluded) {
      nothing_sent_.emplace_back(entry.cursor);
    } else {
      texts_.push_back(std::move(entry.text));
    }
    if (on_hand) on_hand(texts_.size());
    changed_.notify_all();
    return {};
  }
  // Waits (at most 5 s) until count entries were handed over.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(5),
                             [&] { return texts_.size() + nothing_sent_.size() >= count; });
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
  }
  std::vector<std::string> nothing_sent() {
    std::lock_guard<std::mutex> hold(lock_);
    return nothing_sent_;
  }
  std::function<void(size_t texts)> on_hand;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_, nothing_sent_;
};

ExportEntry Entry(uint64_t usec, const std::string& message, const std::string& marker) {
  ExportEntry e;
  e.realtime_usec = usec;
  e.monotonic_usec = 1000;
  e.fields = {{"MESSAGE", message}, {"MARKER", marker}};
  return e;
}

class FollowerDamageTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }
  // Entries m1, m2, m3 (MARKER=mark<i>), written an hour ago.
  void WriteThree(const std::string& name) {
    uint64_t base = testsupport::NowUsec() - 3600ull * 1000000;
    ASSERT_TRUE(testsupport::AppendJournal(File(name), {Entry(base, "m1", "mark1"), Entry(base + 1000, "m2", "mark2"),
                                                        Entry(base + 2000, "m3", "mark3")}));
  }
  ReaderSettings Settings() const {
    ReaderSettings s;
    s.Path = dir_.path();
    return s;
  }
  // Follows until count entries were handed over and settle has passed,
  // then stops; the log.
  std::string Follow(ReaderSettings s, Recorder& sink, size_t count, milliseconds settle = milliseconds(100)) {
    testing::internal::CaptureStderr();
    auto follower = OpenFollower(std::move(s));
    EXPECT_TRUE(follower) << follower.error().message();
    if (!follower) return testing::internal::GetCapturedStderr();
    StopSignal stop;
    common::Error result("");
    std::thread follow([&] { result = (*follower)->FollowUntil(stop, sink); });
    EXPECT_TRUE(sink.WaitFor(count));
    if (during) during();
    std::this_thread::sleep_for(settle);  // nothing more may come
    stop.Notify();
    follow.join();
    unreadable_ = (*follower)->EntriesUnreadable();
    lost_ = (*follower)->EntriesLost();
    EXPECT_EQ(result.message(), "Timeout expired") << "following goes on";
    return testing::internal::GetCapturedStderr();
  }

  testsupport::TempDir dir_;
  std::map<std::string, uint64_t> unreadable_, lost_;
  // Runs once the first entries were handed over, before settling.
  std::function<void()> during;
};

// One damaged data object loses its entry, not the follower: the entries
// around it are handed out, the lost one is handed over as sending
// nothing (so a resume point moves past it), with one line naming it.
TEST_F(FollowerDamageTest, AnEntryThatCannotBeReadIsSkipped) {
  struct {
    const char* name;
    const char* reason;
    testsupport::DataDamage damage;
    const char* cause;
  } cases[] = {
      {"datum without \"=\"", "malformed_field", testsupport::DataDamage::kNoEquals,
       "failed to parse field: no \"=\" in \"MARKER_mark2\""},
      {"unknown compression flag", "unreadable_data", testsupport::DataDamage::kCompressionFlag,
       "failed to read message field: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File("d.journal"));
    WriteThree("d.journal");
    ASSERT_TRUE(testsupport::DamageDatum(File("d.journal"), "MARKER=mark2", c.damage));

    Recorder sink;
    std::string log = Follow(Settings(), sink, 3);
    std::vector<std::string> texts = sink.texts();
    ASSERT_EQ(texts.size(), 2u) << log;
    EXPECT_NE(texts[0].find("\"m1\""), std::string::npos);
    EXPECT_NE(texts[1].find("\"m3\""), std::string::npos);
    ASSERT_EQ(sink.nothing_sent().size(), 1u);
    std::string cursor = sink.nothing_sent()[0];
    EXPECT_TRUE(cursor.starts_with("s=")) << cursor;
    EXPECT_EQ(
        testsupport::Occurrences(log, "skipped journal entry \"" + cursor + "\", which cannot be read: " + c.cause), 1u)
        << log;
    EXPECT_EQ(unreadable_[c.reason], 1u);
  }
}

// A file libsystemd will not open is named once, not passed over in
// silence; the others are read.
TEST_F(FollowerDamageTest, AFileThatCannotBeOpenedIsNamedOnce) {
  WriteThree("good.journal");
  WriteThree("cut.journal");
  ASSERT_EQ(::truncate(File("cut.journal").c_str(), 100), 0);
  Recorder sink;
  std::string log = Follow(Settings(), sink, 3, kPastTheSecondLook);
  EXPECT_EQ(sink.texts().size(), 3u);
  EXPECT_EQ(testsupport::Occurrences(log, "journal file \"" + File("cut.journal") + "\" is not read: "), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "good.journal"), 0u) << log;
}

// Files read whole, however their directory is named, and a file that is
// still being created when it is first seen: none is named as unread.
TEST_F(FollowerDamageTest, FilesThatAreReadAreNotNamedAsUnread) {
  WriteThree("a.journal");
  testsupport::TempDir elsewhere;
  std::string link = elsewhere.path() + "/journal";
  std::filesystem::create_directory_symlink(dir_.path(), link);
  struct {
    const char* name;
    std::string path;
    bool rotate;  // a new file appears, empty at first, while followed
  } cases[] = {
      {"through a symbolic link", link, false},
      {"by a relative path", std::filesystem::relative(dir_.path()).string(), false},
      {"a new file", dir_.path(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(File("new.journal"));
    ReaderSettings s = Settings();
    s.Path = c.path;
    during = [&] {
      if (!c.rotate) return;
      testsupport::TempDir staging;
      ASSERT_TRUE(
          testsupport::AppendJournal(staging.path() + "/new.journal", {Entry(testsupport::NowUsec(), "new", "new")}));
      std::ofstream(File("new.journal")).close();  // as journald creates it, before its header is written
      std::this_thread::sleep_for(milliseconds(300));
      std::filesystem::copy_file(staging.path() + "/new.journal", File("new.journal"),
                                 std::filesystem::copy_options::overwrite_existing);
    };
    Recorder sink;
    std::string log = Follow(s, sink, 3, kPastTheSecondLook);
    EXPECT_EQ(testsupport::Occurrences(log, "is not read"), 0u) << log;
    EXPECT_EQ(sink.texts().size(), c.rotate ? 4u : 3u);
  }
}

// Entries missing between those read are named and counted: deleted
// before they were read (a file of the same journal is gone), or passed
// over inside a damaged file. What field matches leave out is no loss.
TEST_F(FollowerDamageTest, EntriesNeverReadAreNamedAndCounted) {
  struct {
    const char* name;
    bool damage;       // else the three entries after the first file's are deleted
    bool live;         // the file after them appears while the first is followed
    bool match;        // matches select entries 1 and 3 of the first file
    size_t handed;     // texts
    const char* line;  // "" for none
    const char* reason;
    uint64_t lost;
  } cases[] = {
      {"a file deleted", false, false, false, 6,
       "3 journal entries deleted before they were read (sequence numbers 4 to 6 of journal ", "deleted", 3},
      {"a file deleted while followed", false, true, false, 6,
       "3 journal entries deleted before they were read (sequence numbers 4 to 6 of journal ", "deleted", 3},
      {"a damaged sequence number", true, false, false, 8,
       "12 journal entries of journal file \"DIR/d.journal\" cannot be read (sequence numbers 9 to 20, written "
       "between ",
       "unreadable", 12},
      {"left out by matches", false, false, true, 2, "", "deleted", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove(file.path());
    ReaderSettings s = Settings();
    if (c.damage) {
      auto entries = testsupport::RealisticEntries(20, testsupport::NowUsec() - 3600ull * 1000000, "e");
      ASSERT_TRUE(testsupport::AppendJournal(File("d.journal"), entries));
      // libsystemd stops at an entry numbered beyond those after it.
      ASSERT_TRUE(testsupport::SetEntrySeqnum(File("d.journal"), 7, 1000000));
    } else {
      WriteThree("a.journal");
      testsupport::TempDir staging;
      uint64_t later = testsupport::NowUsec() - 1800ull * 1000000;
      ASSERT_TRUE(testsupport::AppendJournal(
          staging.path() + "/c.journal",
          {Entry(later, "c1", "mark1"), Entry(later + 1000, "c2", "mark2"), Entry(later + 2000, "c3", "mark3")}));
      ASSERT_TRUE(testsupport::Renumber(staging.path() + "/c.journal", File("a.journal"), 7));
      std::filesystem::copy_file(staging.path() + "/c.journal", File(c.live ? "c.staged" : "c.journal"));
    }
    // Moved in whole, as journald's files appear to a reader.
    during = [&] {
      if (c.live) std::filesystem::rename(File("c.staged"), File("c.journal"));
    };
    if (c.match) {
      s.Matches = {{"MARKER", "mark1"}, {"MARKER", "mark3"}};
      std::filesystem::remove(File("c.journal"));
    }
    Recorder sink;
    std::string log = Follow(s, sink, c.live ? 3 : c.handed, milliseconds(c.live ? 1000 : 100));
    EXPECT_EQ(sink.texts().size(), c.handed) << log;
    std::string line = c.line;
    if (size_t dir = line.find("DIR"); dir != std::string::npos) line.replace(dir, 3, dir_.path());
    if (!line.empty()) {
      EXPECT_EQ(testsupport::Occurrences(log, line), 1u) << log;
    }
    EXPECT_EQ(testsupport::Occurrences(log, "journal entr"), line.empty() ? 0u : 1u) << log;
    EXPECT_EQ(lost_[c.reason], c.lost);
  }
}

// A resume point later than every entry of the journal (from another
// machine's state file, or saved by a clock that was ahead) is not of this
// journal: following starts at the oldest entry, and says so with both
// times.
TEST_F(FollowerDamageTest, AResumePointAheadOfEveryEntryStartsAtTheOldest) {
  testsupport::TempDir elsewhere;
  ASSERT_TRUE(testsupport::AppendJournal(elsewhere.path() + "/other.journal",
                                         {Entry(testsupport::NowUsec() + 86400ull * 1000000, "tomorrow", "x")}));
  std::string text = testsupport::JournalTexts(elsewhere.path()).at(0);
  size_t at = text.find("\"Cursor\":\"") + 10;
  std::string foreign = text.substr(at, text.find('"', at) - at);
  WriteThree("d.journal");
  ReaderSettings s = Settings();
  s.ResumeAfter = foreign;
  Recorder sink;
  std::string log = Follow(s, sink, 3);
  EXPECT_EQ(sink.texts().size(), 3u);
  EXPECT_EQ(testsupport::Occurrences(
                log,
                "is later than every entry of the journal: it is not of this journal; following from the "
                "oldest entry (written "),
            1u)
      << log;
  EXPECT_EQ(testsupport::Occurrences(log, "1970"), 0u) << log;
}

// A file cut short while it is read: what was read from the lost part is
// zeros, and is not handed out; the loss is logged and counted.
TEST_F(FollowerDamageTest, AFileTruncatedWhileReadPublishesNothingItLost) {
  ASSERT_TRUE(InstallTruncationGuard());
  auto entries = testsupport::RealisticEntries(400, testsupport::NowUsec() - 3600ull * 1000000, "e");
  ASSERT_TRUE(testsupport::AppendJournal(File("t.journal"), entries));
  Recorder sink;
  sink.on_hand = [this](size_t texts) {
    if (texts == 1) {
      ASSERT_EQ(::truncate(File("t.journal").c_str(), 64 * 1024), 0);
    }
  };
  testing::internal::CaptureStderr();
  auto follower = OpenFollower(Settings());
  ASSERT_TRUE(follower);
  StopSignal stop;
  common::Error ended("");
  std::thread follow([&] { ended = (*follower)->FollowUntil(stop, sink); });
  std::this_thread::sleep_for(milliseconds(1000));
  stop.Notify();
  follow.join();
  std::string log = testing::internal::GetCapturedStderr();
  for (const std::string& t : sink.texts()) {
    EXPECT_EQ(t.find("{\"Fields\":{}"), std::string::npos) << "an entry of zeros was handed out";
    EXPECT_NE(t.find("\"_HOSTNAME\":\"fleet-node-17\""), std::string::npos) << t.substr(0, 300);
  }
  EXPECT_LT(sink.texts().size(), entries.size());
  EXPECT_EQ(testsupport::Occurrences(log, "journal file \"" + File("t.journal") + "\" was truncated while it was read"),
            1u)
      << log;
  EXPECT_GE((*follower)->EntriesUnreadable()["truncated"], 1u);
}

}  // namespace
}  // namespace journal
