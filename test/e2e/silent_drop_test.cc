// Paths that drop packets without a word, in a network namespace of the
// test's own (kelm-bot inside it, the broker outside, joined by a veth
// pair): delivery is back within seconds of the path's return, and also
// when the connection in use stays black-holed while new ones pass (a NAT
// or fail-over that lost its state). Skipped where no namespace can be made
// (not root, no iproute2).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

class SilentDropTest : public testsupport::ServiceTest {
 protected:
  void SetUp() override {
    const int n = int(::getpid() % 200) + 20;
    ns_ = "kelm-drop-" + std::to_string(::getpid());
    host_link_ = "kd" + std::to_string(::getpid());
    broker_ip_ = "10.213." + std::to_string(n) + ".1";
    bot_ip_ = "10.213." + std::to_string(n) + ".2";
    if (::geteuid() != 0 || !Shell("ip netns add " + ns_)) GTEST_SKIP() << "no network namespace can be made here";
    made_ = true;
    ip_ = Output("command -v ip");
    ip_.erase(ip_.find_last_not_of('\n') + 1);
    ASSERT_TRUE(Shell("ip link add " + host_link_ + " type veth peer name kd-peer netns " + ns_));
    ASSERT_TRUE(Shell("ip addr add " + broker_ip_ + "/24 dev " + host_link_ + " && ip link set " + host_link_ + " up"));
    ASSERT_TRUE(Shell(InNamespace("ip addr add " + bot_ip_ + "/24 dev kd-peer") + " && " +
                      InNamespace("ip link set kd-peer up") + " && " + InNamespace("ip link set lo up")));
    // The broker's certificate names its address on the link.
    leaf_ = authority_.Issue({.names = {"IP:" + broker_ip_}});
    auto broker = devbroker::Broker::Start(broker_ip_ + ":0", leaf_.cert_pem, leaf_.key_pem);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    // A steady flow: 20 entries a second out of a long journal.
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                           testsupport::RealisticEntries(3000, testsupport::NowUsec(), "flow")));
    dir_.Write("config.yaml", "kelm_link_client: {host: " + broker_ip_ + ", port: " + std::to_string(broker_->port()) +
                                  ", publish_timeout: 5s}\n" +
                                  "uploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                  "'}, delivery: {state_file: '" + dir_.path() + "/cursor', rate: 20}}}\n");
    bot_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{ip_, "netns", "exec", ns_, KELM_BOT_BINARY, "-cp", dir_.path()},
        std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file_}});
    ASSERT_TRUE(bot_->WaitForSignalHandler(SIGTERM, seconds(10))) << bot_->Stderr();
    ASSERT_TRUE(broker_->WaitForCount(40, milliseconds(20000))) << bot_->StderrEnd(3000);
  }

  void TearDown() override {
    if (bot_) ExpectCleanStop(*bot_);
    bot_.reset();
    broker_.reset();
    if (made_) {
      Shell("ip netns del " + ns_);
      Shell("ip link del " + host_link_);
    }
  }

  std::string InNamespace(const std::string& command) const { return "ip netns exec " + ns_ + " " + command; }

  // Seconds from since until a message arrives after it; -1 when none
  // within timeout.
  double SecondsToNextArrival(Clock::time_point since, seconds timeout) {
    while (Clock::now() < since + timeout) {
      auto arrivals = broker_->ArrivalTimes();
      if (!arrivals.empty() && arrivals.back() > since) {
        for (auto at : arrivals) {
          if (at > since) return std::chrono::duration<double>(at - since).count();
        }
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return -1;
  }

  std::string ns_, host_link_, broker_ip_, bot_ip_;
  std::string ip_;  // the ip command's path
  bool made_ = false;
  std::unique_ptr<testsupport::Child> bot_;
};

// Everything to the broker is dropped for 20 s (new connections too).
TEST_F(SilentDropTest, BackWithinSecondsOfThePathsReturn) {
  ASSERT_TRUE(Shell(InNamespace("ip route add blackhole " + broker_ip_ + "/32")));
  std::this_thread::sleep_for(seconds(20));
  ASSERT_TRUE(Shell(InNamespace("ip route del blackhole " + broker_ip_ + "/32")));
  const auto back = Clock::now();
  double took = SecondsToNextArrival(back, seconds(30));
  EXPECT_GE(took, 0) << bot_->StderrEnd(3000);
  EXPECT_LE(took, 10) << bot_->StderrEnd(3000);
}

// Only the connection in use is black-holed, for good; new connections
// pass (its source port is routed into a black hole).
TEST_F(SilentDropTest, BackWithinSecondsWhenTheConnectionInUseStaysBlackHoled) {
  std::smatch port;
  std::string sockets = Output(InNamespace("ss -tnH state established"));
  ASSERT_TRUE(std::regex_search(sockets, port, std::regex(bot_ip_ + R"(\]?:(\d+))"))) << sockets;
  if (!Shell(InNamespace("ip rule add sport " + port[1].str() + " table 77 priority 100"))) {
    GTEST_SKIP() << "routing by source port is not supported here";
  }
  ASSERT_TRUE(Shell(InNamespace("ip route add blackhole " + broker_ip_ + "/32 table 77")));
  const auto cut = Clock::now();
  // What was in flight may still arrive at once; what counts is the flow
  // going on over a new connection.
  std::this_thread::sleep_for(seconds(1));
  double took = SecondsToNextArrival(Clock::now(), seconds(60));
  EXPECT_GE(took, 0) << bot_->StderrEnd(3000);
  EXPECT_LE(std::chrono::duration<double>(Clock::now() - cut).count(), 20) << bot_->StderrEnd(3000);
}

}  // namespace
