/*
 * Runs SilentSettings over a table of settings and compares the exact lines it returns, using real
 * temporary directories for the journal path. Each case sets the topic, start offset, path and
 * resuming flag, and an empty list means there is nothing to report.
 */
#include "internal/uploader/silent_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test/support/process.h"

namespace uploader {
namespace {

// Since is in nanoseconds; the reported text is in seconds, so kSecond / 2 reads "0.5s".
constexpr int64_t kSecond = 1000000000;

TEST(SilentSettingsTest, NamesEachStateThatShipsNothing) {
  // The first stays empty, the second gets a journal file at its top, and the third gets one only
  // a directory further down.
  testsupport::TempDir empty, flat, nested;
  flat.Write("system.journal", "");
  ::mkdir((nested.path() + "/0123456789abcdef0123456789abcdef").c_str(), 0700);
  // The name ending in a tilde must count as a journal file too, or the nested case would report a
  // line.
  nested.Write("0123456789abcdef0123456789abcdef/system@1.journal~", "");
  struct {
    const char* name;
    std::string topic;
    int64_t since;
    std::string path;
    bool resuming;
    std::vector<std::string> lines;
  } cases[] = {
      {"Usual", "journal", -3600 * kSecond, "", false, {}},
      {"EmptyTopic",
       "",
       0,
       "",
       false,
       {"uploader.log.upload_topic is empty: every entry is published to the topic \"\""}},
      {"FutureStart",
       "t",
       90 * kSecond,
       "",
       false,
       {"uploader.log.journal.since is 90s, a start in the future: entries written before then are not read"}},
      {"FutureStartOfAFraction",
       "t",
       kSecond / 2,
       "",
       false,
       {"uploader.log.journal.since is 0.5s, a start in the future: entries written before then are not read"}},
      // A resume point wins over since.
      {"FutureStartWhileResuming", "t", 90 * kSecond, "", true, {}},
      {"EmptyDirectory",
       "t",
       0,
       empty.path(),
       false,
       {"uploader.log.journal.path \"" + empty.path() +
        "\" holds no journal files: nothing is read until one appears there"}},
      {"DirectoryWithAFile", "t", 0, flat.path(), false, {}},
      {"DirectoryWithAMachineDirectory", "t", 0, nested.path(), false, {}},
      // Opening the journal names a missing directory itself.
      {"MissingDirectory", "t", 0, empty.path() + "/absent", false, {}},
  };
  for (const auto& c : cases) {
    // Fresh settings for each case, so nothing carries over from the one before.
    config::LogUploader settings;
    settings.UploadTopic = c.topic;
    settings.Journal.Since = c.since;
    settings.Journal.Path = c.path;
    EXPECT_EQ(SilentSettings(settings, c.resuming), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace uploader
