// "bad message" from libsystemd while following (journald rotating or
// vacuuming a file under the reader), made on purpose by a stand-in
// library. Its own binary, because the process-wide loader is changed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "internal/journal/follower.h"
#include "internal/libsystemd/loader.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"

namespace journal {
namespace {

// Accepts every entry and only counts it. The count is atomic because Hand runs on the follow
// thread while the test thread polls it.
class Sink final : public EntrySink {
 public:
  common::Status Hand(HandedEntry) override {
    ++writes;
    return {};
  }
  std::atomic<int> writes{0};
};

TEST(BadMessageTest, TriedAgainWhereAskedOtherwiseFollowingEnds) {
  libsystemd::OverrideSystemdNamesForTest({KELM_BADMSG_SHIM});
  // dlopen on a library that is already loaded gives the same instance, so the failures set here
  // reach the calls made through the loader.
  auto fail_next =
      reinterpret_cast<void (*)(int, int)>(dlsym(dlopen(KELM_BADMSG_SHIM, RTLD_NOW), "kelm_shim_fail_next"));
  ASSERT_NE(fail_next, nullptr);
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::AppendJournal(dir.path() + "/t.journal",
                                         testsupport::RealisticEntries(20, testsupport::NowUsec(), "e")));
  // Three failures stay within the five retries, so all 20 entries arrive with three retry lines.
  // A hundred outlast them: five retry lines, then EBADMSG after the fifth entry.
  struct {
    const char* name;
    bool retry;
    int failures;
    int want_writes;
    std::optional<int> want_code;  // of the error that ends following; nullopt: the stop's
    int want_retry_lines;
  } cases[] = {
      {"not asked", false, 1, 5, EBADMSG, 0},
      {"passes within the retries", true, 3, 20, std::nullopt, 3},
      {"persists", true, 100, 5, EBADMSG, JournalFollower::kBadMessageRetries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderSettings settings;
    settings.Path = dir.path();
    settings.RetryBadMessage = c.retry;
    settings.EntryFormatter = EncodeEntry;
    auto follower = OpenFollower(settings);
    ASSERT_TRUE(follower) << follower.error().message();
    fail_next(5, c.failures);
    Sink sink;
    StopSignal stop;
    testing::internal::CaptureStderr();
    std::optional<common::Error> ended;
    std::thread follow([&] { ended = (*follower)->FollowUntil(stop, sink); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Running into the deadline does not fail here; the comparison of writes below reports it.
    while (sink.writes < c.want_writes && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Where following is to fail, the fifth write comes before the error, so stopping at once
    // could end it with "Timeout expired" instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every retry is over
    stop.Notify();
    // Only after the join may ended be read here, since the follow thread writes it without a
    // lock.
    follow.join();
    std::string log = testing::internal::GetCapturedStderr();
    // The library is shared by all cases, so its failures are cleared before the next one opens
    // its follower.
    fail_next(-1, 0);
    EXPECT_EQ(sink.writes, c.want_writes);
    ASSERT_TRUE(ended);
    if (c.want_code) {
      EXPECT_EQ(ended->code(), c.want_code) << ended->message();
      EXPECT_EQ(ended->message(), "failed to iterate journal: bad message");
    } else {
      EXPECT_EQ(ended->message(), "Timeout expired");
    }
    int lines = 0;
    for (size_t at = log.find("trying again after processing"); at != std::string::npos;
         at = log.find("trying again after processing", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, c.want_retry_lines) << log;
  }
}

}  // namespace
}  // namespace journal
