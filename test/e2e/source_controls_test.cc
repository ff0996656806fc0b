// Choosing what is shipped, in the real binary: exclusions that move the
// delivery mode's resume point, journal namespaces read through journald
// instances started here, and the start-up errors of those settings.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "test/support/journal_texts.h"
#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Child;

// Sends one native-protocol entry to a journald socket.
bool SendToJournald(const std::string& socket_path, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  std::string datagram = "MESSAGE=" + message + "\nPRIORITY=6\n";
  bool sent = ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
              ssize_t(datagram.size());
  ::close(fd);
  return sent;
}

std::string MachineId() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  in >> id;
  return id;
}

// A journald for one namespace, started by hand as systemd would for a
// unit with LogNamespace=; stopped and its journal removed at the end.
class NamespaceJournald {
 public:
  explicit NamespaceJournald(std::string name) : name_(std::move(name)) {
    child_ = std::make_unique<Child>(std::vector<std::string>{"/lib/systemd/systemd-journald", name_},
                                     std::map<std::string, std::string>{});
    for (int i = 0; i < 100 && !std::filesystem::exists(Socket()); ++i) std::this_thread::sleep_for(milliseconds(50));
  }
  ~NamespaceJournald() {
    child_->Signal(SIGTERM);
    child_->Wait(seconds(10));
    std::error_code ignored;
    for (const std::string& dir : {"/var/log/journal/" + MachineId() + "." + name_,
                                   "/run/log/journal/" + MachineId() + "." + name_, "/run/systemd/journal." + name_}) {
      std::filesystem::remove_all(dir, ignored);
    }
  }
  std::string Socket() const { return "/run/systemd/journal." + name_ + "/socket"; }
  bool Send(const std::string& message) const { return SendToJournald(Socket(), message); }

 private:
  std::string name_;
  std::unique_ptr<Child> child_;
};

class SourceControlsTest : public testsupport::ServiceTest {
 protected:
  // Starts kelm-bot with the given members of uploader.log.journal and
  // further settings of uploader.log (each after a comma) and at the top
  // level; waits for its signal handler unless it is expected to fail.
  std::unique_ptr<Child> Start(const std::string& journal, const std::string& log_extra = "",
                               const std::string& top_extra = "", bool expect_running = true,
                               std::map<std::string, std::string> env = {}) {
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                  "}\nuploader: {log: {upload_topic: logs, journal: {" + journal + "}" + log_extra +
                                  "}}\n" + top_extra);
    env["SSL_CERT_FILE"] = trust_file_;
    auto bot = std::make_unique<Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir_.path()}, env);
    if (expect_running) {
      EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, seconds(10))) << bot->Stderr();
    }
    return bot;
  }

  bool WaitForPayload(const std::string& text, seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (CountPayloads(text) > 0) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  size_t CountPayloads(const std::string& text) {
    size_t n = 0;
    for (const auto& m : broker_->Received()) n += m.payload().find(text) != std::string::npos;
    return n;
  }
  std::string PayloadWith(const std::string& text) {
    for (const auto& m : broker_->Received()) {
      if (m.payload().find(text) != std::string::npos) return m.payload();
    }
    return "";
  }

  // The value of one sample of the metrics listener on port.
  static std::optional<double> Metric(int port, const std::string& name) {
    httplib::Client client("127.0.0.1", port);
    for (int i = 0; i < 100; ++i) {
      if (auto r = client.Get("/metrics")) {
        size_t at = r->body.find("\n" + name + " ");
        if (at == std::string::npos) return std::nullopt;
        return std::stod(r->body.substr(at + name.size() + 2));
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return std::nullopt;
  }
};

// The cursor in an entry's payload text.
std::string CursorOf(const std::string& payload) {
  size_t at = payload.find("\"Cursor\":\"");
  if (at == std::string::npos) return "";
  at += 10;
  return payload.substr(at, payload.find('"', at) - at);
}

// Excluded entries among wanted ones, and a run of them after the last
// wanted one, still move the resume point, so a restart reads none of them
// again; one entry per message and batches alike (a batch's entries then
// lie between excluded ones).
class ExclusionsTest : public SourceControlsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // How many times each wanted entry arrived, by its number.
  std::map<int, int> WantedArrivals() {
    std::map<int, int> arrivals;
    const std::string mark = "\"MESSAGE\":\"wanted ";
    for (const auto& m : broker_->Received()) {
      const std::string& payload = m.payload();
      for (size_t at = payload.find(mark); at != std::string::npos; at = payload.find(mark, at + 1)) {
        ++arrivals[std::stoi(payload.substr(at + mark.size()))];
      }
    }
    return arrivals;
  }
};

INSTANTIATE_TEST_SUITE_P(Messages, ExclusionsTest, ::testing::Values("", ", batch_bytes: 4096"),
                         [](const auto& info) { return info.index == 0 ? "OneEntryEach" : "Batches"; });

TEST_P(ExclusionsTest, ExcludedEntriesMoveTheResumePointPastThem) {
  StartBroker();
  uint64_t now = testsupport::NowUsec();
  // 200 wanted entries, each followed by 9 excluded ones, then 8,000
  // excluded ones.
  constexpr int kWanted = 200;
  std::vector<testsupport::ExportEntry> entries;
  for (int i = 0; i < kWanted; ++i) {
    auto wanted = testsupport::RealisticEntries(1, now + uint64_t(i) * 10, "wanted");
    wanted[0].fields.back().second = "wanted " + std::to_string(i);
    entries.push_back(wanted[0]);
    auto noisy = testsupport::RealisticEntries(9, now + uint64_t(i) * 10 + 1, "noisy");
    for (auto& entry : noisy) entry.fields.push_back({"NOISE", "1"});
    entries.insert(entries.end(), noisy.begin(), noisy.end());
  }
  auto trailing = testsupport::RealisticEntries(8000, now + kWanted * 10, "noisy");
  for (auto& entry : trailing) entry.fields.push_back({"NOISE", "1"});
  entries.insert(entries.end(), trailing.begin(), trailing.end());
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", entries));
  std::string last_cursor = CursorOf(testsupport::JournalTexts(journal_dir_).back());
  ASSERT_FALSE(last_cursor.empty());

  std::filesystem::create_directories(dir_.path() + "/state");
  const std::string state_file = dir_.path() + "/state/cursor";
  const std::string journal = "path: '" + journal_dir_ + "', exclude: {NOISE: '1'}";
  const std::string delivery = ", delivery: {state_file: '" + state_file + "'" + GetParam() + "}";
  int metrics_port = testsupport::FreeTcpPort();
  const std::string metrics = "metrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(metrics_port) + "}\n";

  auto bot = Start(journal, delivery, metrics);
  // The resume point reaches the last excluded entry within a save period.
  EXPECT_TRUE(testsupport::WaitForFileToHold(state_file, last_cursor, seconds(20)))
      << testsupport::ReadFile(state_file);
  EXPECT_EQ(Metric(metrics_port, "kelm_bot_journal_entries_excluded_total"), 10000.0 - kWanted);
  EXPECT_EQ(Metric(metrics_port, "kelm_bot_journal_entries_read_total"), 10000.0);
  ExpectCleanStop(*bot);
  auto arrivals = WantedArrivals();
  EXPECT_EQ(arrivals.size(), size_t(kWanted));
  for (const auto& [number, times] : arrivals) EXPECT_EQ(times, 1) << "wanted " << number;
  EXPECT_EQ(CountPayloads("noisy"), 0u);
  if (std::string(GetParam()).empty()) {
    EXPECT_EQ(broker_->Received().size(), size_t(kWanted));
  } else {
    EXPECT_LT(broker_->Received().size(), size_t(kWanted)) << "batches hold several entries";
  }

  ASSERT_TRUE(
      testsupport::AppendJournal(journal_dir_ + "/a.journal", testsupport::RealisticEntries(1, now + 200000, "later")));
  auto again = Start(journal, delivery, metrics);
  ASSERT_TRUE(WaitForPayload("later 0", seconds(20))) << again->Stderr();
  EXPECT_EQ(Metric(metrics_port, "kelm_bot_journal_entries_read_total"), 1.0);
  EXPECT_EQ(Metric(metrics_port, "kelm_bot_journal_entries_excluded_total"), 0.0);
  ExpectCleanStop(*again);
  EXPECT_EQ(WantedArrivals().size(), size_t(kWanted));
  EXPECT_EQ(CountPayloads("later 0"), 1u);
}

// Without exclusions the counter is not offered at all: the scrape of a
// configuration without the new keys stays as it was.
TEST_F(SourceControlsTest, NoExcludedCounterWithoutExclusions) {
  StartBroker();
  int metrics_port = testsupport::FreeTcpPort();
  auto bot = Start("path: '" + journal_dir_ + "'", "",
                   "metrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(metrics_port) + "}\n");
  EXPECT_EQ(Metric(metrics_port, "kelm_bot_journal_entries_read_total"), 0.0);
  EXPECT_EQ(Metric(metrics_port, "kelm_bot_journal_entries_excluded_total"), std::nullopt);
  ExpectCleanStop(*bot);
}

TEST_F(SourceControlsTest, NamespacesByNameAndAllButTheServicesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting journald for a namespace needs root";
  if (!std::filesystem::exists("/lib/systemd/systemd-journald")) GTEST_SKIP() << "no systemd-journald";
  // The socket may be left behind by a journald that has gone.
  if (!SendToJournald("/run/systemd/journal/socket", "kelm-bot test: is journald listening")) {
    GTEST_SKIP() << "no systemd-journald is running (scripts/test.sh starts one)";
  }
  if (std::filesystem::exists("/run/systemd/journal.kelm-bot")) {
    GTEST_SKIP() << "the kelm-bot namespace belongs to an installed service here";
  }
  const std::string name = "kelmtest" + std::to_string(::getpid());
  NamespaceJournald named(name), own("kelm-bot");
  ASSERT_TRUE(std::filesystem::exists(named.Socket()) && std::filesystem::exists(own.Socket()));
  StartBroker();
  const std::string marker = std::to_string(testsupport::NowUsec());
  // The delivery mode drops nothing, however busy the default journal is
  // with other tests' entries.
  std::filesystem::create_directories(dir_.path() + "/state");
  auto delivery = [&](const char* file) {
    return ", delivery: {state_file: '" + dir_.path() + "/state/" + file + "'}";
  };

  // One namespace by name: its entries, carrying _NAMESPACE, and nothing of
  // the default journal.
  {
    auto bot = Start("namespace: " + name, delivery("named"));
    ASSERT_TRUE(SendToJournald("/run/systemd/journal/socket", "default " + marker));
    ASSERT_TRUE(named.Send("named " + marker));
    ASSERT_TRUE(WaitForPayload("named " + marker, seconds(20))) << bot->Stderr();
    EXPECT_NE(PayloadWith("named " + marker).find("\"_NAMESPACE\":\"" + name + "\""), std::string::npos);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(CountPayloads("default " + marker), 0u);
    ExpectCleanStop(*bot);
  }
  // Every namespace and the default journal, but never the service's own
  // namespace: its entry, written first, is passed over by the time the
  // later ones arrive.
  {
    auto bot = Start("namespace: '*', since: -1s", delivery("all"));
    ASSERT_TRUE(own.Send("own all " + marker));
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(named.Send("named all " + marker));
    ASSERT_TRUE(SendToJournald("/run/systemd/journal/socket", "default all " + marker));
    ASSERT_TRUE(WaitForPayload("named all " + marker, seconds(20))) << bot->Stderr();
    ASSERT_TRUE(WaitForPayload("default all " + marker, seconds(20))) << bot->Stderr();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(CountPayloads("own all " + marker), 0u);
    EXPECT_EQ(CountPayloads("\"_NAMESPACE\":\"kelm-bot\""), 0u);
    ExpectCleanStop(*bot);
  }
}

TEST_F(SourceControlsTest, StartUpErrorsNameTheKey) {
  struct {
    const char* name;
    std::string journal, log_extra;
    std::string want;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"namespace with path",
       "path: /var/log/journal, namespace: audit",
       "",
       "'uploader.log.journal.namespace' cannot be used together with 'uploader.log.journal.path'",
       {}},
      {"exclude not a map", "exclude: [PRIORITY]", "", "'uploader.log.journal.exclude' expected a map, got 'list'", {}},
      {"exclude value a map",
       "exclude: {PRIORITY: {a: 1}}",
       "",
       "'uploader.log.journal.exclude[PRIORITY]' expected type 'string', got unconvertible type 'map'",
       {}},
      {"namespace a list", "namespace: [a]", "", "'uploader.log.journal.namespace' expected type 'string'", {}},
      {"fields.include a map",
       "",
       ", fields: {include: {MESSAGE: 1}}",
       "'uploader.log.fields.include' expected a list, got 'map'",
       {}},
      {"libsystemd without namespaces",
       "namespace: audit",
       "",
       "uploader.log.journal.namespace: the loaded libsystemd has no sd_journal_open_namespace",
       {{"LD_LIBRARY_PATH", KELM_OLD_LIBSYSTEMD_DIR}}},
  };
  for (const auto& c : cases) {
    auto bot = Start(c.journal, c.log_extra, "", false, c.env);
    auto status = bot->Wait(seconds(10));
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(status->exited && status->code == 2) << c.name << ": " << status->code;
    EXPECT_NE(bot->Stderr().find(c.want), std::string::npos) << c.name << ": " << bot->Stderr();
  }
}

}  // namespace
