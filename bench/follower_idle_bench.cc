// CPU the follower costs while the journal is idle: FollowUntil on a quiet
// journal directory for a number of seconds, beside a reference thread that
// only wakes every 100 ms, measured in the same run.
//
//   build/follower_idle_bench [seconds]   (default 60)
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/journal/entry.h"
#include "internal/journal/follower.h"
#include "test/support/journal_writer.h"

namespace {

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class NullSink final : public journal::EntrySink {
 public:
  common::Status Hand(journal::HandedEntry) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  std::string dir = "/tmp/kelm-idle-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  testsupport::AppendJournal(dir + "/idle.journal", testsupport::RealisticEntries(10, testsupport::NowUsec()));

  // Reference: a thread that wakes every 100 ms and does nothing.
  double before = CpuSeconds();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::thread ticker([&] {
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ticker.join();
  double reference = CpuSeconds() - before;

  journal::ReaderSettings settings;
  settings.Path = dir;
  settings.EntryFormatter = journal::EncodeEntry;
  auto follower = journal::OpenFollower(settings);
  if (!follower) {
    std::fprintf(stderr, "%s\n", follower.error().message().c_str());
    return 1;
  }
  journal::StopSignal stop;
  NullSink sink;
  before = CpuSeconds();
  std::thread following([&] { (*follower)->FollowUntil(stop, sink); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop.Notify();
  following.join();
  double idle = CpuSeconds() - before;
  std::printf("idle follower over %d s: %.3f s CPU (%.3f%% of one core); reference 100 ms ticker: %.3f s (%.3f%%)\n",
              seconds, idle, 100 * idle / seconds, reference, 100 * reference / seconds);
  return 0;
}
