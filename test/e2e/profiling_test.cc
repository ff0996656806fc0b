// The profiling listener of the real binary, reached over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "test/support/json_check.h"
#include "test/support/process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Child;
using testsupport::TempDir;

// Also the first argument expected in the cmdline answer, so it must be exactly the string the
// child is started with.
const std::string kBinary = KELM_BOT_BINARY;

// An IPv4 address of this machine that is not a loopback address, if any.
std::optional<std::string> NonLoopbackAddress() {
  // getifaddrs() allocates the list and the caller frees it, so the loop ends through its
  // condition and does not return from inside.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be tested before the family
    // is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Whether process pid owns a listening TCP socket.
bool HasListeningSocket(pid_t pid) {
  // Linux lists a process's descriptors and the system's sockets in separate places; the inode
  // number joins them. It is kept as text, since both sides print it in decimal. The process must
  // still be running, as the directory iterator throws when its fd directory is gone.
  std::set<std::string> inodes;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor may be closed between the listing and this read. With an error code the target
    // is then empty and passed over, where the other overload would throw.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    // Cuts the number out of the link text: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are
    // taken from position 8, giving 12345.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // A listener on an IPv6 socket is found only in the second table, even when it takes IPv4
  // connections as well.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The inode is the tenth field when split at blanks; the queue pair and the timer pair are
      // joined by colons and count as one field each.
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is TCP_LISTEN in the hexadecimal form of these tables, so connections the process
      // has open do not count.
      if (state == "0A" && inodes.count(inode)) return true;
    }
  }
  return false;
}

// Each test starts its own bot on settings written to dir_, then talks to it over HTTP or raw
// sockets. The broker address is one where nothing is expected to answer, as profiling does not
// depend on it. StartListening() has to come before anything that uses port_.
class ProfilingTest : public ::testing::Test {
 protected:
  // The file is there to make the journal directory, which holds no journal files: the bot can
  // open it but finds nothing to read.
  void SetUp() override { dir_.Write("journal/.keep", ""); }

  // The argument is the inside of the pprof braces, without the braces. The caller owns the child,
  // and the settings file is overwritten with each call.
  std::unique_ptr<Child> StartBot(const std::string& pprof) {
    dir_.Write("config.yaml", "pprof: {" + pprof +
                                  "}\n"
                                  "kelm_link_client: {host: 127.0.0.1, port: 1}\n"
                                  "uploader: {log: {journal: {path: '" +
                                  dir_.path() + "/journal'}}}\n");
    trust_ = dir_.Write("ca.pem", ReadSystemCa());
    auto bot = std::make_unique<Child>(std::vector<std::string>{kBinary, "-cp", dir_.path()},
                                       std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_}});
    // A handler for SIGTERM shows that start-up has come that far, not that the listener answers
    // yet; StartListening() polls for that. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, seconds(10)));
    return bot;
  }

  // Starts the bot with the listener on a free port and waits until it
  // answers.
  std::unique_ptr<Child> StartListening() {
    port_ = testsupport::FreeTcpPort();
    // The empty host makes the bot listen on every local address, IPv4 and IPv6, which
    // TraceRoutesAnswerOnlyLoopbackPeers relies on.
    auto bot = StartBot("enable: true, host: '', port: " + std::to_string(port_));
    httplib::Client client("127.0.0.1", port_);
    // Pauses for at most 200 times 10 ms, about 2 s, besides the requests themselves. If nothing
    // answers, the bot is returned all the same and the test fails at its own first request.
    for (int i = 0; i < 200; ++i) {
      if (client.Get("/debug/pprof/")) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return bot;
  }

  // A plain connection to the listener, for requests written by hand; -1
  // when it fails.
  int ConnectRaw() const {
    // On success the descriptor passes to the caller, who closes it; tests use that to decide when
    // the client goes away.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
  }

  static std::string ReadSystemCa() {
    // Any certificate will do: the broker is never reached here.
    auto pem = testsupport::ReadFile("/etc/ssl/certs/ca-certificates.crt");
    return pem.empty() ? std::string() : pem;
  }

  // As a member it outlives the children, which are locals of the test bodies and are destroyed
  // first.
  TempDir dir_;
  std::string trust_;
  // Stays 0 until StartListening() picks a port; StartBot() alone does not set it.
  int port_ = 0;
};

TEST_F(ProfilingTest, RoutesAndStatusCodes) {
  auto bot = StartListening();
  httplib::Client client("127.0.0.1", port_);
  // An empty text is found at position 0 of any body, so the 404 rows test the status only. The
  // index answers with its final slash and not without it.
  struct {
    const char* path;
    int status;
    const char* contains;
  } cases[] = {
      {"/debug/pprof/", 200, "href=\"heap\""},
      {"/debug/pprof/heap", 200, "<malloc"},
      {"/debug/pprof/threads", 200, "thread "},
      {"/debug/pprof/symbol", 200, "num_symbols: 1"},
      {"/debug/pprof/trace?seconds=1", 200, "{\"traceEvents\":["},
      {"/debug/requests", 200, "recent RPCs"},
      {"/debug/events", 200, "channel to 127.0.0.1:1 opened"},
      {"/debug/pprof/goroutine", 404, ""},
      {"/debug/pprof", 404, ""},
      {"/debug/vars", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& c : cases) {
    auto response = client.Get(c.path);
    // Fatal, because the lines below dereference the response.
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_NE(response->body.find(c.contains), std::string::npos) << c.path << ": " << response->body.substr(0, 200);
  }
  auto cmdline = client.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // Every argument ends in a zero byte, the last one too. The bytes are built with a count because
  // a "\0" literal would append as an empty string.
  EXPECT_EQ(cmdline->body,
            kBinary + std::string(1, '\0') + "-cp" + std::string(1, '\0') + dir_.path() + std::string(1, '\0'));
  auto threads = client.Get("/debug/pprof/threads");
  // The quotes belong to the text searched for, so a longer thread name that merely contains one
  // of these does not match.
  for (const char* name : {"\"follow\"", "\"chunk-pump\"", "\"publisher\"", "\"pprof\""}) {
    EXPECT_NE(threads->body.find(name), std::string::npos) << name << " in\n" << threads->body;
  }
}

// A profile or trace longer than an hour is refused with 400, so no
// request can hold the profiler (or overflow a duration); a short one
// works right after.
TEST_F(ProfilingTest, SecondsAboveTheBoundAreRefused) {
  auto bot = StartListening();
  httplib::Client client("127.0.0.1", port_);
  // 3601 is the first value past the bound. 9223372036854775807 is the largest 64-bit signed
  // number, 9223372036854776 passes it once multiplied by 1000 for milliseconds, and the last
  // value does not fit 64 bits at all. All four must get the same answer, so a number that cannot
  // be represented is refused like one that is too large.
  for (const char* path :
       {"/debug/pprof/profile?seconds=9223372036854775807", "/debug/pprof/profile?seconds=3601",
        "/debug/pprof/trace?seconds=9223372036854776", "/debug/pprof/trace?seconds=99999999999999999999"}) {
    auto response = client.Get(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 400) << path;
    EXPECT_EQ(response->body, "seconds: at most 3600\n") << path;
  }
  // The same bot is asked, so a refused request that had taken the profiler's turn would show
  // here.
  auto profile = client.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  auto trace = client.Get("/debug/pprof/trace?seconds=1");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 200);
}

TEST_F(ProfilingTest, TraceRoutesAnswerOnlyLoopbackPeers) {
  auto bot = StartListening();
  // Both families are tried, as a loopback peer has a different address form in each.
  for (const char* loopback : {"127.0.0.1", "::1"}) {
    httplib::Client client(loopback, port_);
    auto response = client.Get("/debug/requests");
    ASSERT_TRUE(response) << loopback;
    EXPECT_EQ(response->status, 200) << loopback;
  }
  auto outside = NonLoopbackAddress();
  // The skip leaves the test here; the loopback half has been checked by then.
  if (!outside) GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  // A connection to one of the machine's own addresses also comes from that address, so the
  // listener sees a peer that is not loopback without a second machine.
  httplib::Client client(*outside, port_);
  for (const char* path : {"/debug/requests", "/debug/events"}) {
    auto response = client.Get(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 401) << path;
    EXPECT_EQ(response->body, "not allowed");
  }
  auto index = client.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200) << "the profiling routes answer on every local address";
}

// The fatal line need not be the last: start-up lines of the main thread
// (here: the empty journal directory) may come before the process ends.
TEST_F(ProfilingTest, HeldPortEndsTheProcessWithAFatalLogLine) {
  // Takes the wildcard address, which is also what the bot asks for when no host is set. The port
  // is left at 0, so the kernel picks a free one.
  int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket keeps the port even from a socket that sets SO_REUSEADDR.
  ASSERT_EQ(::listen(holder, 1), 0);
  // Only now is the chosen port known; getsockname() writes it over the 0 in addr.
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin6_port);
  dir_.Write("config.yaml", "pprof: {enable: true, port: " + std::to_string(port) +
                                "}\nkelm_link_client: {host: 127.0.0.1, port: 1}\n"
                                "uploader: {log: {journal: {path: '" +
                                dir_.path() + "/journal'}}}\n");
  // The holder is closed only after this run, so the port is taken for the whole life of the
  // process.
  auto r = testsupport::RunToEnd({kBinary, "-cp", dir_.path()});
  ::close(holder);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 1);
  // The leading line break means that other output comes before the fatal line, and the date must
  // stand at the start of its line. With no host, the address is printed as a colon and the port
  // alone.
  std::regex line(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp :)" + std::to_string(port) +
                  R"(: bind: address already in use\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

TEST_F(ProfilingTest, UnbracketedIpv6HostEndsTheProcessWithAFatalLogLine) {
  // A free port, so the address form is the only thing that can stop the listener.
  int port = testsupport::FreeTcpPort();
  dir_.Write("config.yaml", "pprof: {enable: true, host: '::1', port: " + std::to_string(port) +
                                "}\nkelm_link_client: {host: 127.0.0.1, port: 1}\n"
                                "uploader: {log: {journal: {path: '" +
                                dir_.path() + "/journal'}}}\n");
  auto r = testsupport::RunToEnd({kBinary, "-cp", dir_.path()});
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 1);
  // Host and port are joined by a colon: port 9000 would give ::1:9000, where it cannot be told
  // which colon starts the port. The message names this address twice.
  std::string address = "::1:" + std::to_string(port);
  std::regex line(R"(\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp )" + address + ": address " + address +
                  R"(: too many colons in address\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

// Clients that open a connection and send half a request, or a head
// announcing a body that never comes, must not keep others waiting.
TEST_F(ProfilingTest, StalledConnectionsDoNotHoldTheListener) {
  auto bot = StartListening();
  std::vector<int> stalled;
  // Eight connections stall in two ways. Even ones leave out the empty line that ends the head;
  // odd ones finish the head, announce 100 bytes and send 2.
  for (int i = 0; i < 8; ++i) {
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    std::string half = i % 2 == 0 ? "GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n"
                                  : "POST /debug/pprof/symbol HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0x";
    ASSERT_EQ(::write(fd, half.data(), half.size()), ssize_t(half.size()));
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(200));  // every stalled request is being read
  httplib::Client client("127.0.0.1", port_);
  // Longer than the 2 s allowed below, so a slow answer is reported as slow and a missing one
  // still ends the test soon.
  client.set_read_timeout(3, 0);
  auto started = std::chrono::steady_clock::now();
  auto ninth = client.Get("/debug/pprof/cmdline");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ninth) << "no answer while eight requests are stalled";
  EXPECT_EQ(ninth->status, 200);
  EXPECT_LT(took, seconds(2));
  // Closed only after the ninth answer, as closing a connection earlier would free whatever was
  // reading it.
  for (int fd : stalled) ::close(fd);
}

TEST_F(ProfilingTest, CpuProfileReadsWithGooglePprof) {
  if (!std::filesystem::exists("/usr/bin/google-pprof")) GTEST_SKIP() << "google-pprof is not installed";
  auto bot = StartListening();
  // Keep the process busy while it profiles itself: symbol lookups.
  std::atomic<bool> busy{true};
  // A CPU profile samples running time only, so an idle bot would leave nearly nothing to report.
  // The body is built once, 2000 addresses joined by plus signs, and posted again and again until
  // busy is cleared.
  std::thread load([&] {
    httplib::Client client("127.0.0.1", port_);
    std::string addresses;
    for (int i = 0; i < 2000; ++i) addresses += (i ? "+" : "") + std::string("0x1000");
    while (busy) client.Post("/debug/pprof/symbol", addresses, "text/plain");
  });
  httplib::Client client("127.0.0.1", port_);
  // The answer comes only when the 2 s of profiling are over.
  client.set_read_timeout(30, 0);
  std::optional<int> second_status;
  // Asks 300 ms into the first profile's 2 s, so the two overlap. If no answer comes the status
  // stays empty, which is not equal to 409 either. It is read only after the join.
  std::thread second([&] {
    std::this_thread::sleep_for(milliseconds(300));
    httplib::Client other("127.0.0.1", port_);
    if (auto r = other.Get("/debug/pprof/profile?seconds=1")) second_status = r->status;
  });
  auto profile = client.Get("/debug/pprof/profile?seconds=2");
  // Both threads are stopped and joined before the first fatal assertion; leaving the test with a
  // joinable std::thread would end the whole test program.
  busy = false;
  load.join();
  second.join();
  ASSERT_TRUE(profile);
  ASSERT_EQ(profile->status, 200);
  EXPECT_EQ(second_status, 409) << "one profile at a time";
  std::string path = dir_.Write("cpu.prof", profile->body);
  auto report = testsupport::RunToEnd({"/usr/bin/google-pprof", "--text", kBinary, path}, {}, "", seconds(60));
  EXPECT_EQ(report.status.code, 0) << report.err;
  EXPECT_NE(report.out.find("Total:"), std::string::npos) << report.out << report.err;
  // Names from the binary in the report show that the samples were matched to its symbols.
  EXPECT_NE(report.out.find("pprof::"), std::string::npos) << report.out;
  // The profiler's own report goes through the log, dated like every line.
  std::string err = bot->Stderr();
  // The check starts after the first line that is a closing brace alone; the lines up to there
  // carry no date.
  std::string after_dump = err.substr(err.find("\n}\n") + 3);
  // Matches the start of a line that has text but no date before it. The final [^\n] lets empty
  // lines pass.
  std::regex undated(R"((^|\n)(?!\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )[^\n])");
  EXPECT_FALSE(std::regex_search(after_dump, undated)) << after_dump;
}

TEST_F(ProfilingTest, TraceIsChromeTraceJson) {
  auto bot = StartListening();
  httplib::Client client("127.0.0.1", port_);
  // Long enough for a whole wait of the follow loop's idle round (1 s).
  auto trace = client.Get("/debug/pprof/trace?seconds=3");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 200);
  EXPECT_TRUE(testsupport::IsValidJson(trace->body)) << trace->body.substr(0, 500);
  // A wait may be under way when the trace starts. It is over within 1 s, which leaves about 2 s
  // for a complete one.
  EXPECT_NE(trace->body.find("\"name\":\"wait\""), std::string::npos) << "journal waits are traced";
}

TEST_F(ProfilingTest, DisabledListenerHasNoSocket) {
  auto bot = StartBot("enable: false, port: " + std::to_string(testsupport::FreeTcpPort()));
  // There is no event to wait for when nothing should happen, so a listener is given a fixed time
  // to appear.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(HasListeningSocket(bot->pid()));
  // The counterpart: it proves that HasListeningSocket() can find a socket, so the false above
  // means something. The first bot is still running and has read its settings, so the file can be
  // overwritten.
  auto on = StartListening();
  EXPECT_TRUE(HasListeningSocket(on->pid()));
}

// A symbol request cannot make an answer many times its size: each
// address is answered once, and the answer is bounded. Measured here: one
// request and 32 at once, answer size and the process's peak RSS.
TEST_F(ProfilingTest, SymbolAnswersAreBounded) {
  auto bot = StartListening();
  httplib::Client client("127.0.0.1", port_);
  auto threads = client.Get("/debug/pprof/threads");
  ASSERT_TRUE(threads && threads->status == 200);
  // An address that resolves: the first frame the threads page named.
  std::smatch frame;
  // Has to outlive frame, whose matches point into this string.
  std::string page = threads->body;
  // Takes a frame line whose name does not start with a question mark.
  ASSERT_TRUE(std::regex_search(page, frame, std::regex(R"(    (0x[0-9a-f]+) [^?\n])"))) << page;
  const std::string address = frame[1].str();
  // Repeats the one address up to just under 64 KiB. With 14 characters it fits 4369 times, 4369 *
  // 15 - 1 = 65534 bytes.
  std::string body;
  while (body.size() + address.size() + 1 < 65536) body += (body.empty() ? "" : "+") + address;
  auto one = client.Post("/debug/pprof/symbol", body, "text/plain");
  ASSERT_TRUE(one && one->status == 200);
  // One line for thousands of copies: repeats are not answered again.
  EXPECT_EQ(std::count(one->body.begin(), one->body.end(), '\n'), 1) << one->body.substr(0, 500);
  std::vector<std::thread> many;
  std::atomic<size_t> largest{0};
  for (int i = 0; i < 32; ++i) {
    many.emplace_back([&] {
      httplib::Client c("127.0.0.1", port_);
      if (auto r = c.Post("/debug/pprof/symbol", body, "text/plain")) {
        size_t seen = largest.load();
        // Raises the maximum without a lock. When another thread was faster, the exchange loads
        // its value into seen and the size is compared again, so a smaller answer never replaces a
        // larger one.
        while (r->body.size() > seen && !largest.compare_exchange_weak(seen, r->body.size())) {
        }
      }
    });
  }
  for (auto& t : many) t.join();
  // Read while the bot still runs, as its /proc entry goes with it. VmHWM is the peak resident
  // size; it is printed for the reader and not tested.
  std::string status = testsupport::ReadFile("/proc/" + std::to_string(bot->pid()) + "/status");
  size_t peak = status.find("VmHWM:");
  std::printf("symbol request of %zu bytes: answer %zu bytes; 32 at once: largest answer %zu bytes, %s\n", body.size(),
              one->body.size(), largest.load(),
              peak == std::string::npos ? "?" : status.substr(peak, status.find('\n', peak) - peak).c_str());
  EXPECT_LE(largest.load(), one->body.size());
}

// A profile or a trace whose client has gone stops: the next one may be
// taken at once, not when the abandoned one's time would have run out.
TEST_F(ProfilingTest, AnAbandonedProfileOrTraceFreesItsTurn) {
  auto bot = StartListening();
  for (const std::string path : {"/debug/pprof/trace", "/debug/pprof/profile"}) {
    SCOPED_TRACE(path);
    int fd = ConnectRaw();
    ASSERT_GE(fd, 0);
    std::string request = "GET " + path + "?seconds=60 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    // Gives the bot time to start the 60 s run, so that closing the socket abandons a run in
    // progress.
    std::this_thread::sleep_for(milliseconds(300));
    ::close(fd);
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    std::optional<int> status;
    // The pauses add up to about 2 s, far less than the 60 s asked for, so a 200 can only come if
    // the abandoned run was stopped. An empty status also differs from 200, so a request without
    // an answer is tried again.
    for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
      if (auto r = client.Get(path + "?seconds=1")) status = r->status;
      if (status != 200) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(status, 200);
  }
}

}  // namespace
