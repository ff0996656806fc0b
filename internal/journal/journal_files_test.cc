// The journal files as this process sees them: their headers, the
// report of files libsystemd leaves unread, and the gaps the sequence
// numbers show. Real journal files from systemd-journal-remote; time is
// driven by hand.
#include "internal/journal/journal_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "internal/common/file_descriptor.h"
#include "internal/journal/sequence_gaps.h"
#include "internal/journal/unread_files.h"
#include "test/support/journal_damage.h"
#include "test/support/journal_writer.h"
#include "test/support/occurrences.h"
#include "test/support/process.h"

namespace journal {
namespace {

using std::chrono::milliseconds;

// count entries a second apart, written an hour ago.
std::vector<testsupport::ExportEntry> Entries(size_t count) {
  std::vector<testsupport::ExportEntry> entries;
  uint64_t base = testsupport::NowUsec() - 3600ull * 1000000;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({.realtime_usec = base + i * 1000000,
                       .monotonic_usec = 1000 + i,
                       .fields = {{"MESSAGE", "entry " + std::to_string(i)}}});
  }
  return entries;
}

class JournalFilesTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.path() + "/" + name; }
  void Write(const std::string& name, size_t count) {
    ASSERT_TRUE(testsupport::AppendJournal(File(name), Entries(count)));
  }
  testsupport::TempDir dir_;
};

TEST_F(JournalFilesTest, TheHeaderSaysWhatTheFileHolds) {
  Write("a.journal", 3);
  std::optional<FileHeader> header = ReadFileHeader(File("a.journal"));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->state, FileHeader::State::kOffline);
  EXPECT_EQ(header->entries, 3u);
  EXPECT_EQ(header->head_seqnum, 1u);
  EXPECT_EQ(header->tail_seqnum, 3u);
  EXPECT_EQ(header->seqnum_id.size(), 32u);
  EXPECT_EQ(header->tail_realtime_usec - header->head_realtime_usec, 2000000u);

  testsupport::TempDir other;
  EXPECT_FALSE(ReadFileHeader(other.Write("x.journal", std::string(300, 'x'))));
  EXPECT_FALSE(ReadFileHeader(other.path() + "/missing.journal"));
}

// The report, with the descriptors libsystemd would hold played by this
// test's own.
class UnreadFileReportTest : public JournalFilesTest {
 protected:
  void SetUp() override {
    for (const char* name : {"a.journal", "b.journal"}) Write(name, 1);
  }
  // Looks (at start + at) and returns what was logged.
  std::string Look(JournalFileIndex& index, milliseconds at) {
    testing::internal::CaptureStderr();
    report_.Look(index, index.List(), start_ + at);
    return testing::internal::GetCapturedStderr();
  }
  common::FileDescriptor Open(const std::string& name) {
    return common::FileDescriptor(::open(File(name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  UnreadFileReport report_;
  const UnreadFileReport::TimePoint start_ = std::chrono::steady_clock::now();
};

TEST_F(UnreadFileReportTest, AFileNotOpenAtTheSecondLookIsNamedOnce) {
  auto a = Open("a.journal");
  JournalFileIndex index({dir_.path()});
  EXPECT_EQ(Look(index, milliseconds(0)), "") << "the first look only notes";
  EXPECT_TRUE(report_.Waiting());
  std::string log = Look(index, milliseconds(1000));
  EXPECT_EQ(testsupport::Occurrences(log, "journal file \"" + File("b.journal") + "\" is not read: "), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "a.journal"), 0u) << log;
  EXPECT_FALSE(report_.Waiting());
  EXPECT_EQ(Look(index, milliseconds(5000)), "");
}

// A file being created while it is first seen is opened by libsystemd a
// moment later: that is no loss.
TEST_F(UnreadFileReportTest, AFileOpenedBeforeTheSecondLookIsNotNamed) {
  auto a = Open("a.journal");
  JournalFileIndex index({dir_.path()});
  Look(index, milliseconds(0));
  auto b = Open("b.journal");
  EXPECT_EQ(Look(index, milliseconds(1000)), "");
  EXPECT_FALSE(report_.Waiting());
}

// A directory named through a symbolic link or a relative path holds the
// same files as its real path.
TEST_F(UnreadFileReportTest, FilesAreTheSameByAnyPath) {
  auto a = Open("a.journal");
  auto b = Open("b.journal");
  testsupport::TempDir elsewhere;
  std::string link = elsewhere.path() + "/link";
  std::filesystem::create_directory_symlink(dir_.path(), link);
  std::string relative = std::filesystem::relative(dir_.path()).string();
  for (const std::string& path : {link, relative}) {
    SCOPED_TRACE(path);
    UnreadFileReport fresh;
    report_ = fresh;
    JournalFileIndex index({path});
    Look(index, milliseconds(0));
    EXPECT_EQ(Look(index, milliseconds(1000)), "");
  }
}

// A file that was open and is not any more is judged again, and a new
// file by the name of one that was read is a file of its own.
TEST_F(UnreadFileReportTest, AFileLeftUnreadLaterIsNamed) {
  auto a = Open("a.journal");
  auto b = Open("b.journal");
  JournalFileIndex index({dir_.path()});
  Look(index, milliseconds(0));
  EXPECT_EQ(Look(index, milliseconds(1000)), "");
  a.Reset();
  std::filesystem::remove(File("a.journal"));
  Write("a.journal", 1);  // a new file by the old name, not opened
  Look(index, milliseconds(2000));
  std::string log = Look(index, milliseconds(3000));
  EXPECT_EQ(testsupport::Occurrences(log, "journal file \"" + File("a.journal") + "\" is not read: "), 1u) << log;
  b.Reset();
  Write("c.journal", 1);  // a change that makes the report look at descriptors again
  Look(index, milliseconds(5000));
  log = Look(index, milliseconds(6000));  // names c; b gets its second look
  log += Look(index, milliseconds(7000));
  EXPECT_EQ(testsupport::Occurrences(log, " is not read: "), 2u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "b.journal"), 1u) << log;
}

// When the process holds every descriptor its limit allows, the files
// left unread are put down to that, in one line with the limit.
TEST_F(UnreadFileReportTest, FilesLeftUnreadForLackOfDescriptorsAreCountedInOneLine) {
  JournalFileIndex index({dir_.path()});
  Look(index, milliseconds(0));
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) open += fd.path().empty() ? 0 : 1;
  rlimit low = saved;
  low.rlim_cur = open + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string log = Look(index, milliseconds(1000));
  std::string again = Look(index, milliseconds(2000));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(testsupport::Occurrences(log, "2 journal files are not read for lack of descriptors: this process has "),
            1u)
      << log;
  EXPECT_EQ(testsupport::Occurrences(log, " and may have at most " + std::to_string(open + 4) + " "), 1u) << log;
  EXPECT_EQ(testsupport::Occurrences(log, "is not read: libsystemd"), 0u) << log;
  EXPECT_EQ(again, "") << "said once while it lasts";
  EXPECT_TRUE(report_.Waiting()) << "looked at again until they can be opened";
}

// The sequence numbers, driven by cursors made by hand over real files.
class SequenceGapsTest : public JournalFilesTest {
 protected:
  void SetUp() override {
    Write("a.journal", 5);  // 1..5
    id_ = ReadFileHeader(File("a.journal"))->seqnum_id;
  }
  std::string Cursor(uint64_t seqnum, const std::string& id = "") const {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(seqnum));
    return "s=" + (id.empty() ? id_ : id) + ";i=" + hex + ";b=0;m=0;t=0;x=0";
  }
  // Reads the sequence numbers in order; the gaps they show.
  std::vector<SequenceGap> Read(SequenceGaps& gaps, JournalFileIndex& index, std::vector<uint64_t> seqnums) {
    std::vector<SequenceGap> found;
    for (uint64_t seqnum : seqnums) {
      if (auto gap = gaps.Read(Cursor(seqnum), 1000000 * seqnum, index)) found.push_back(*gap);
    }
    return found;
  }
  std::string id_;
};

TEST_F(SequenceGapsTest, AJumpIsAGapNamedByWhereItsEntriesWere) {
  Write("c.journal", 3);
  ASSERT_TRUE(testsupport::Renumber(File("c.journal"), File("a.journal"), 9));  // 9..11: 6..8 were deleted
  JournalFileIndex index({dir_.path()});
  index.List();
  struct {
    const char* name;
    std::vector<uint64_t> read;
    const char* reason;  // "" for none
    uint64_t first, last;
  } cases[] = {
      {"in order", {1, 2, 3, 4, 5, 9, 10}, "deleted", 6, 8},
      {"older after newer", {1, 3, 2, 4}, "unreadable", 2, 2},
      {"passed over inside a file", {1, 2, 5}, "unreadable", 3, 4},
      {"from the second file on", {9, 10, 11}, "", 0, 0},
      {"a number beyond every file is damaged", {1, 2, 1000, 4, 5}, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceGaps gaps;
    std::vector<SequenceGap> found = Read(gaps, index, c.read);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].reason, c.reason);
    EXPECT_EQ(found[0].first, c.first);
    EXPECT_EQ(found[0].last, c.last);
    EXPECT_EQ(found[0].path, found[0].reason == "deleted" ? "" : File("a.journal"));
  }
}

// Entries that may be in a file whose header cannot be read (one not
// readable to this user, say) are not put down as deleted.
TEST_F(SequenceGapsTest, AGapAFileThatCannotBeReadMayHoldIsUnreadable) {
  dir_.Write("u.journal", std::string(300, 'x'));
  JournalFileIndex index({dir_.path()});
  index.List();
  SequenceGaps gaps;
  std::vector<SequenceGap> found = Read(gaps, index, {1, 2, 3, 4, 5, 9});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "unreadable");
  EXPECT_EQ(found[0].path, "");
  EXPECT_NE(found[0].Describe().find("they are in a journal file that is not read"), std::string::npos);
}

// Gaps by the hundred (a journal vacuumed again and again under a reader
// far behind) give ten lines a minute and a sum of the rest.
TEST(GapLinesTest, TenLinesAMinuteThenASum) {
  GapLines lines;
  const auto start = std::chrono::steady_clock::now();
  SequenceGap gap{
      .reason = "deleted", .seqnum_id = "abc", .first = 5, .last = 6, .after_usec = 0, .before_usec = 0, .path = ""};
  testing::internal::CaptureStderr();
  for (int i = 0; i < 25; ++i) lines.Tell(gap, start + std::chrono::seconds(i));
  lines.Flush(start + std::chrono::seconds(30));
  std::string first_minute = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  lines.Flush(start + std::chrono::seconds(61));
  lines.Tell(gap, start + std::chrono::seconds(62));
  std::string after = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testsupport::Occurrences(first_minute, "deleted before they were read"), 10u) << first_minute;
  EXPECT_EQ(testsupport::Occurrences(first_minute, "more journal entries"), 0u) << first_minute;
  EXPECT_EQ(testsupport::Occurrences(after, "30 more journal entries were never read, in 15 more gaps"), 1u) << after;
  EXPECT_EQ(testsupport::Occurrences(after, "deleted before they were read"), 1u) << after;
}

TEST_F(SequenceGapsTest, TheLineSaysHowManyWhichAndWhen) {
  SequenceGap deleted{
      .reason = "deleted", .seqnum_id = "abc", .first = 6, .last = 8, .after_usec = 1, .before_usec = 2, .path = ""};
  EXPECT_TRUE(
      deleted.Describe().starts_with("3 journal entries deleted before they were read (sequence numbers 6 to 8 "
                                     "of journal abc, written between 1970-01-01 "))
      << deleted.Describe();
  SequenceGap one{.reason = "unreadable",
                  .seqnum_id = "abc",
                  .first = 7,
                  .last = 7,
                  .after_usec = 0,
                  .before_usec = 0,
                  .path = "/x.journal"};
  EXPECT_EQ(one.Describe(),
            "1 journal entry of journal file \"/x.journal\" cannot be read (sequence number 7): libsystemd passes "
            "over them, the file is damaged; they are not shipped");
}

// At the end of the journal, a file no longer written that holds entries
// after the last one read is one libsystemd stopped reading inside.
TEST_F(SequenceGapsTest, AFileLeftBeforeItsEndIsCountedAtTheEndOfTheJournal) {
  JournalFileIndex index({dir_.path()});
  index.List();
  SequenceGaps gaps;
  Read(gaps, index, {1, 2});
  std::vector<SequenceGap> found = gaps.AtEnd(index);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].reason, "unreadable");
  EXPECT_EQ(found[0].first, 3u);
  EXPECT_EQ(found[0].last, 5u);
  EXPECT_EQ(found[0].path, File("a.journal"));
  EXPECT_TRUE(gaps.AtEnd(index).empty()) << "counted once";

  // A file being written (online) may have grown past what was read.
  const char online = 1;
  ASSERT_TRUE(testsupport::WriteAt(File("a.journal"), 16, &online, 1));
  JournalFileIndex written({dir_.path()});
  written.List();
  SequenceGaps fresh;
  Read(fresh, written, {1, 2});
  EXPECT_TRUE(fresh.AtEnd(written).empty());
}

}  // namespace
}  // namespace journal
