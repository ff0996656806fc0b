// What a quiet machine's few entries a second cost the service, beside its
// own idle cost measured in the same run:
//
//   build/trickle_bench [seconds per rate] [warm-up seconds] [kelm-bot binary]
//                       [modes, comma-separated]
//                       (default 20, 10, the one built beside this, all)
//
// For each mode (default; delivery with in_flight 8; delivery with batches
// of 64 KiB) a kelm-bot follows a live journal directory and publishes to
// the development broker over TLS. After the warm-up it is watched while
// idle, then while one long-lived systemd-journal-remote appends entries
// at 1, 10 and 100 a second (entries spaced evenly). Printed per rate:
// CPU per entry above idle (the scheduler's run times of all threads),
// wake-ups per entry above idle (context switches of all threads), and,
// where perf can count the kernel's system call tracepoints, system calls
// per entry above idle by kind; the idle row gives the same figures per
// second. "arrived" counts the phase's entries found at the broker by the
// phase's end (the default mode publishes a chunk at most ten times a
// second, so its last entries may still be on their way).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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

// The system calls counted by kind; "all" is every one.
const std::vector<std::string> kSyscalls = {"futex",
                                            "epoll_wait",
                                            "epoll_pwait",
                                            "poll",
                                            "ppoll",
                                            "read",
                                            "write",
                                            "readv",
                                            "writev",
                                            "sendmsg",
                                            "recvmsg",
                                            "openat",
                                            "close",
                                            "fsync",
                                            "fdatasync",
                                            "rename",
                                            "renameat2",
                                            "newfstatat",
                                            "newfstat",
                                            "statx",
                                            "getdents64",
                                            "lseek",
                                            "mmap",
                                            "munmap",
                                            "madvise",
                                            "ioctl",
                                            "pwrite64",
                                            "pread64",
                                            "ftruncate",
                                            "eventfd2",
                                            "timerfd_settime",
                                            "inotify_add_watch",
                                            "clock_nanosleep"};

// Counts pid's system calls (all threads there when it starts) until it
// ends, with perf's counting of the kernel's tracepoints.
class SyscallCounter {
 public:
  SyscallCounter(pid_t pid, int seconds) {
    if (!usable()) return;
    std::string events = "raw_syscalls:sys_enter";
    for (const auto& name : kSyscalls) events += ",syscalls:sys_enter_" + name;
    perf_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"/usr/bin/perf", "stat", "-x", ",", "-e",
                                                                          events, "-p", std::to_string(pid), "--",
                                                                          "sleep", std::to_string(seconds)});
  }
  // By kind ("all" for every one); empty where perf cannot count them.
  std::map<std::string, double> Counts() {
    std::map<std::string, double> counts;
    if (!perf_) return counts;
    perf_->Wait(std::chrono::seconds(30));
    std::istringstream lines(perf_->Stderr());
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> cells;
      std::istringstream row(line);
      std::string cell;
      while (std::getline(row, cell, ',')) cells.push_back(cell);
      if (cells.size() < 3 || cells[0].empty() || !std::isdigit(static_cast<unsigned char>(cells[0][0]))) continue;
      std::string name = cells[2];
      if (name == "raw_syscalls:sys_enter") name = "all";
      if (name.starts_with("syscalls:sys_enter_")) name = name.substr(19);
      counts[name] = std::stod(cells[0]);
    }
    return counts;
  }
  static bool usable() {
    static const bool usable = ::access("/usr/bin/perf", X_OK) == 0 &&
                               std::filesystem::exists("/sys/kernel/tracing/events/raw_syscalls/sys_enter");
    return usable;
  }

 private:
  std::unique_ptr<testsupport::Child> perf_;
};

struct Phase {
  int rate = 0;  // entries a second; 0: idle
  double cpu_ms_per_second = 0;
  double switches_per_second = 0;
  std::map<std::string, double> syscalls_per_second;
  size_t written = 0, arrived = 0;
};

struct Mode {
  std::string name;
  std::string settings;  // the uploader's log section beyond the topic and journal
};

// A long-lived systemd-journal-remote appending entries written to its
// standard input, so each entry costs the journal a write, not a process.
class LiveJournal {
 public:
  explicit LiveJournal(const std::string& file)
      : remote_(::popen(("/lib/systemd/systemd-journal-remote -o '" + file + "' - 2>/dev/null").c_str(), "w")) {}
  ~LiveJournal() {
    if (remote_) ::pclose(remote_);
  }
  bool Append(const std::string& message) {
    testsupport::ExportEntry entry = testsupport::RealisticEntries(1, testsupport::NowUsec())[0];
    for (auto& [name, value] : entry.fields) {
      if (name == "MESSAGE") value = message;
    }
    std::string text = testsupport::ExportFormat({entry});
    return remote_ && std::fwrite(text.data(), 1, text.size(), remote_) == text.size() && std::fflush(remote_) == 0;
  }

 private:
  FILE* remote_;
};

size_t ArrivedWith(const devbroker::Broker& broker, const std::string& prefix) {
  size_t found = 0;
  for (const auto& message : broker.Received()) {
    for (size_t at = message.payload().find(prefix); at != std::string::npos;
         at = message.payload().find(prefix, at + prefix.size())) {
      ++found;
    }
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int warm_up = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string binary = argc > 3 ? argv[3] : KELM_BOT_BINARY;
  const std::string chosen = argc > 4 ? "," + std::string(argv[4]) + "," : "";
  const std::vector<int> rates = {0, 1, 10, 100};
  const std::vector<Mode> modes = {
      {"default", ""},
      {"delivery", ", delivery: {state_file: 'STATE', in_flight: 8}"},
      {"delivery+batches", ", delivery: {state_file: 'STATE', in_flight: 8, batch_bytes: 65536}"},
  };

  testsupport::TestAuthority authority;
  auto leaf = authority.Issue();
  auto broker = std::move(*devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem, {}));
  std::printf("%s; %d s per rate after a warm-up of %d s; system calls %s\n", binary.c_str(), seconds, warm_up,
              SyscallCounter::usable() ? "counted by perf" : "not counted (no perf or tracepoints)");

  for (const auto& mode : modes) {
    if (!chosen.empty() && chosen.find("," + mode.name + ",") == std::string::npos) continue;
    testsupport::TempDir dir;
    std::string journal = dir.path() + "/journal";
    std::filesystem::create_directories(journal);
    LiveJournal live(journal + "/live.journal");
    live.Append("trickle start");
    std::string trust = dir.Write("ca.pem", authority.cert_pem());
    std::string extra = mode.settings;
    if (size_t at = extra.find("STATE"); at != std::string::npos) extra.replace(at, 5, dir.path() + "/resume-point");
    dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(broker->port()) +
                                 "}\nuploader: {log: {upload_topic: trickle, journal: {path: '" + journal + "'}" +
                                 extra + "}}\n");
    testsupport::Child bot({binary, "-cp", dir.path()}, {{"SSL_CERT_FILE", trust}});
    std::this_thread::sleep_for(std::chrono::seconds(warm_up));

    std::vector<Phase> phases;
    for (int rate : rates) {
      Phase phase;
      phase.rate = rate;
      std::string prefix = "trickle " + mode.name + " " + std::to_string(rate) + " ";
      SyscallCounter syscalls(bot.pid(), seconds);
      testsupport::ThreadsSample before = testsupport::SampleThreads(bot.pid());
      auto start = Clock::now();
      auto end = start + std::chrono::seconds(seconds);
      for (int i = 0; rate > 0 && i < rate * seconds; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds((2 * i + 1) * 500000LL / rate));
        phase.written += live.Append(prefix + std::to_string(i));
      }
      std::this_thread::sleep_until(end);
      testsupport::ThreadsSample after = testsupport::SampleThreads(bot.pid());
      phase.cpu_ms_per_second = (after.cpu_seconds - before.cpu_seconds) * 1000 / seconds;
      phase.switches_per_second = double(after.switches - before.switches) / seconds;
      for (const auto& [name, count] : syscalls.Counts()) phase.syscalls_per_second[name] = count / seconds;
      phase.arrived = ArrivedWith(*broker, prefix);
      phases.push_back(phase);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the last entries' tail, outside every window
    }
    bot.Signal(SIGTERM);
    bot.Wait(std::chrono::seconds(10));

    const Phase& idle = phases.front();
    std::printf(
        "\n%s: idle %.3f ms CPU a second (%.3f%% of a core), %.1f wake-ups a second, %.1f system calls a second",
        mode.name.c_str(), idle.cpu_ms_per_second, idle.cpu_ms_per_second / 10, idle.switches_per_second,
        idle.syscalls_per_second.contains("all") ? idle.syscalls_per_second.at("all") : 0.0);
    std::printf("\n%10s %14s %18s %10s %14s  %s\n", "entries/s", "CPU ms/entry", "wake-ups/entry", "arrived",
                "syscalls/entry", "by kind, per entry above idle (idle per second)");
    for (const Phase& phase : phases) {
      std::string kinds;
      double all = 0;
      for (const auto& [name, per_second] : phase.syscalls_per_second) {
        double idle_rate = idle.syscalls_per_second.contains(name) ? idle.syscalls_per_second.at(name) : 0;
        double value = phase.rate == 0 ? per_second : (per_second - idle_rate) / phase.rate;
        if (name == "all") {
          all = value;
        } else if (value >= 0.05 || value <= -0.05) {
          char cell[64];
          std::snprintf(cell, sizeof cell, " %s %.1f", name.c_str(), value);
          kinds += cell;
        }
      }
      if (phase.rate == 0) {
        std::printf("%10s %14s %18s %10s %14.1f %s\n", "idle", "-", "-", "-", all, kinds.c_str());
        continue;
      }
      std::printf("%10d %14.3f %18.1f %5zu/%-4zu %14.1f %s\n", phase.rate,
                  (phase.cpu_ms_per_second - idle.cpu_ms_per_second) / phase.rate,
                  (phase.switches_per_second - idle.switches_per_second) / phase.rate, phase.arrived, phase.written,
                  all, kinds.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
