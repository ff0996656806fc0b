// The metrics listener of the real binary, scraped over HTTP and read with
// Prometheus's own Python parser (python3-prometheus-client).
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "internal/common/version.h"
#include "test/support/journal_writer.h"
#include "test/support/service_test.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Parses a scrape with prometheus_client's parser; "name{k=v,...}" (labels
// sorted, none: just the name) to value. Empty when the parser refuses it.
std::map<std::string, double> Parse(testsupport::TempDir& dir, const std::string& scrape) {
  // The scrape goes through a file whose path is the script's sys.argv[1]. The script prints one
  // "name value" pair per sample, with repr keeping the full precision of the number.
  std::string path = dir.Write("scrape.txt", scrape);
  auto r = testsupport::RunToEnd({"/usr/bin/python3", "-c",
                                  "import sys\n"
                                  "from prometheus_client.parser import text_string_to_metric_families\n"
                                  "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                                  "  for s in f.samples:\n"
                                  "    labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
                                  "    print(s.name + ('{' + labels + '}' if labels else ''), repr(s.value))\n",
                                  path});
  EXPECT_EQ(r.status.code, 0) << r.err;
  std::map<std::string, double> values;
  // Pairs are split at white space, for example
  // "kelm_bot_publish_failures_total{code=PermissionDenied} 2.0". This relies on label values
  // without spaces.
  std::istringstream lines(r.out);
  std::string name, value;
  while (lines >> name >> value) values[name] = std::stod(value);
  return values;
}

// Adds a metrics port and a scraper to the service fixture. The order of calls matters:
// StartBroker first, since the settings take its port_, then StartWithMetrics, which picks the
// port that Scrape asks.
class MetricsTest : public testsupport::ServiceTest {
 protected:
  // log_extra: more settings of uploader.log, each after a comma; wrapper:
  // a command line that runs the service (its arguments follow).
  std::unique_ptr<testsupport::Child> StartWithMetrics(const std::string& log_extra = "",
                                                       std::vector<std::string> wrapper = {}) {
    metrics_port_ = testsupport::FreeTcpPort();
    // log_extra lands directly behind the window block, still inside uploader.log. That is why it
    // has to begin with a comma, as in ", delivery: {...}".
    dir_.Write("config.yaml",
               "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                   "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                   "'}, window: {max_batch: 8}" + log_extra +
                   "}}\nmetrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(metrics_port_) + "}\n");
    for (std::string arg : {std::string(KELM_BOT_BINARY), std::string("-cp"), dir_.path()}) wrapper.push_back(arg);
    // The service's own command line is three words, so anything longer means that a wrapper was
    // given.
    bool wrapped = wrapper.size() > 3;
    auto bot = std::make_unique<testsupport::Child>(wrapper,
                                                    std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file_}});
    // With a wrapper the child process is the wrapper itself, whose signal handlers say nothing
    // about the service. The caller then has to allow for start-up on its own.
    if (!wrapped) {
      EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, seconds(10)));
    }
    return bot;
  }

  // Retries up to 100 times with 20 ms between attempts, about two seconds plus the requests
  // themselves, because the listener may not be up yet. An answer of any status ends the retries.
  // In the returned map, operator[] gives 0 for a metric that was not exported.
  std::map<std::string, double> Scrape() {
    httplib::Client client("127.0.0.1", metrics_port_);
    for (int i = 0; i < 100; ++i) {
      if (auto r = client.Get("/metrics")) {
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        return Parse(dir_, r->body);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    ADD_FAILURE() << "no answer on /metrics";
    return {};
  }

  // The ASSERT leaves just this helper when it fails; the calling test records the failure and
  // runs on.
  void Append(size_t count, const std::string& prefix) {
    ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal",
                                           testsupport::RealisticEntries(count, testsupport::NowUsec(), prefix)));
  }

  int metrics_port_ = 0;
};

// The shipped unit's ProcSubset=pid hides /proc/stat: the start time must
// still be seconds since the epoch, not since boot.
TEST_F(MetricsTest, ProcessStartTimeUnderProcSubsetPid) {
  // Tries the same mount first, since it needs rights that a container or an ordinary user may
  // lack. The new mount namespace keeps the host's /proc untouched, and -p with -f gives the shell
  // a new PID namespace for the fresh /proc to show.
  auto probe = testsupport::RunToEnd({"/usr/bin/unshare", "-m", "-p", "-f", "/bin/sh", "-c",
                                      "mount -t proc -o subset=pid proc /proc && test ! -e /proc/stat"});
  if (probe.status.code != 0) GTEST_SKIP() << "cannot mount /proc with subset=pid here: " << probe.err;
  StartBroker();
  // unshare does not pass signals on; --kill-child ends the service with it.
  auto bot = StartWithMetrics("", {"/usr/bin/unshare", "-m", "-p", "-f", "--kill-child", "/bin/sh", "-c",
                                   "mount -t proc -o subset=pid proc /proc && exec \"$0\" \"$@\""});
  // StartWithMetrics does not wait for a wrapped service, so this pause gives the mount and
  // start-up time before the scrape.
  std::this_thread::sleep_for(seconds(1));
  auto values = Scrape();
  double now = double(testsupport::NowUsec()) / 1e6;
  // A value counted from boot would be far too small: a machine up for one day would give about
  // 86400, against a present time above 1.7e9. The upper bound leaves one second for rounding.
  EXPECT_GT(values["process_start_time_seconds"], now - 60) << bot->Stderr().substr(0, 1000);
  EXPECT_LE(values["process_start_time_seconds"], now + 1);
  bot->Signal(SIGKILL);
  EXPECT_TRUE(bot->Wait(seconds(10)));
}

TEST_F(MetricsTest, CountersMoveAsEntriesFlow) {
  StartBroker();
  auto bot = StartWithMetrics();
  auto before = Scrape();
  EXPECT_EQ(before["kelm_bot_build_info{version=" + std::string(common::kVersion) + "}"], 1);
  EXPECT_EQ(before["kelm_bot_journal_entries_read_total"], 0);
  EXPECT_EQ(before["kelm_bot_messages_published_total"], 0);
  EXPECT_GT(before["process_resident_memory_bytes"], 0);
  EXPECT_GT(before["process_open_fds"], 0);
  // 1.7e9 falls in November 2023, so a true epoch time passes, while 0 or an uptime in seconds
  // does not.
  EXPECT_GT(before["process_start_time_seconds"], 1.7e9);
  // Checked by presence, not by value: a process that has just started may still report 0 CPU
  // seconds.
  EXPECT_TRUE(before.count("process_cpu_seconds_total"));

  Append(3, "flowing");
  ASSERT_TRUE(broker_->WaitForCount(3, seconds(10)));
  // The broker holds a message before the service has the answer to it, so the counters that
  // depend on the answer need a moment to catch up.
  std::this_thread::sleep_for(milliseconds(100));
  auto after = Scrape();
  EXPECT_EQ(after["kelm_bot_journal_entries_read_total"], 3);
  // Each of the three entries is short enough for a single piece, so entries, chunks and messages
  // all come to 3.
  EXPECT_EQ(after["kelm_bot_chunks_handed_total"], 3);
  EXPECT_EQ(after["kelm_bot_messages_published_total"], 3);
  // The expected byte count is the sum of the payload sizes as the broker received them, so the
  // topic and the framing of the call are not part of the metric.
  size_t bytes = 0;
  for (const auto& m : broker_->Received()) bytes += m.payload().size();
  EXPECT_EQ(after["kelm_bot_published_bytes_total"], double(bytes));
  EXPECT_EQ(after["kelm_bot_publish_duration_seconds_count"], 3);
  // Histogram buckets are cumulative, so the +Inf bucket has to equal the count above.
  EXPECT_EQ(after["kelm_bot_publish_duration_seconds_bucket{le=+Inf}"], 3);
  EXPECT_EQ(after["kelm_bot_seconds_behind_journal"], 0);
  EXPECT_NEAR(after["kelm_bot_journal_newest_entry_timestamp_seconds"], double(testsupport::NowUsec()) / 1e6, 60);
  EXPECT_GT(after["kelm_bot_last_publish_success_timestamp_seconds"], 1.7e9);
  EXPECT_EQ(after["kelm_bot_link_connectivity_state{state=READY}"], 1);
  EXPECT_EQ(after["kelm_bot_publishes_in_flight"], 0);
  ExpectCleanStop(*bot);
}

// The probes a Kubernetes pod or a load balancer asks, beside /metrics.
TEST_F(MetricsTest, HealthAndReadinessProbesAnswer) {
  StartBroker();
  Append(1, "ready");
  auto bot = StartWithMetrics();
  // Once a message has gone through, start-up and the link to the broker are done, so the probes
  // below are asked once and without retries.
  ASSERT_TRUE(broker_->WaitForCount(1, seconds(10)));
  httplib::Client client("127.0.0.1", metrics_port_);
  for (const char* path : {"/healthz", "/readyz"}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, std::string(path) == "/healthz" ? "ok\n" : "ready\n");
  }
  ExpectCleanStop(*bot);
}

TEST_F(MetricsTest, FailedPublishesCountedByCode) {
  StartBroker({.refuse = grpc::StatusCode::PERMISSION_DENIED});
  auto bot = StartWithMetrics();
  Append(2, "refused");
  ASSERT_TRUE(bot->WaitForStderr("code = PermissionDenied", seconds(10))) << bot->StderrEnd(6000);
  // The second refusal may come a while after the first on a loaded machine.
  std::map<std::string, double> got;
  for (auto deadline = std::chrono::steady_clock::now() + seconds(10); std::chrono::steady_clock::now() < deadline;) {
    got = Scrape();
    if (got["kelm_bot_publish_failures_total{code=PermissionDenied}"] >= 2) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Two entries give exactly two failures: in this mode a refused message is not sent again, or
  // the count would go beyond 2.
  EXPECT_EQ(got["kelm_bot_publish_failures_total{code=PermissionDenied}"], 2);
  EXPECT_EQ(got["kelm_bot_messages_published_total"], 0);
  // Zero stands for no success so far. The alert on nothing published, evaluated in the lag test
  // below, builds on that.
  EXPECT_EQ(got["kelm_bot_last_publish_success_timestamp_seconds"], 0);
  ExpectCleanStop(*bot);
}

// UNAVAILABLE is a passing condition, so delivery mode tries the same entry again instead of
// giving it up. The broker refuses throughout, so the retries grow while nothing is acknowledged.
TEST_F(MetricsTest, DeliveryModeAddsRetriesAndResumePoint) {
  StartBroker({.refuse = grpc::StatusCode::UNAVAILABLE});
  metrics_port_ = testsupport::FreeTcpPort();
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                "}\nuploader: {log: {upload_topic: logs, journal: {path: '" + journal_dir_ +
                                "'}, delivery: {state_file: '" + dir_.path() +
                                "/cursor', in_flight: 1}}}\n"
                                "metrics: {enable: true, host: 127.0.0.1, port: " +
                                std::to_string(metrics_port_) + "}\n");
  testsupport::Child bot({KELM_BOT_BINARY, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
  ASSERT_TRUE(bot.WaitForSignalHandler(SIGTERM, seconds(10)));
  Append(1, "retried");
  std::map<std::string, double> refusing;
  for (auto deadline = std::chrono::steady_clock::now() + seconds(10); std::chrono::steady_clock::now() < deadline;) {
    refusing = Scrape();
    if (refusing["kelm_bot_publish_retries_total"] >= 1) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_GE(refusing["kelm_bot_publish_retries_total"], 1);
  // The resume point may move past acknowledged entries alone, so with every publish refused none
  // has been saved.
  EXPECT_EQ(refusing["kelm_bot_resume_point_saved_timestamp_seconds"], 0);
  // The entry is still undelivered here, and the stop has to be clean all the same.
  ExpectCleanStop(bot);
}

TEST_F(MetricsTest, OnlyMetricsIsServed) {
  StartBroker();
  auto bot = StartWithMetrics();
  // Called for its retries: it returns once the listener answers, so the single requests below do
  // not meet a closed port.
  Scrape();
  httplib::Client client("127.0.0.1", metrics_port_);
  // The match is exact: even "/metrics/" with a trailing slash gets 404. The debug paths must not
  // be reachable on this port either.
  for (const char* path : {"/", "/metrics/", "/debug/pprof/", "/debug/requests"}) {
    auto r = client.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  ExpectCleanStop(*bot);
}

TEST_F(MetricsTest, HeldPortEndsTheProcessWithAFatalLogLine) {
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The socket stays open and listening until the service has ended, so its bind is certain
  // to fail.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  // No broker is started for this test; the client port just has to be a valid number, because the
  // process ends over the metrics port.
  dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: 1}\nuploader: {log: {journal: {path: '" +
                                journal_dir_ +
                                "'}}}\nmetrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(port) + "}\n");
  auto r = testsupport::RunToEnd({KELM_BOT_BINARY, "-cp", dir_.path()}, {{"SSL_CERT_FILE", trust_file_}});
  ::close(holder);
  EXPECT_TRUE(r.status.exited);
  // A listener that cannot bind ends with 1, unlike the configuration errors, which end with 2.
  EXPECT_EQ(r.status.code, 1);
  // The leading \n requires earlier output, here the settings dump, and the timestamp shows that
  // the failure is an ordinary log line.
  std::regex line(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:)" + std::to_string(port) +
                  R"(: bind: address already in use\n$)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

// The lag is measured against the journal's newest entry and the newest
// entry acknowledged with everything before it, whatever holds delivery up:
// 200 entries written 5 s apart (995 s of journal time) and a pipeline that
// cannot keep up. The two alert rules about lag (examples/alerts.yml) are
// evaluated on the scraped values.
TEST_F(MetricsTest, LagTellsTheTruthWhenDeliveryFallsBehind) {
  struct {
    const char* name;
    std::string log_extra;
    std::optional<devbroker::BrokerOptions> broker;  // nullopt: the broker is down
    // Whether the second alert rule, on nothing published, is expected to fire in this case.
    bool nothing_published;
  } cases[] = {
      {"default mode, ten pieces a second", "", devbroker::BrokerOptions{}, false},
      {"delivery mode, broker down", ", delivery: {state_file: '" + dir_.path() + "/down'}", std::nullopt, true},
      {"delivery mode, slow broker", ", delivery: {state_file: '" + dir_.path() + "/slow', in_flight: 1}",
       devbroker::BrokerOptions{.delay = milliseconds(300)}, false},
      {"delivery mode, batches of two entries, slow broker",
       ", delivery: {state_file: '" + dir_.path() + "/batches', in_flight: 1, batch_bytes: 700}",
       devbroker::BrokerOptions{.delay = milliseconds(300)}, false},
  };
  // 200 entries have 199 gaps of 5 s, which is 995 s, so the last entry is stamped with about the
  // present time.
  uint64_t first = testsupport::NowUsec() - 995ull * 1000000;
  std::vector<testsupport::ExportEntry> entries;
  for (int i = 0; i < 200; ++i) {
    testsupport::ExportEntry e;
    e.realtime_usec = first + uint64_t(i) * 5000000;
    e.monotonic_usec = 1000 + uint64_t(i);
    e.fields = {{"MESSAGE", "spaced " + std::to_string(i)}};
    entries.push_back(e);
  }
  // Written once for all cases. Each delivery case has a state file of its own, so none resumes
  // where an earlier one stopped and each faces the full backlog.
  ASSERT_TRUE(testsupport::AppendJournal(journal_dir_ + "/a.journal", entries));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.broker) {
      StartBroker(*c.broker);
    } else {
      // A broker is started for its port and dropped at once, so the service gets a well-formed
      // address with nobody answering.
      StartBroker();
      int port = port_;
      broker_.reset();
      port_ = port;
    }
    auto bot = StartWithMetrics(c.log_extra);
    // Long enough for some publishes and far too short for all: with 300 ms per answer and one in
    // flight, about 13 publishes fit into 4 s, or some 26 entries in batches of two.
    std::this_thread::sleep_for(seconds(4));
    auto values = Scrape();
    // An absent metric would read as 0 below and look like a wrong lag, so its presence is checked
    // first.
    ASSERT_TRUE(values.count("kelm_bot_seconds_behind_journal")) << bot->Stderr().substr(0, 2000);
    // With 60 entries through, the newest acknowledged one has index 59, and the lag is (199 - 59)
    // * 5 = 700 s. The lower bound of 600 leaves room below that.
    double lag = values["kelm_bot_seconds_behind_journal"];
    std::printf("%s: %.1f s behind the journal\n", c.name, lag);
    // At most 60 of the 200 entries can be through by now.
    EXPECT_GE(lag, 600) << bot->Stderr().substr(0, 2000);
    // With nothing acknowledged the lag is the whole span of 995 s; one more second is allowed for
    // rounding.
    EXPECT_LE(lag, 996);
    // KelmBotFallingBehind: kelm_bot_seconds_behind_journal > 300
    EXPECT_TRUE(lag > 300);
    // KelmBotNothingPublished: time() - last success > 3600 and lag > 0
    double now = double(testsupport::NowUsec()) / 1e6;
    // With the broker down the last success is 0, so the difference is the whole epoch time and
    // the rule fires. In the other cases a publish succeeded within the last seconds, so it stays
    // quiet in spite of the large lag.
    bool nothing_published = now - values["kelm_bot_last_publish_success_timestamp_seconds"] > 3600 && lag > 0;
    EXPECT_EQ(nothing_published, c.nothing_published);
    // The stop has to be clean with most of the backlog still unsent.
    ExpectCleanStop(*bot);
    broker_.reset();
  }
}

}  // namespace
