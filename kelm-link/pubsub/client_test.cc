// The pub/sub client against the real development broker over TLS.
#include "kelm-link/pubsub/client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace pubsub {
namespace {

using std::chrono::milliseconds;
using testsupport::CertificateRequest;
using testsupport::TempDir;
using testsupport::TestAuthority;

kelm_link::Message Make(std::string topic, std::string payload) {
  kelm_link::Message m;
  m.set_topic(std::move(topic));
  m.set_payload(std::move(payload));
  return m;
}

// A CA trusted through SSL_CERT_FILE and a broker with a certificate from it.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { Trust(authority_.cert_pem()); }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  void Trust(const std::string& pem) { ::setenv("SSL_CERT_FILE", dir_.Write("trust.pem", pem).c_str(), 1); }

  std::unique_ptr<devbroker::Broker> StartBroker(devbroker::BrokerOptions options = {}, CertificateRequest request = {},
                                                 const std::string& address = "127.0.0.1:0") {
    testsupport::KeyPair leaf = authority_.Issue(request);
    auto broker = devbroker::Broker::Start(address, leaf.cert_pem, leaf.key_pem, options);
    EXPECT_TRUE(broker) << broker.error().message();
    return std::move(*broker);
  }

  std::shared_ptr<Client> Connected(const std::string& target, const std::string& compression = "") {
    auto client = Client::NewClient(target, {}, compression);
    auto connected = client->Connect();
    EXPECT_TRUE(connected) << connected.error().message();
    return client;
  }

  TempDir dir_;
  TestAuthority authority_;
};

TEST_F(ClientTest, PublishReachesBroker) {
  auto broker = StartBroker();
  auto client = Connected("localhost:" + std::to_string(broker->port()));
  std::string payload("{\"a\":1}\n\0\xff", 10);
  auto published = client->Publish({}, Make("logs", payload));
  ASSERT_TRUE(published) << published.error().message();
  auto got = broker->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic(), "logs");
  EXPECT_EQ(got[0].payload(), payload);
}

TEST_F(ClientTest, EmptyHostDialsLocalhost) {
  auto broker = StartBroker({}, CertificateRequest{.names = {"DNS:localhost"}});
  auto client = Connected(":" + std::to_string(broker->port()));
  auto published = client->Publish({}, Make("t", "p"));
  EXPECT_TRUE(published) << published.error().message();
}

TEST_F(ClientTest, UntrustedOrUnreachableBrokerIsUnavailable) {
  TestAuthority other;
  struct {
    const char* name;
    CertificateRequest request;
    bool foreign_ca;
  } cases[] = {
      {"wrong CA", {}, true},
      {"expired", CertificateRequest{.valid_from_seconds = -7200, .valid_until_seconds = -3600}, false},
      {"wrong host", CertificateRequest{.names = {"DNS:other.example"}}, false},
  };
  for (const auto& c : cases) {
    Trust(c.foreign_ca ? other.cert_pem() : authority_.cert_pem());
    auto broker = StartBroker({}, c.request);
    auto client = Connected("localhost:" + std::to_string(broker->port()));
    auto published = client->Publish({}, Make("t", "p"));
    ASSERT_FALSE(published) << c.name;
    EXPECT_TRUE(published.error().message().starts_with("rpc error: code = Unavailable desc = "))
        << c.name << ": " << published.error().message();
    EXPECT_TRUE(broker->Received().empty());
  }
}

TEST_F(ClientTest, TargetsThatCannotBeDialledFailEachPublish) {
  for (std::string target : {"localhost:" + std::to_string(testsupport::FreeTcpPort()), std::string("::1:443"),
                             std::string("localhost:70000"), std::string("localhost:-1")}) {
    auto client = Connected(target);
    auto published = client->Publish({}, Make("t", "p"));
    ASSERT_FALSE(published) << target;
    EXPECT_TRUE(published.error().message().starts_with("rpc error: code = Unavailable desc = "))
        << target << ": " << published.error().message();
  }
}

TEST_F(ClientTest, BrokerRefusalKeepsItsCodeAndDescription) {
  auto broker = StartBroker({.refuse = grpc::StatusCode::PERMISSION_DENIED, .refuse_description = "go away"});
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  auto published = client->Publish({}, Make("t", "p"));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "rpc error: code = PermissionDenied desc = go away");
}

// Compressed messages reach a broker that takes them unchanged, blocking
// or not; one that does not take them fails the call, naming the setting.
TEST_F(ClientTest, CompressedMessagesArriveUnchangedOrFailNamingTheSetting) {
  const std::string payload = R"({"Fields":{"MESSAGE":"compressible compressible compressible"}})"
                              "\n" +
                              std::string(5000, 'x') + std::string("\0\xff", 2);
  struct {
    const char* compression;
    bool broker_refuses;
    std::string error;           // "" when published
    bool unimplemented = false;  // the broker answers every publish Unimplemented "Method not found!"
  } cases[] = {
      {"gzip", false, ""},
      {"deflate", false, ""},
      {"none", true, ""},
      {"gzip", true,
       "rpc error: code = Unimplemented desc = Compression algorithm 'gzip' is disabled. (the broker does not take "
       "messages compressed with gzip: kelm_link_client.compression)"},
      // Unimplemented for another reason: no word of compression.
      {"gzip", false, "rpc error: code = Unimplemented desc = Method not found!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.compression) + (c.broker_refuses ? ", refused" : ""));
    devbroker::BrokerOptions options{.refuse_compression = c.broker_refuses};
    if (c.unimplemented) {
      options.refuse = grpc::StatusCode::UNIMPLEMENTED;
      options.refuse_description = "Method not found!";
    }
    auto broker = StartBroker(options);
    auto client = Connected("127.0.0.1:" + std::to_string(broker->port()), c.compression);
    auto blocking = client->Publish({}, Make("logs", payload));
    std::promise<common::Status> done;
    kelm_link::Message message = Make("logs", payload);
    client->PublishAsync({}, message, [&](common::Status status) { done.set_value(std::move(status)); });
    auto async = done.get_future().get();
    // The channel must not go on the RPC stack's thread: the completion
    // lets go of the client first.
    while (client.use_count() > 1) std::this_thread::yield();
    for (const auto& status : {blocking, async}) {
      if (c.error.empty()) {
        EXPECT_TRUE(status) << status.error().message();
      } else {
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.error);
      }
    }
    if (!c.error.empty()) continue;
    auto got = broker->Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload(), payload);
    EXPECT_EQ(got[1].payload(), payload);
  }
}

TEST_F(ClientTest, SizeLimitIsExactlyOneMebibyteEncoded) {
  auto broker = StartBroker();
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  kelm_link::Message fits = Make("t", std::string(1048569, 'x'));
  ASSERT_EQ(fits.ByteSizeLong(), 1048576u);
  auto sent = client->Publish({}, fits);
  EXPECT_TRUE(sent) << sent.error().message();
  kelm_link::Message too_big = Make("t", std::string(1048570, 'x'));
  auto refused = client->Publish({}, too_big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "rpc error: code = ResourceExhausted desc = trying to send message larger than max (1048577 vs. "
            "1048576)");
  EXPECT_EQ(broker->Received().size(), 1u);
}

// Answers every call with a reply of a chosen encoded size: an Empty that
// carries one unknown bytes field, which still decodes as Empty.
class SizedReplyService : public grpc::CallbackGenericService {
 public:
  explicit SizedReplyService(size_t reply_bytes) : reply_bytes_(reply_bytes) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(std::string reply) : reply_(std::move(reply)) { StartRead(&request_); }
      void OnReadDone(bool) override {
        grpc::Slice slice(reply_);
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      std::string reply_;
      grpc::ByteBuffer request_;
      grpc::ByteBuffer response_;
    };
    return new Reactor(EncodedReply());
  }

 private:
  // Field 1, length-delimited: tag, varint length, bytes.
  std::string EncodedReply() const {
    for (size_t body = reply_bytes_ - 2;; --body) {
      std::string length;
      for (size_t v = body;; v >>= 7) {
        length.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
      }
      if (1 + length.size() + body == reply_bytes_) return "\x0a" + length + std::string(body, 'r');
    }
  }

  size_t reply_bytes_;
};

TEST_F(ClientTest, ReplyLimitIsExactlyOneMebibyteEncoded) {
  testsupport::KeyPair leaf = authority_.Issue();
  struct {
    size_t reply_bytes;
    std::string error;  // empty: success
  } cases[] = {
      {1048576, ""},
      {1048577,
       "rpc error: code = ResourceExhausted desc = grpc: received message larger than max (1048577 vs. "
       "1048576)"},
  };
  for (const auto& c : cases) {
    SizedReplyService service(c.reply_bytes);
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({leaf.key_pem, leaf.cert_pem});
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    builder.RegisterCallbackGenericService(&service);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server && port != 0);
    auto client = Connected("127.0.0.1:" + std::to_string(port));
    auto published = client->Publish({}, Make("t", "p"));
    if (c.error.empty()) {
      EXPECT_TRUE(published) << c.reply_bytes << ": " << published.error().message();
    } else {
      ASSERT_FALSE(published) << c.reply_bytes;
      EXPECT_EQ(published.error().message(), c.error);
    }
    server->Shutdown();
  }
}

TEST_F(ClientTest, InvalidUtf8TopicFailsBeforeSending) {
  auto broker = StartBroker();
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  auto published = client->Publish({}, Make("bad\xff", "p"));
  ASSERT_FALSE(published);
  EXPECT_TRUE(
      published.error().message().starts_with("rpc error: code = Internal desc = grpc: error while marshaling: "))
      << published.error().message();
  EXPECT_TRUE(broker->Received().empty());
}

TEST_F(ClientTest, TrustFileProblemsFailConnect) {
  ::setenv("SSL_CERT_FILE", (dir_.path() + "/missing.pem").c_str(), 1);
  auto missing = Client::NewClient("localhost:1")->Connect();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "SSL_CERT_FILE: open " + dir_.path() + "/missing.pem: no such file or directory");
  for (std::string content : {std::string(""), std::string("not a certificate\n")}) {
    Trust(content);
    auto empty = Client::NewClient("localhost:1")->Connect();
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "credentials: failed to append certificates: no certificate in " + dir_.path() +
                                           "/trust.pem (SSL_CERT_FILE)");
  }
}

TEST_F(ClientTest, UnreadableCertificateBlocksDoNotHideLaterOnes) {
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n";
  const std::string not_der = "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  TestAuthority unrelated;
  struct {
    const char* name;
    std::string bundle;
  } cases[] = {
      {"damaged block first", bad_base64 + authority_.cert_pem()},
      {"unrelated CA, damaged block, right CA", unrelated.cert_pem() + bad_base64 + authority_.cert_pem()},
      {"block that is not DER, then right CA", not_der + "comment line\n" + authority_.cert_pem()},
      {"right CA, then damaged blocks", authority_.cert_pem() + bad_base64 + not_der},
  };
  auto broker = StartBroker();
  for (const auto& c : cases) {
    Trust(c.bundle);
    auto client = Connected("localhost:" + std::to_string(broker->port()));
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << ": OpenSSL's error queue was left filled";
    auto published = client->Publish({}, Make("t", c.name));
    EXPECT_TRUE(published) << c.name << ": " << published.error().message();
  }
}

TEST_F(ClientTest, DisconnectClosesOnceAndRefusesLaterCalls) {
  auto never_connected = Client::NewClient("localhost:1");
  EXPECT_TRUE(never_connected->Disconnect());

  auto broker = StartBroker();
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  ASSERT_TRUE(client->Publish({}, Make("t", "p")));
  ASSERT_TRUE(client->Disconnect());
  const std::string closing = "rpc error: code = Canceled desc = grpc: the client connection is closing";
  auto later = client->Publish({}, Make("t", "p"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), closing);
  auto again = client->Disconnect();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), closing);
}

TEST_F(ClientTest, DisconnectCancelsCallInFlight) {
  auto broker = StartBroker({.delay = milliseconds(3000)});
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  common::Status result;
  auto started = std::chrono::steady_clock::now();
  std::thread publisher([&] { result = client->Publish({}, Make("t", "p")); });
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(client->Disconnect());
  publisher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2500));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "rpc error: code = Canceled desc = grpc: the client connection is closing");
}

TEST_F(ClientTest, PublishAndDisconnectRaceCleanly) {
  auto broker = StartBroker();
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int i = 0; i < 4; ++i) {
    publishers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int k = 0; k < 20; ++k) (void)client->Publish({}, Make("t", "p"));
    });
  }
  go = true;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(client->Disconnect());
  for (auto& t : publishers) t.join();
  EXPECT_FALSE(client->Publish({}, Make("t", "p")));
}

// Publishes to topic every 20 ms from another thread until stopped, so a
// message reaches a subscription however long the broker takes to
// register it.
class KeepPublishing {
 public:
  KeepPublishing(Client& client, std::string topic)
      : thread_([this, &client, topic] {
          for (int i = 0; !stop_; ++i) {
            (void)client.Publish({}, Make(topic, "m" + std::to_string(i)));
            std::this_thread::sleep_for(milliseconds(20));
          }
        }) {}
  ~KeepPublishing() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ClientTest, SubscriptionReceivesItsTopicUntilUnsubscribed) {
  auto broker = StartBroker();
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  auto subscription = client->Subscribe({}, "news");
  ASSERT_TRUE(subscription) << subscription.error().message();
  {
    KeepPublishing other_topic(*client, "other");
    KeepPublishing news(*client, "news");
    for (int i = 0; i < 3; ++i) {
      auto got = (*subscription)->Recv();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->topic(), "news");
      EXPECT_TRUE(got->payload().starts_with("m"));
    }
  }
  ASSERT_TRUE(client->Unsubscribe({}, "news"));
  // Messages already on their way may still arrive; then the stream ends.
  common::Result<kelm_link::Message> got;
  while ((got = (*subscription)->Recv())) EXPECT_EQ(got->topic(), "news");
  EXPECT_EQ(got.error().message(), "EOF");
  auto again = (*subscription)->Recv();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "EOF");
}

TEST_F(ClientTest, SubscriptionFollowsTheClientsErrorRules) {
  auto broker = StartBroker();
  auto client = Connected("127.0.0.1:" + std::to_string(broker->port()));
  auto bad = client->Subscribe({}, "bad\xff");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("rpc error: code = Internal desc = grpc: error while marshaling: "));
  auto bad_unsubscribe = client->Unsubscribe({}, "bad\xff");
  ASSERT_FALSE(bad_unsubscribe);

  auto open = client->Subscribe({}, "t");
  ASSERT_TRUE(open);
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(client->Disconnect());
  const std::string closing = "rpc error: code = Canceled desc = grpc: the client connection is closing";
  auto ended = (*open)->Recv();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), closing);
  auto late = client->Subscribe({}, "t");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), closing);
  auto late_unsubscribe = client->Unsubscribe({}, "t");
  ASSERT_FALSE(late_unsubscribe);
  EXPECT_EQ(late_unsubscribe.error().message(), closing);
}

TEST_F(ClientTest, SubscriptionToUnreachableBrokerFailsInRecv) {
  auto client = Connected("127.0.0.1:" + std::to_string(testsupport::FreeTcpPort()));
  auto subscription = client->Subscribe({}, "t");
  ASSERT_TRUE(subscription);
  auto got = (*subscription)->Recv();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("rpc error: code = Unavailable desc = ")) << got.error().message();
}

// Publishes every 20 ms until one succeeds; returns how long that took.
std::optional<milliseconds> TimeToFirstSuccess(Client& client, std::chrono::seconds limit) {
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + limit) {
    if (client.Publish({}, Make("t", "after"))) {
      return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

TEST_F(ClientTest, PublishingStartsWhenBrokerAppearsLate) {
  int port = testsupport::FreeTcpPort();
  auto client = Connected("127.0.0.1:" + std::to_string(port));
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(client->Publish({}, Make("t", "early")));
    std::this_thread::sleep_for(milliseconds(300));
  }
  auto broker = StartBroker({}, {}, "127.0.0.1:" + std::to_string(port));
  auto took = TimeToFirstSuccess(*client, std::chrono::seconds(10));
  ASSERT_TRUE(took);
  std::printf("first publish succeeded %lld ms after the broker started listening\n",
              static_cast<long long>(took->count()));
  EXPECT_LT(*took, milliseconds(2000));
}

TEST_F(ClientTest, PublishingResumesAfterBrokerRestart) {
  auto broker = StartBroker();
  int port = broker->port();
  auto client = Connected("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(client->Publish({}, Make("t", "before")));
  broker->Stop();
  broker.reset();
  // While the broker is away publishes fail.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool failed = false;
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    failed = !client->Publish({}, Make("t", "gone"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(failed);
  std::this_thread::sleep_for(milliseconds(3000));  // let the backoff grow to its limit

  auto back = StartBroker({}, {}, "127.0.0.1:" + std::to_string(port));
  auto took = TimeToFirstSuccess(*client, std::chrono::seconds(10));
  ASSERT_TRUE(took);
  std::printf("publishing resumed %lld ms after the broker listened again\n", static_cast<long long>(took->count()));
  EXPECT_LT(*took, milliseconds(2000));
}

// The first connection fails its TLS handshake (a broker whose certificate
// the client does not trust); the right broker then takes the port over.
TEST_F(ClientTest, PublishingStartsWhenAnUntrustedBrokerIsReplaced) {
  TestAuthority other;
  testsupport::KeyPair foreign = other.Issue();
  auto impostor = devbroker::Broker::Start("127.0.0.1:0", foreign.cert_pem, foreign.key_pem);
  ASSERT_TRUE(impostor);
  int port = (*impostor)->port();
  auto client = Connected("127.0.0.1:" + std::to_string(port));
  auto refused = client->Publish({}, Make("t", "p"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("rpc error: code = Unavailable desc = "));
  (*impostor)->Stop();
  impostor->reset();

  auto broker = StartBroker({}, {}, "127.0.0.1:" + std::to_string(port));
  auto took = TimeToFirstSuccess(*client, std::chrono::seconds(10));
  ASSERT_TRUE(took);
  std::printf("first publish succeeded %lld ms after the trusted broker started listening\n",
              static_cast<long long>(took->count()));
  EXPECT_LT(*took, milliseconds(2000));
}

// A process that holds a client ends while the RPC stack's threads may still
// be in the middle of a TLS handshake. The child below stands in for such a
// thread with one that never stops using OpenSSL, then exits; before OpenSSL
// was told to keep its state to the end, about one exit in four crashed.
TEST(ClientExitTest, ExitWhileTlsWorkIsInFlightIsClean) {
  for (int run = 0; run < 20; ++run) {
    auto result = testsupport::RunToEnd({"/proc/self/exe", "--gtest_filter=ClientExitTest.ChildExitsWhileUsingOpenSsl"},
                                        {{"KELM_TEST_EXIT_CHILD", "1"}});
    ASSERT_TRUE(result.status.exited) << "run " << run << " ended by signal " << result.status.code << "\n"
                                      << result.err;
    ASSERT_EQ(result.status.code, 0) << "run " << run << "\n" << result.out << result.err;
  }
}

TEST(ClientExitTest, ChildExitsWhileUsingOpenSsl) {
  if (::getenv("KELM_TEST_EXIT_CHILD") == nullptr)
    GTEST_SKIP() << "runs only as ExitWhileTlsWorkIsInFlightIsClean's child";
  static std::atomic<bool> started{false};
  std::thread([] {
    unsigned char bytes[16];
    for (;;) {
      RAND_bytes(bytes, sizeof bytes);
      started.store(true);
    }
  }).detach();
  while (!started.load()) std::this_thread::yield();
  std::exit(0);
}

}  // namespace
}  // namespace pubsub
