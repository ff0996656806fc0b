// The delivery mode of the real kelm-bot, against the development broker
// over TLS:
//
//   build/delivery_bench throughput [entries] [rounds] [windows]   (default 200000, 1, 1,2,4,8,16)
//     drains a journal of realistic entries with rate 0, for in_flight 1,
//     2, 4, 8 and 16. Reference in the same run: the fastest plain client
//     of the same RPC stack (its callback API, one channel, as many calls
//     outstanding, the same texts built into messages beforehand, in a
//     process of its own) to the same kind of broker; and `journalctl -o
//     json` over the same files. Rounds alternate the two; the table gives
//     the medians (ratio: the median of each round's ratio; worst: the
//     lowest) and both CPU costs per 100,000 entries.
//   build/delivery_bench crash [entries] [kills]   (default 20000, 20)
//     drains a backlog while being killed with SIGKILL at random moments,
//     the broker being restarted twice; checks every entry arrived and
//     reports the duplicates each crash caused.
//   build/delivery_bench memory
//     peak RSS while the broker never answers, against the bound.
//   build/delivery_bench refused [entries]   (default 200000)
//     drains a journal while the broker refuses one entry for good: peak
//     RSS beside the same drain with nothing refused, and what a restart
//     sends again.
//
// Journals are generated once into /tmp/kelm-bench-journal-N.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "kelm-link/pubsub/client.h"
#include "test/support/bench_rig.h"
#include "test/support/journal_texts.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

using Clock = std::chrono::steady_clock;

using Rig = testsupport::BenchRig;

bool WaitForCount(devbroker::Broker& broker, size_t count, std::chrono::seconds limit) {
  return testsupport::PollUntil([&] { return broker.WaitForCount(count, std::chrono::milliseconds(0)); }, limit);
}

// kelm-bot's rate (entries/s) and CPU seconds per 100,000 entries.
std::pair<double, double> Service(Rig& rig, const std::string& journal, size_t entries, int in_flight) {
  auto broker = rig.NewBroker();
  std::filesystem::remove(rig.dir.path() + "/cursor");
  rig.dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(broker->port()) +
                                   "}\nuploader: {log: {upload_topic: bench, journal: {path: '" + journal +
                                   "'}, delivery: {state_file: '" + rig.dir.path() +
                                   "/cursor', in_flight: " + std::to_string(in_flight) + "}}}\n");
  auto started = Clock::now();
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", rig.dir.path()}, {{"SSL_CERT_FILE", rig.trust}});
  bool done = WaitForCount(*broker, entries, std::chrono::seconds(600));
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = testsupport::CpuSeconds(bot.pid());
  bot.Signal(SIGTERM);
  bot.Wait(std::chrono::seconds(30));
  if (!done) std::printf("  (kelm-bot did not deliver all %zu entries)\n", entries);
  return {double(entries) / seconds, cpu / double(entries) * 100000};
}

// The reference, in a process of its own so that its CPU is its own: the
// fastest plain use of the RPC stack. One channel, in_flight Publish calls
// kept outstanding with the callback API from the RPC stack's own threads,
// the messages built before the clock starts. Prints "RATE CPU_PER_100K".
int ReferenceClient(int port, int in_flight, const std::string& journal, const std::string& trust) {
  auto texts = testsupport::JournalTexts(journal);
  std::vector<kelm_link::Message> messages(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    messages[i].set_topic("bench");
    messages[i].set_payload(std::move(texts[i]));
  }
  grpc::SslCredentialsOptions tls;
  std::ifstream in(trust);
  tls.pem_root_certs.assign(std::istreambuf_iterator<char>(in), {});
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(tls));
  auto stub = kelm_link::PubSubService::NewStub(channel);

  struct Call {
    grpc::ClientContext context;
    google::protobuf::Empty reply;
  };
  std::mutex lock;
  std::condition_variable all_done;
  size_t next = 0, done = 0;
  std::function<void(size_t)> send = [&](size_t i) {
    auto* call = new Call;
    stub->async()->Publish(&call->context, &messages[i], &call->reply, [&, call, i](grpc::Status status) {
      delete call;
      if (!status.ok()) return send(i);  // the broker is local: only a start-up race fails
      size_t following;
      {
        std::lock_guard<std::mutex> hold(lock);
        following = next < messages.size() ? next++ : SIZE_MAX;
        if (++done == messages.size()) all_done.notify_one();
      }
      if (following != SIZE_MAX) send(following);
    });
  };
  double cpu_before = testsupport::CpuSeconds(::getpid());
  auto started = Clock::now();
  {
    std::lock_guard<std::mutex> hold(lock);
    next = std::min(size_t(in_flight), messages.size());
  }
  for (size_t i = 0; i < std::min(size_t(in_flight), messages.size()); ++i) send(i);
  {
    std::unique_lock<std::mutex> hold(lock);
    all_done.wait(hold, [&] { return done == messages.size(); });
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = testsupport::CpuSeconds(::getpid()) - cpu_before;
  std::printf("%f %f\n", double(messages.size()) / seconds, cpu / double(messages.size()) * 100000);
  return 0;
}

// Runs the reference client against a fresh broker: its rate and CPU
// seconds per 100,000 publishes.
std::pair<double, double> Reference(Rig& rig, const std::string& journal, int in_flight) {
  auto broker = rig.NewBroker();
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[std::max<ssize_t>(length, 0)] = '\0';
  auto run = testsupport::RunToEnd(
      {self, "reference-client", std::to_string(broker->port()), std::to_string(in_flight), journal, rig.trust}, {}, "",
      std::chrono::seconds(900));
  double rate = 0, cpu = 0;
  if (std::sscanf(run.out.c_str(), "%lf %lf", &rate, &cpu) != 2) {
    std::fprintf(stderr, "reference client: %s%s\n", run.out.c_str(), run.err.c_str());
  }
  return {rate, cpu};
}

// MESSAGE of a payload up to its colon: "<prefix> <i>".
std::string MessageOf(const std::string& payload) {
  size_t at = payload.find("\"MESSAGE\":\"");
  if (at == std::string::npos) return "";
  at += 11;
  return payload.substr(at, payload.find(':', at) - at);
}

int Crash(size_t entries, int kills) {
  std::string journal = testsupport::CachedRealisticJournal(entries);
  Rig rig;
  auto broker = rig.NewBroker();
  int port = broker->port();
  auto restart_broker = [&] {
    broker.reset();
    broker = std::move(
        *devbroker::Broker::Start("127.0.0.1:" + std::to_string(port), rig.leaf.cert_pem, rig.leaf.key_pem, {}));
  };
  std::map<std::string, int> seen;  // over every broker so far
  auto distinct_now = [&] {
    std::map<std::string, int> now = seen;
    for (const auto& m : broker->Received()) ++now[MessageOf(m.payload())];
    return now;
  };
  std::filesystem::remove(rig.dir.path() + "/cursor");
  rig.dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port) +
                                   "}\nuploader: {log: {upload_topic: bench, journal: {path: '" + journal +
                                   "'}, delivery: {state_file: '" + rig.dir.path() + "/cursor', in_flight: 4}}}\n");
  std::mt19937 random(2026);
  std::vector<size_t> duplicates_per_crash;
  size_t duplicates_before = 0;
  auto duplicates_in = [](const std::map<std::string, int>& counts) {
    size_t d = 0;
    for (const auto& [m, c] : counts) d += size_t(c - 1);
    return d;
  };
  for (int k = 0; k <= kills; ++k) {
    testsupport::Child bot({KELM_BOT_BINARY, "-cp", rig.dir.path()}, {{"SSL_CERT_FILE", rig.trust}});
    if (k == kills) {  // the last run drains the rest
      auto deadline = Clock::now() + std::chrono::seconds(300);
      while (Clock::now() < deadline && distinct_now().size() < entries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      auto counts = distinct_now();
      duplicates_per_crash.push_back(duplicates_in(counts) - duplicates_before);
      bot.Signal(SIGTERM);
      bot.Wait(std::chrono::seconds(30));
      seen = counts;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1200));
    bot.Signal(SIGKILL);
    bot.Wait(std::chrono::seconds(10));
    // The duplicates a crash causes are the entries the next run sends
    // again: counted after that run.
    auto counts = distinct_now();
    if (k > 0) duplicates_per_crash.push_back(duplicates_in(counts) - duplicates_before);
    duplicates_before = duplicates_in(counts);
    seen = counts;
    if (k == kills / 3 || k == 2 * kills / 3) {
      restart_broker();  // a broker restart, between two runs
    } else {
      broker->Stop();  // keep the counts: a new broker object on the same port
      restart_broker();
    }
  }
  size_t missing = 0;
  for (size_t i = 0; i < entries; ++i) {
    if (!seen.count("bench " + std::to_string(i / 20000 * 20000) + " " + std::to_string(i % 20000))) ++missing;
  }
  std::sort(duplicates_per_crash.begin(), duplicates_per_crash.end());
  std::printf(
      "%zu entries, %d kills, broker restarted twice: %zu missing; duplicates per crash: median %zu, "
      "worst %zu; %zu in all\n",
      entries, kills, missing, duplicates_per_crash[duplicates_per_crash.size() / 2], duplicates_per_crash.back(),
      duplicates_in(seen));
  return missing == 0 ? 0 : 1;
}

int Memory() {
  Rig rig;
  devbroker::BrokerOptions stalled;
  stalled.delay = std::chrono::milliseconds(12000);  // longer than the measurement
  auto broker = std::move(*devbroker::Broker::Start("127.0.0.1:0", rig.leaf.cert_pem, rig.leaf.key_pem, stalled));
  std::string journal = rig.dir.path() + "/journal";
  std::filesystem::create_directories(journal);
  std::vector<testsupport::ExportEntry> entries;
  for (int i = 0; i < 200; ++i) {
    testsupport::ExportEntry e;
    e.realtime_usec = testsupport::NowUsec() + uint64_t(i);
    e.fields = {{"MESSAGE", "load " + std::to_string(i)}, {"PAD", std::string(64000, char('a' + i % 26))}};
    entries.push_back(std::move(e));
  }
  testsupport::AppendJournal(journal + "/load.journal", entries);
  int in_flight = 8;
  rig.dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(broker->port()) +
                                   "}\nuploader: {log: {upload_topic: bench, journal: {path: '" + journal +
                                   "'}, delivery: {state_file: '" + rig.dir.path() +
                                   "/cursor', in_flight: " + std::to_string(in_flight) + "}}}\n");
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", rig.dir.path()}, {{"SSL_CERT_FILE", rig.trust}});
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::ifstream status("/proc/" + std::to_string(bot.pid()) + "/status");
  std::string line, hwm, rss;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) hwm = line;
    if (line.starts_with("VmRSS:")) rss = line;
  }
  std::printf(
      "stalled broker, 200 entries of 64 KiB waiting, in_flight %d: %s, %s; bound on queued text: "
      "in_flight x (4 queued + 1 in flight) x 64 KiB = %d KiB\n",
      in_flight, rss.c_str(), hwm.c_str(), in_flight * 5 * 64);
  std::fflush(stdout);
  bot.Signal(SIGKILL);
  bot.Wait(std::chrono::seconds(10));
  return 0;
}

// Peak and current RSS of a running process, as /proc shows them.
std::string MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line, out;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:") || line.starts_with("VmRSS:")) out += (out.empty() ? "" : ", ") + line;
  }
  return out;
}

int Refused(size_t entries) {
  std::string journal = testsupport::CachedRealisticJournal(entries);
  auto texts = testsupport::JournalTexts(journal);
  // The tenth entry's cursor marks the one payload the broker refuses.
  size_t at = texts[10].find("\"Cursor\":\"") + 10;
  std::string marker = texts[10].substr(at, texts[10].find('"', at) - at);
  Rig rig;
  for (bool refuse : {false, true}) {
    devbroker::BrokerOptions options;
    if (refuse) options.refuse_containing = marker;
    auto broker = std::move(*devbroker::Broker::Start("127.0.0.1:0", rig.leaf.cert_pem, rig.leaf.key_pem, options));
    std::filesystem::remove(rig.dir.path() + "/cursor");
    rig.dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(broker->port()) +
                                     "}\nuploader: {log: {upload_topic: bench, journal: {path: '" + journal +
                                     "'}, delivery: {state_file: '" + rig.dir.path() + "/cursor', in_flight: 8}}}\n");
    size_t want = refuse ? entries - 1 : entries;
    {
      testsupport::Child bot({KELM_BOT_BINARY, "-cp", rig.dir.path()}, {{"SSL_CERT_FILE", rig.trust}});
      bool done = WaitForCount(*broker, want, std::chrono::seconds(900));
      std::printf("%s: %s%s\n", refuse ? "one entry refused for good" : "nothing refused (reference)",
                  MemoryOf(bot.pid()).c_str(), done ? "" : " (not all delivered)");
      std::fflush(stdout);
      bot.Signal(SIGTERM);
      bot.Wait(std::chrono::seconds(30));
    }
    size_t before = broker->Received().size();
    testsupport::Child again({KELM_BOT_BINARY, "-cp", rig.dir.path()}, {{"SSL_CERT_FILE", rig.trust}});
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("  after a restart: %zu messages sent again\n", broker->Received().size() - before);
    std::fflush(stdout);
    again.Signal(SIGTERM);
    again.Wait(std::chrono::seconds(30));
  }
  return 0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Throughput(size_t entries, int rounds, const std::vector<int>& windows) {
  std::string journal = testsupport::CachedRealisticJournal(entries);
  auto texts = testsupport::JournalTexts(journal);
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::printf("%zu entries, %.0f bytes each on average; median of %d alternating rounds\n", texts.size(),
              double(bytes) / double(texts.size()), rounds);
  auto started = Clock::now();
  auto jc = testsupport::RunToEnd({"/bin/sh", "-c", "journalctl -D '" + journal + "' -o json > /dev/null"}, {}, "",
                                  std::chrono::seconds(600));
  double jc_seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("journalctl -o json over the same files: %.0f entries/s\n", double(entries) / jc_seconds);
  Rig rig;
  std::printf("%9s %12s %12s %6s %6s %24s\n", "in_flight", "kelm-bot/s", "reference/s", "ratio", "worst",
              "CPU s/100k: kelm-bot ref");
  for (int in_flight : windows) {
    std::vector<double> service_rates, cpus, reference_rates, reference_cpus, ratios;
    for (int round = 0; round < rounds; ++round) {
      auto [rate, cpu] = Service(rig, journal, entries, in_flight);
      auto [reference_rate, reference_cpu] = Reference(rig, journal, in_flight);
      service_rates.push_back(rate);
      cpus.push_back(cpu);
      reference_rates.push_back(reference_rate);
      reference_cpus.push_back(reference_cpu);
      ratios.push_back(reference_rate > 0 ? rate / reference_rate : 0);
    }
    double rate = Median(service_rates), reference = Median(reference_rates);
    std::printf("%9d %12.0f %12.0f %6.2f %6.2f %12.2f %11.2f\n", in_flight, rate, reference, Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), Median(cpus), Median(reference_cpus));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "throughput";
  if (mode == "throughput") {
    std::vector<int> windows;
    for (std::string list = argc > 4 ? argv[4] : "1,2,4,8,16"; !list.empty();) {
      size_t comma = list.find(',');
      windows.push_back(std::stoi(list.substr(0, comma)));
      list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    return Throughput(argc > 2 ? std::stoul(argv[2]) : 200000, argc > 3 ? std::atoi(argv[3]) : 1, windows);
  }
  if (mode == "reference-client" && argc == 6) {
    return ReferenceClient(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], argv[5]);
  }
  if (mode == "crash") return Crash(argc > 2 ? std::stoul(argv[2]) : 20000, argc > 3 ? std::atoi(argv[3]) : 20);
  if (mode == "memory") return Memory();
  if (mode == "refused") return Refused(argc > 2 ? std::stoul(argv[2]) : 200000);
  std::fprintf(stderr,
               "usage: delivery_bench throughput [entries] [rounds] [windows] | crash [entries] [kills] | memory | "
               "refused [entries]\n");
  return 2;
}
