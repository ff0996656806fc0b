// A fleet of kelm-bots in the delivery mode against one development
// broker that goes away and comes back:
//
//   build/fleet_bench [agents] [outage seconds] [entries a second per agent]
//                     (default 50, 60, 1)
//
// Each agent has its own journal directory and state file; entries are
// appended to every journal all along. After a warm-up the broker stops
// for the outage and starts again on the same port. Printed:
//   - per agent, during the outage: CPU (% of a core) and log lines, beside
//     the same agents' CPU while the broker was up (the reference, same run);
//   - connection attempts a second during the outage, and connections the
//     broker accepted each second from its return on (the kernel's TCP
//     counters: this machine runs nothing else on loopback meanwhile);
//   - how long after the return every entry written during the outage had
//     arrived; entries lost (must be 0) and duplicates per agent.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelm-link/devbroker/broker.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// One of the kernel's TCP counters (/proc/net/snmp), by name.
long TcpCounter(const std::string& name) {
  std::ifstream snmp("/proc/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (!line.starts_with("Tcp:")) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string key, value;
  while (n >> key && v >> value) {
    if (key == name) return std::stol(value);
  }
  return -1;
}

size_t Lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

struct Agent {
  std::string dir, journal;
  std::unique_ptr<testsupport::Child> process;
  size_t written = 0;  // entries appended so far, named "a<k> <i>"
};

// The MESSAGE of a payload ("a3 17: ..." gives "a3 17").
std::string EntryName(const std::string& payload) {
  size_t at = payload.find("\"MESSAGE\":\"");
  if (at == std::string::npos) return "";
  at += 11;
  return payload.substr(at, payload.find(':', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  const int agents = argc > 1 ? std::atoi(argv[1]) : 50;
  const int outage = argc > 2 ? std::atoi(argv[2]) : 60;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1;
  testsupport::TempDir dir;
  testsupport::TestAuthority authority;
  testsupport::KeyPair leaf = authority.Issue();
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  auto broker = std::move(*devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem, {}));
  const int port = broker->port();

  std::vector<Agent> fleet(static_cast<size_t>(agents));
  for (int k = 0; k < agents; ++k) {
    Agent& a = fleet[size_t(k)];
    a.dir = dir.path() + "/agent" + std::to_string(k);
    a.journal = a.dir + "/journal";
    std::filesystem::create_directories(a.journal);
    std::ofstream(a.dir + "/config.yaml") << "kelm_link_client: {host: 127.0.0.1, port: " << port
                                          << "}\nuploader: {log: {upload_topic: fleet, journal: {path: '" << a.journal
                                          << "'}, delivery: {state_file: '" << a.dir << "/cursor'}}}\n";
  }
  // Appends the next second's entries to every journal.
  auto write_second = [&] {
    for (int k = 0; k < agents; ++k) {
      Agent& a = fleet[size_t(k)];
      auto entries = testsupport::RealisticEntries(size_t(rate), testsupport::NowUsec(), "a" + std::to_string(k));
      for (size_t i = 0; i < entries.size(); ++i) {
        // RealisticEntries numbers from 0: renumber to the agent's count.
        std::string& message = entries[i].fields.back().second;
        message = "a" + std::to_string(k) + " " + std::to_string(a.written + i) + message.substr(message.find(':'));
      }
      testsupport::AppendJournal(a.journal + "/a.journal", entries);
      a.written += entries.size();
    }
  };
  // Runs seconds of writing, one batch a second.
  auto write_for = [&](int seconds_long) {
    auto until = Clock::now() + seconds(seconds_long);
    while (Clock::now() < until) {
      auto next = Clock::now() + seconds(1);
      write_second();
      std::this_thread::sleep_until(next);
    }
  };

  write_second();
  for (Agent& a : fleet) {
    a.process = std::make_unique<testsupport::Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", a.dir},
                                                     std::map<std::string, std::string>{{"SSL_CERT_FILE", trust}});
  }
  std::printf("%d agents, %d entr%s a second each; warm-up 20 s\n", agents, rate, rate == 1 ? "y" : "ies");
  write_for(10);
  std::vector<double> cpu_before(fleet.size());
  for (size_t k = 0; k < fleet.size(); ++k) cpu_before[k] = testsupport::CpuSeconds(fleet[k].process->pid());
  write_for(10);
  std::vector<double> cpu_up(fleet.size());
  for (size_t k = 0; k < fleet.size(); ++k) cpu_up[k] = testsupport::CpuSeconds(fleet[k].process->pid());

  // What the first broker received, kept across its stop.
  std::map<std::string, int> arrivals;
  auto tally = [&](devbroker::Broker& b) {
    for (const auto& m : b.Received()) ++arrivals[EntryName(m.payload())];
  };
  std::vector<size_t> written_before(fleet.size());
  for (size_t k = 0; k < fleet.size(); ++k) written_before[k] = fleet[k].written;
  std::vector<size_t> lines_before(fleet.size());
  for (size_t k = 0; k < fleet.size(); ++k) lines_before[k] = Lines(fleet[k].process->Stderr());
  std::this_thread::sleep_for(seconds(2));  // the last batch's publishes answered
  tally(*broker);
  broker.reset();
  long attempts_before = TcpCounter("ActiveOpens");
  std::printf("broker stopped for %d s\n", outage);
  write_for(outage);
  long attempts_during = TcpCounter("ActiveOpens") - attempts_before;
  std::vector<double> cpu_outage(fleet.size());
  std::vector<size_t> lines_outage(fleet.size());
  for (size_t k = 0; k < fleet.size(); ++k) {
    cpu_outage[k] = testsupport::CpuSeconds(fleet[k].process->pid()) - cpu_up[k];
    lines_outage[k] = Lines(fleet[k].process->Stderr()) - lines_before[k];
  }
  std::vector<size_t> written_outage(fleet.size());
  for (size_t k = 0; k < fleet.size(); ++k) written_outage[k] = fleet[k].written;

  long accepted_before = TcpCounter("PassiveOpens");
  broker = std::move(*devbroker::Broker::Start("127.0.0.1:" + std::to_string(port), leaf.cert_pem, leaf.key_pem, {}));
  auto back = Clock::now();
  // Accepted connections a second, and when every outage entry is there.
  std::vector<long> accepted;
  double all_there = -1;
  size_t outage_entries = 0;
  for (size_t k = 0; k < fleet.size(); ++k) outage_entries += written_outage[k] - written_before[k];
  while (Clock::now() - back < seconds(60) && (accepted.size() < 11 || all_there < 0)) {
    std::this_thread::sleep_for(seconds(1));
    long now = TcpCounter("PassiveOpens");
    if (accepted.size() < 11) accepted.push_back(now - accepted_before);
    accepted_before = now;
    if (all_there < 0) {
      std::map<std::string, int> seen;
      for (const auto& m : broker->Received()) seen[EntryName(m.payload())] = 1;
      size_t present = 0;
      for (size_t k = 0; k < fleet.size(); ++k) {
        for (size_t i = written_before[k]; i < written_outage[k]; ++i) {
          present += seen.count("a" + std::to_string(k) + " " + std::to_string(i));
        }
      }
      if (present == outage_entries) all_there = std::chrono::duration<double>(Clock::now() - back).count();
    }
  }
  std::this_thread::sleep_for(seconds(3));
  for (Agent& a : fleet) a.process->Signal(SIGTERM);
  for (Agent& a : fleet) a.process->Wait(seconds(10));
  tally(*broker);

  size_t lost = 0, duplicates = 0, worst_duplicates = 0;
  for (size_t k = 0; k < fleet.size(); ++k) {
    size_t mine = 0;
    for (size_t i = 0; i < fleet[k].written; ++i) {
      auto found = arrivals.find("a" + std::to_string(k) + " " + std::to_string(i));
      if (found == arrivals.end()) {
        ++lost;
      } else {
        mine += size_t(found->second - 1);
      }
    }
    duplicates += mine;
    worst_duplicates = std::max(worst_duplicates, mine);
  }
  auto mean_max = [](const std::vector<double>& v) {
    double sum = 0, max = 0;
    for (double x : v) sum += x, max = std::max(max, x);
    return std::pair<double, double>{sum / double(v.size()), max};
  };
  std::vector<double> up_pct, outage_pct, lines_per_minute;
  for (size_t k = 0; k < fleet.size(); ++k) {
    up_pct.push_back((cpu_up[k] - cpu_before[k]) / 10.0 * 100);
    outage_pct.push_back(cpu_outage[k] / double(outage) * 100);
    lines_per_minute.push_back(double(lines_outage[k]) / (double(outage) / 60.0));
  }
  auto [up_mean, up_max] = mean_max(up_pct);
  auto [out_mean, out_max] = mean_max(outage_pct);
  auto [lines_mean, lines_max] = mean_max(lines_per_minute);
  std::printf("\n| per agent | mean | worst | goal |\n|---|---|---|---|\n");
  std::printf("| CPU while the broker is up (reference) | %.3f%% | %.3f%% | |\n", up_mean, up_max);
  std::printf("| CPU during the outage | %.3f%% | %.3f%% | <= 0.1%% |\n", out_mean, out_max);
  std::printf("| log lines a minute of outage | %.1f | %.1f | <= 3 |\n", lines_mean, lines_max);
  std::printf("| duplicates across the outage | %.1f | %zu | <= in_flight (8) |\n",
              double(duplicates) / double(fleet.size()), worst_duplicates);
  std::printf("\nconnection attempts during the outage: %.1f a second (all %d agents)\n",
              double(attempts_during) / double(outage), agents);
  std::printf("connections accepted each second from the return on:");
  for (long n : accepted) std::printf(" %ld", n);
  std::printf("\nevery entry of the outage (%zu) at the broker %.1f s after its return (goal <= 15 s)\n",
              outage_entries, all_there);
  std::printf("lost: %zu (goal 0)\n", lost);
  return lost == 0 ? 0 : 1;
}
