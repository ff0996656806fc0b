// Reading a journal: the follower (open, read, gather and encode every
// entry into a sink that discards) against the ceiling libsystemd sets (a
// bare loop that only steps and enumerates the data), over the same files
// in the same run; plus EncodeEntry alone.
//
//   build/journal_read_bench [--entries=N] [--dir=PATH]
//
// By default the journal is generated once with systemd-journal-remote
// into /tmp/kelm-bench-journal-N (N = 200000) and reused by later runs;
// --dir reads the journal files of an existing directory instead (for
// example a copy of /var/log/journal/<machine-id>), which is not changed.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "internal/journal/entry.h"
#include "internal/journal/follower.h"
#include "internal/libsystemd/loader.h"
#include "test/support/journal_writer.h"

namespace {

size_t g_entries = 200000;
std::string g_dir;  // --dir: an existing journal directory

std::string JournalDir() {
  if (!g_dir.empty()) return g_dir;
  std::string dir = testsupport::CachedRealisticJournal(g_entries);
  if (dir.empty()) {
    std::fprintf(stderr, "systemd-journal-remote failed\n");
    std::exit(1);
  }
  return dir;
}

void Report(benchmark::State& state, size_t entries, size_t bytes) {
  state.counters["entries/s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
  state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

// The references: step through every entry and enumerate its data; with
// gather_calls also make the three libsystemd calls every gathered entry
// needs besides its data (cursor and both timestamps).
void BareLoop(benchmark::State& state, bool gather_calls) {
  std::string dir = JournalDir();
  auto& lib = libsystemd::Systemd();
  auto open = *lib.Function(libsystemd::sd_journal_open_directory_fn);
  auto next = *lib.Function(libsystemd::sd_journal_next_fn);
  auto fns = *journal::ObtainEntryFunctions();
  auto close = *lib.Function(libsystemd::sd_journal_close_fn);
  size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    libsystemd::sd_journal* j = nullptr;
    open(&j, dir.c_str(), 0);
    while (next(j) > 0) {
      if (gather_calls) {
        uint64_t realtime, monotonic;
        libsystemd::sd_id128_t boot;
        char* cursor = nullptr;
        fns.get_realtime_usec(j, &realtime);
        fns.get_monotonic_usec(j, &monotonic, &boot);
        fns.get_cursor(j, &cursor);
        std::free(cursor);
      }
      fns.restart_data(j);
      const void* data;
      size_t length;
      while (fns.enumerate_data(j, &data, &length) > 0) bytes += length;
      ++entries;
    }
    close(j);
  }
  Report(state, entries, bytes);
}
BENCHMARK_CAPTURE(BareLoop, BareEnumerateLoop, false)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(BareLoop, BareGatherCallsLoop, true)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// Takes each entry as the service's carriers do (whole, with no copy of
// its text), counts its bytes and drops it.
class CountingSink : public journal::EntrySink {
 public:
  common::Status Hand(journal::HandedEntry entry) override {
    bytes += entry.text.size();
    return {};
  }
  size_t bytes = 0;
};

// The follower: every entry gathered, encoded and handed to a sink the way
// the service's follow loop hands it, through filter (the settings'
// exclusions and field lists). Also reports the payload bytes per entry
// handed out, to show what a field list saves.
void FollowerRead(benchmark::State& state, journal::EntryFilter filter) {
  std::string dir = JournalDir();
  size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    journal::ReaderSettings settings;
    settings.Path = dir;
    settings.Filter = filter;
    // At the end of the journal the first quiet round ends following.
    journal::StopSignal stop;
    settings.IdleRound = std::chrono::milliseconds(1);
    settings.OnIdle = [&stop] { stop.Notify(); };
    settings.EntryFormatter = [&entries](const journal::EntryRecord& r) {
      ++entries;
      return journal::EncodeEntry(r);
    };
    auto follower = journal::OpenFollower(settings);
    if (!follower) {
      state.SkipWithError(follower.error().message().c_str());
      return;
    }
    CountingSink sink;
    (*follower)->FollowUntil(stop, sink);
    bytes += sink.bytes;
  }
  Report(state, entries, bytes);
  state.counters["bytes/entry"] = double(bytes) / double(entries);
}
using Excluded = std::map<std::string, std::vector<std::string>>;
BENCHMARK_CAPTURE(FollowerRead, FollowerReadAll, journal::EntryFilter())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
// The README's example exclusions: checked on every field, matching none
// of these entries.
BENCHMARK_CAPTURE(
    FollowerRead, ExcludeMatchingNone,
    journal::EntryFilter(Excluded{{"_SYSTEMD_UNIT", {"noisy.service", "chatty.service"}}, {"PRIORITY", {"7"}}}, {}, {}))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
// One unit of the four: a quarter of the entries skipped.
BENCHMARK_CAPTURE(FollowerRead, ExcludeAQuarter,
                  journal::EntryFilter(Excluded{{"_SYSTEMD_UNIT", {"cron.service"}}}, {}, {}))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(FollowerRead, FieldsInclude,
                  journal::EntryFilter({}, {"MESSAGE", "PRIORITY", "_SYSTEMD_UNIT", "_HOSTNAME", "SYSLOG_IDENTIFIER"},
                                       {}))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK_CAPTURE(FollowerRead, FieldsExclude, journal::EntryFilter({}, {}, {"_CMDLINE", "_CAP_EFFECTIVE"}))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

void BM_EncodeEntry(benchmark::State& state) {
  journal::EntryRecord record;
  auto entry = testsupport::RealisticEntries(1, testsupport::NowUsec())[0];
  for (auto& [name, value] : entry.fields) record.Fields.Set(name, value);
  record.Cursor =
      "s=4f0c2d2b8a7e4c5c9a1d3e5f7a9b1c3d;i=1f3a;b=4f0c2d2b8a7e4c5c9a1d3e5f7a9b1c3d;m=4c4b40;t=5f1e2d3c4b5a6;x="
      "9a8b7c6d5e4f3a2b";
  record.RealtimeTimestamp = 1700000000000000;
  record.MonotonicTimestamp = 5000000;
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = journal::EncodeEntry(record);
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_EncodeEntry);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--entries=", 10) == 0) g_entries = std::stoul(argv[i] + 10);
    if (std::strncmp(argv[i], "--dir=", 6) == 0) g_dir = argv[i] + 6;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
