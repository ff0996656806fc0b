// Batches and compression in the delivery mode of the real kelm-bot,
// against the development broker over TLS, all in one run:
//
//   build/batch_bench [entries] [windows] [batches]
//       (default 200000, 1,4,8, 0,16384,65536,524288)
//
//   1. Throughput: for each in_flight and batch_bytes, the rate at which
//      kelm-bot drains a journal of realistic entries and its CPU per
//      entry. References in the same run: `journalctl -o json` over the same
//      files, and batch_bytes 0 (one entry per message) at the same
//      in_flight.
//   2. Bytes on the wire per entry, without and with gzip, one entry per
//      message and batches of 64 KiB: what the broker's side of the TLS
//      connection received (the kernel's TCP counters, read with ss).
//   3. Latency of a lone entry appended to a quiet journal, batches off and
//      on: from the start of the append (systemd-journal-remote writing one
//      entry, which takes most of it) to the broker's arrival, median of
//      20, beside the append alone.
//
// The broker puts entries back together by the consumers' rule and counts
// them, keeping nothing. Journals are generated once into /tmp/kelm-bench-journal-N.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kelm-link/devbroker/broker.h"
#include "test/support/bench_rig.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig : testsupport::BenchRig {
  std::unique_ptr<devbroker::Broker> NewBroker() { return BenchRig::NewBroker({.entries = true, .keep = false}); }
  // Starts kelm-bot on journal with the given settings, from a fresh
  // resume point.
  std::unique_ptr<testsupport::Child> Bot(int port, const std::string& journal, const std::string& client_extra,
                                          const std::string& delivery_extra) {
    std::filesystem::remove(dir.path() + "/cursor");
    dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port) + client_extra +
                                 "}\nuploader: {log: {upload_topic: bench, journal: {path: '" + journal +
                                 "'}, delivery: {state_file: '" + dir.path() + "/cursor'" + delivery_extra + "}}}\n");
    return std::make_unique<testsupport::Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir.path()},
                                                std::map<std::string, std::string>{{"SSL_CERT_FILE", trust}});
  }
};

bool WaitForEntries(devbroker::Broker& broker, size_t count, std::chrono::seconds limit) {
  return testsupport::PollUntil([&] { return broker.WaitForEntries(count, std::chrono::milliseconds(0)); }, limit);
}

// Bytes the broker's side of its open connections on port has received.
uint64_t BytesReceived(int port) {
  auto ss = testsupport::RunToEnd(
      {"/bin/sh", "-c", "ss -tinH state established '( sport = :" + std::to_string(port) + " )'"});
  uint64_t total = 0;
  std::regex counter("bytes_received:(\\d+)");
  for (std::sregex_iterator it(ss.out.begin(), ss.out.end(), counter), end; it != end; ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

struct Drain {
  double rate = 0;        // entries a second
  double cpu_us = 0;      // kelm-bot's CPU per entry
  double wire_bytes = 0;  // received by the broker per entry
  bool complete = false;
};

Drain Measure(Rig& rig, const std::string& journal, size_t entries, int in_flight, int64_t batch,
              const std::string& compression) {
  auto broker = rig.NewBroker();
  std::string delivery = ", in_flight: " + std::to_string(in_flight);
  if (batch > 0) delivery += ", batch_bytes: " + std::to_string(batch);
  auto started = Clock::now();
  auto bot = rig.Bot(broker->port(), journal, compression.empty() ? "" : ", compression: " + compression, delivery);
  Drain d;
  d.complete = WaitForEntries(*broker, entries, std::chrono::seconds(600));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  d.cpu_us = testsupport::CpuSeconds(bot->pid()) / double(entries) * 1e6;
  d.wire_bytes = double(BytesReceived(broker->port())) / double(entries);
  d.rate = double(entries) / seconds;
  bot->Signal(SIGTERM);
  bot->Wait(std::chrono::seconds(30));
  if (!d.complete) std::printf("  (kelm-bot did not deliver all %zu entries)\n", entries);
  return d;
}

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median milliseconds from the start of appending one entry to a quiet
// journal to its arrival at the broker; append_ms: the appends alone.
double LoneEntryLatency(Rig& rig, int64_t batch, double& append_ms) {
  const std::string journal = rig.dir.path() + "/quiet-" + std::to_string(batch);
  std::filesystem::create_directories(journal);
  auto broker = rig.NewBroker();
  auto bot = rig.Bot(broker->port(), journal, "", batch > 0 ? ", batch_bytes: " + std::to_string(batch) : "");
  bot->WaitForSignalHandler(SIGTERM, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> latencies, appends;
  for (size_t i = 0; i < 20; ++i) {
    auto entry = testsupport::RealisticEntries(1, testsupport::NowUsec(), "lone");
    auto start = Clock::now();
    testsupport::AppendJournal(journal + "/a.journal", entry);
    appends.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!broker->WaitForEntries(i + 1, std::chrono::milliseconds(5000))) break;
    latencies.push_back(std::chrono::duration<double, std::milli>(broker->ArrivalTimes().back() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  bot->Signal(SIGTERM);
  bot->Wait(std::chrono::seconds(30));
  append_ms = Median(appends);
  return Median(latencies);
}

std::vector<int64_t> Numbers(std::string list) {
  std::vector<int64_t> numbers;
  while (!list.empty()) {
    size_t comma = list.find(',');
    numbers.push_back(std::stoll(list.substr(0, comma)));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  return numbers;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::stoul(argv[1]) : 200000;
  const auto windows = Numbers(argc > 2 ? argv[2] : "1,4,8");
  const auto batches = Numbers(argc > 3 ? argv[3] : "0,16384,65536,524288");
  std::string journal = testsupport::CachedRealisticJournal(entries);
  Rig rig;

  auto started = Clock::now();
  testsupport::RunToEnd({"/bin/sh", "-c", "journalctl -D '" + journal + "' -o json > /dev/null"}, {}, "",
                        std::chrono::seconds(600));
  const double journalctl = double(entries) / std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("%zu entries; journalctl -o json over the same files: %.0f entries/s\n\n", entries, journalctl);
  std::printf("%9s %12s %12s %10s %12s %14s\n", "in_flight", "batch_bytes", "entries/s", "µs CPU", "× one each",
              "× journalctl");
  for (int64_t in_flight : windows) {
    double one_each = 0;
    for (int64_t batch : batches) {
      Drain d = Measure(rig, journal, entries, int(in_flight), batch, "");
      if (batch == 0) one_each = d.rate;
      std::printf("%9lld %12lld %12.0f %10.2f %12.2f %14.2f\n", static_cast<long long>(in_flight),
                  static_cast<long long>(batch), d.rate, d.cpu_us, one_each > 0 ? d.rate / one_each : 0,
                  d.rate / journalctl);
      std::fflush(stdout);
    }
  }

  std::printf("\nbytes on the wire per entry (broker's side of the TLS connection), in_flight 8\n");
  std::printf("%12s %12s %12s\n", "batch_bytes", "none", "gzip");
  for (int64_t batch : {int64_t(0), int64_t(65536)}) {
    Drain plain = Measure(rig, journal, entries, 8, batch, "");
    Drain gzip = Measure(rig, journal, entries, 8, batch, "gzip");
    std::printf("%12lld %12.1f %12.1f   (gzip: %.0f entries/s, %.2f µs CPU)\n", static_cast<long long>(batch),
                plain.wire_bytes, gzip.wire_bytes, gzip.rate, gzip.cpu_us);
    std::fflush(stdout);
  }

  std::printf("\nlatency of a lone entry in a quiet journal, from the start of its append (median of 20)\n");
  for (int64_t batch : {int64_t(0), int64_t(65536)}) {
    double append_ms = 0;
    double latency = LoneEntryLatency(rig, batch, append_ms);
    std::printf("  batch_bytes %6lld: %.2f ms (the append alone: %.2f ms)\n", static_cast<long long>(batch), latency,
                append_ms);
  }
  return 0;
}
