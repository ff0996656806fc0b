// The whole service on a quiet journal, measured from outside beside the
// least a follower can cost: a bare loop of 100 ms sd_journal_wait calls
// on the same directory (bench/bare_wait_loop.cc), run as a process of its
// own at the same time.
//
//   build/service_idle_bench [seconds] [warm-up seconds]   (default 30, 65)
//
// kelm-bot runs in the default mode with both listeners off, publishing
// to the development broker over TLS. After the warm-up (which covers the
// first release of start-up code pages, a minute after the first one),
// both processes are watched for the given seconds: CPU (from the
// scheduler's per-thread run times), wake-ups a second (context switches
// of all threads), threads, and RSS and PSS at the end.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

long RollupKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  int warm_up = argc > 2 ? std::atoi(argv[2]) : 65;

  testsupport::TempDir dir;
  testsupport::TestAuthority authority;
  std::string journal = dir.path() + "/journal";
  std::filesystem::create_directories(journal);
  testsupport::AppendJournal(journal + "/idle.journal", testsupport::RealisticEntries(10, testsupport::NowUsec()));
  auto leaf = authority.Issue();
  auto broker = std::move(*devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem, {}));
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(broker->port()) +
                               "}\nuploader: {log: {upload_topic: idle, journal: {path: '" + journal +
                               "'}, window: {max_batch: 16}}}\n");
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", dir.path()}, {{"SSL_CERT_FILE", trust}});
  testsupport::Child bare({KELM_BARE_WAIT_LOOP, journal}, {});
  std::this_thread::sleep_for(std::chrono::seconds(warm_up));
  std::printf("%zu messages published during the warm-up of %d s; watching for %d s\n", broker->Received().size(),
              warm_up, seconds);
  testsupport::ThreadsSample bot_before = testsupport::SampleThreads(bot.pid()),
                             bare_before = testsupport::SampleThreads(bare.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  testsupport::ThreadsSample bot_after = testsupport::SampleThreads(bot.pid()),
                             bare_after = testsupport::SampleThreads(bare.pid());
  std::printf("%-26s %8s %12s %8s %9s %9s\n", "", "CPU %", "wake-ups/s", "threads", "RSS MB", "PSS MB");
  auto row = [seconds](const char* name, pid_t pid, const testsupport::ThreadsSample& before,
                       const testsupport::ThreadsSample& after) {
    std::printf("%-26s %8.3f %12.1f %8d %9.1f %9.1f\n", name, (after.cpu_seconds - before.cpu_seconds) / seconds * 100,
                double(after.switches - before.switches) / seconds, after.threads, RollupKb(pid, "Rss") / 1024.0,
                RollupKb(pid, "Pss") / 1024.0);
  };
  row("kelm-bot", bot.pid(), bot_before, bot_after);
  row("bare 100 ms wait loop", bare.pid(), bare_before, bare_after);
  bot.Signal(SIGTERM);
  bot.Wait(std::chrono::seconds(10));
  bare.Signal(SIGKILL);
  bare.Wait(std::chrono::seconds(10));
  return 0;
}
