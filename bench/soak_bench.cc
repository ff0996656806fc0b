// Soak: the real kelm-bot under a steady journal load against the
// development broker, with its RSS and open file descriptors sampled every
// minute; both should stay flat. The broker's received count is the
// reference for the load actually carried.
//
//   build/soak_bench [minutes] [entries-per-second]   (default 60, 5)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "test/support/journal_writer.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace {

// A /proc/PID/status figure in KiB: VmRSS, RssAnon (the heap and stacks)
// or RssFile (mapped files: libraries and the journal files, which grow as
// the journal does).
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long OpenFds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 60;
  int rate = argc > 2 ? std::atoi(argv[2]) : 5;
  testsupport::TempDir dir;
  testsupport::TestAuthority authority;
  auto leaf = authority.Issue();
  std::string trust = dir.Write("ca.pem", authority.cert_pem());
  std::string journal_dir = dir.path() + "/journal";
  std::filesystem::create_directories(journal_dir);
  auto broker = devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem);
  if (!broker) return 1;
  dir.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string((*broker)->port()) +
                               "}\nuploader: {log: {upload_topic: soak, journal: {path: '" + journal_dir +
                               "'}, window: {max_batch: 16}}}\n");
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", dir.path()}, {{"SSL_CERT_FILE", trust}});
  bot.WaitForSignalHandler(SIGTERM, std::chrono::seconds(10));
  std::printf("minute  rss_kib  anon_kib  file_kib  open_fds  published  appended\n");
  size_t appended = 0;
  auto start = std::chrono::steady_clock::now();
  for (int minute = 0; minute <= minutes; ++minute) {
    std::printf("%6d  %7ld  %8ld  %8ld  %8ld  %9zu  %8zu\n", minute, StatusKb(bot.pid(), "VmRSS"),
                StatusKb(bot.pid(), "RssAnon"), StatusKb(bot.pid(), "RssFile"), OpenFds(bot.pid()),
                (*broker)->Received().size(), appended);
    std::fflush(stdout);
    if (minute == minutes) break;
    auto minute_end = start + std::chrono::minutes(minute + 1);
    while (std::chrono::steady_clock::now() < minute_end) {
      auto second_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      testsupport::AppendJournal(
          journal_dir + "/soak.journal",
          testsupport::RealisticEntries(size_t(rate), testsupport::NowUsec(), "soak " + std::to_string(appended)));
      appended += size_t(rate);
      std::this_thread::sleep_until(second_end);
    }
  }
  bot.Signal(SIGTERM);
  auto status = bot.Wait(std::chrono::seconds(5));
  std::printf("exit status %d\n", status && status->exited ? status->code : -1);
  return 0;
}
