// The whole service, measured from outside: the real kelm-bot binary on a
// journal directory, publishing to the development broker over TLS.
//
//   build/uploader_e2e_bench [rounds]   (default 100)
//
// The latency rounds run twice in one process, with the metrics listener
// off and then on (scraped every second meanwhile), to show what the
// metrics cost.
//
// Latency: one entry is appended with systemd-journal-remote, and the time
// from the start of that append to the message's arrival at the broker is
// taken (the entry can arrive before journal-remote has exited); the
// append's own duration is the reference. Memory: RSS of the
// bot idle, then peak RSS while a slow broker lets the bus fill with
// 64 KiB chunks, beside the bound the bus sets (max_batch + 2 chunks).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Setup {
  testsupport::TempDir dir;
  testsupport::TestAuthority authority;
  std::string journal_dir = dir.path() + "/journal";
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  std::unique_ptr<devbroker::Broker> broker;

  explicit Setup(devbroker::BrokerOptions options) {
    std::filesystem::create_directories(journal_dir);
    auto leaf = authority.Issue();
    broker = std::move(*devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem, options));
  }
  // metrics_port > 0: with the metrics listener on that port.
  std::unique_ptr<testsupport::Child> StartBot(int max_batch, int metrics_port = 0) {
    dir.Write(
        "config.yaml",
        "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(broker->port()) +
            "}\nuploader: {log: {upload_topic: bench, journal: {path: '" + journal_dir +
            "'}, window: {max_batch: " + std::to_string(max_batch) + "}}}\n" +
            (metrics_port > 0 ? "metrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(metrics_port) + "}\n"
                              : ""));
    auto bot = std::make_unique<testsupport::Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir.path()},
                                                    std::map<std::string, std::string>{{"SSL_CERT_FILE", trust}});
    bot->WaitForSignalHandler(SIGTERM, std::chrono::seconds(10));
    return bot;
  }
  void Append(std::vector<testsupport::ExportEntry> entries) {
    testsupport::AppendJournal(journal_dir + "/bench.journal", entries);
  }
};

void Latency(int rounds, bool with_metrics) {
  Setup s({});
  s.Append(testsupport::RealisticEntries(1, testsupport::NowUsec(), "warm-up"));
  int metrics_port = with_metrics ? testsupport::FreeTcpPort() : 0;
  auto bot = s.StartBot(16, metrics_port);
  std::atomic<bool> scraping{with_metrics};
  std::atomic<int> scrapes{0};
  std::thread scraper([&] {
    while (scraping) {
      auto r = testsupport::RunToEnd(
          {"/usr/bin/curl", "-sf", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(metrics_port) + "/metrics"});
      if (r.status.code == 0) ++scrapes;
      std::this_thread::sleep_for(milliseconds(1000));
    }
  });
  s.broker->WaitForCount(1, std::chrono::seconds(10));
  std::this_thread::sleep_for(milliseconds(500));
  const char* mode = with_metrics ? "metrics on" : "metrics off";
  std::printf("[%s] idle RSS of kelm-bot: %ld KiB\n", mode, StatusKb(bot->pid(), "VmRSS:"));
  double cpu_before = testsupport::CpuSeconds(bot->pid());
  std::vector<double> latencies, appends;
  for (int i = 0; i < rounds; ++i) {
    size_t before = s.broker->Received().size();
    auto started = Clock::now();
    s.Append(testsupport::RealisticEntries(1, testsupport::NowUsec(), "round " + std::to_string(i)));
    auto appended = Clock::now();
    if (!s.broker->WaitForCount(before + 1, std::chrono::seconds(5))) {
      std::printf("round %d: not delivered within 5 s\n", i);
      continue;
    }
    auto arrived = s.broker->ArrivalTimes().at(before);
    latencies.push_back(Ms(arrived - started));
    appends.push_back(Ms(appended - started));
    std::this_thread::sleep_for(milliseconds(150));  // let the pump's pause pass
  }
  double cpu = testsupport::CpuSeconds(bot->pid()) - cpu_before;
  scraping = false;
  scraper.join();
  std::sort(latencies.begin(), latencies.end());
  std::sort(appends.begin(), appends.end());
  if (latencies.empty()) return;
  std::printf(
      "[%s] append -> broker over %zu rounds: median %.1f ms, worst %.1f ms"
      " (reference: the append itself, median %.1f ms, worst %.1f ms); kelm-bot CPU %.3f s; %d scrapes\n",
      mode, latencies.size(), latencies[latencies.size() / 2], latencies.back(), appends[appends.size() / 2],
      appends.back(), cpu, scrapes.load());
  bot->Signal(SIGTERM);
  bot->Wait(std::chrono::seconds(5));
}

void MemoryUnderLoad() {
  constexpr int kMaxBatch = 32;
  devbroker::BrokerOptions slow;
  slow.delay = milliseconds(500);
  Setup s(slow);
  auto bot = s.StartBot(kMaxBatch);
  std::this_thread::sleep_for(milliseconds(300));
  long idle = StatusKb(bot->pid(), "VmRSS:");
  // Entries of about 64 KiB each, so every chunk is (nearly) full.
  std::vector<testsupport::ExportEntry> entries;
  for (int i = 0; i < 120; ++i) {
    testsupport::ExportEntry e;
    e.realtime_usec = testsupport::NowUsec() + i;
    e.fields = {{"MESSAGE", "load " + std::to_string(i)}, {"PAD", std::string(64000, 'a' + i % 26)}};
    entries.push_back(std::move(e));
  }
  s.Append(entries);
  long peak = 0;
  auto until = Clock::now() + std::chrono::seconds(12);
  while (Clock::now() < until) {
    peak = std::max(peak, StatusKb(bot->pid(), "VmRSS:"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  long hwm = StatusKb(bot->pid(), "VmHWM:");
  std::printf(
      "slow broker (500 ms per publish), max_batch %d: RSS idle %ld KiB, peak sampled %ld KiB, "
      "high-water mark %ld KiB; bus bound (max_batch + 2) x 64 KiB = %d KiB; %zu of %zu chunks published\n",
      kMaxBatch, idle, peak, hwm, (kMaxBatch + 2) * 64, s.broker->Received().size(), entries.size());
  bot->Signal(SIGTERM);
  bot->Wait(std::chrono::seconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  Latency(rounds, false);
  Latency(rounds, true);
  MemoryUnderLoad();
  return 0;
}
