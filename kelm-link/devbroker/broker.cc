/*
 * Runs a gRPC server over TLS whose handlers share state guarded by one mutex: the counters, the
 * kept messages, the arrival times and a multimap from topic to subscriber queues. A Publish call
 * passes the delay and the refusals first; then, under that mutex, it counts, reassembles, prints,
 * records and queues the message. Each Subscribe call stays in its handler, draining its own queue
 * until it is cancelled or ended. The public Broker methods for inspection and waiting forward to
 * the service, which outlives Stop, so results can still be read after shutdown.
 */
#include "kelm-link/devbroker/broker.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "kelm-link/devbroker/reassembler.h"
#include "kelm-link/proto/message_text.h"

namespace devbroker {

// One subscriber's stream of pending messages.
struct Subscription {
  // Where both locks are held, the service's lock_ is taken first and this one second. Subscribe
  // lets go of this one before Forget takes lock_; the opposite order could deadlock with Publish.
  std::mutex lock;
  std::condition_variable ready;
  std::vector<kelm_link::Message> pending;
  // Never reset. The stream tests it before taking pending, so messages still queued when it is
  // set are not sent.
  bool ended = false;
};

class Broker::Service final : public kelm_link::PubSubService::Service {
 public:
  explicit Service(BrokerOptions options) : options_(std::move(options)) {}
  const BrokerOptions& options() const { return options_; }

  grpc::Status Publish(grpc::ServerContext*, const kelm_link::Message* message, google::protobuf::Empty*) override {
    // Sleeping before lock_ is taken lets delayed calls wait side by side and leaves the
    // inspection methods free. Refusals are delayed too.
    if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
    // Both refusals return before the message is counted or kept, so WaitForCount never sees a
    // refused one.
    if (options_.refuse) return grpc::Status(*options_.refuse, options_.refuse_description);
    // Without the empty check, find("") would match at 0 and refuse every payload.
    if (!options_.refuse_containing.empty() &&
        message->payload().find(options_.refuse_containing) != std::string::npos) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "this payload is refused");
    }
    // Held to the end of the call: the reassembler is not thread-safe, and counts, printed lines,
    // record file and queues must all see the messages in the same order.
    std::lock_guard<std::mutex> hold(lock_);
    ++messages_;
    if (options_.keep) received_.push_back(*message);
    arrivals_.push_back(std::chrono::steady_clock::now());
    const bool shows = options_.print || !options_.record_path.empty();
    // What is printed and recorded: the message, or the entries it holds
    // or completes.
    std::vector<kelm_link::Message> shown;
    if (options_.entries) {
      // A middle piece of a long entry gives no entry and a batch may give several, so messages_
      // and entry_count_ advance separately.
      for (auto& entry : reassembler_.Add(message->payload())) {
        ++entry_count_;
        // Copied here, because the entry is moved into shown below.
        if (options_.keep) entries_.push_back(entry);
        if (!shows) continue;
        shown.emplace_back().set_topic(message->topic());
        shown.back().set_payload(std::move(entry));
      }
    } else if (shows) {
      shown.push_back(*message);
    }
    for (const auto& one : shown) {
      if (options_.print) {
        std::string line = kelm_link::String(one) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
      if (!options_.record_path.empty()) {
        // Binary mode keeps the byte counts in the record true. The stream closes at the end of
        // this block, so the record is written out before Publish answers.
        std::ofstream out(options_.record_path, std::ios::binary | std::ios::app);
        out << RecordOf(one);
      }
    }
    // Subscribers get the message as it was published, even when options_.entries prints and
    // records whole entries instead.
    auto [first, last] = subscriptions_.equal_range(message->topic());
    for (auto it = first; it != last; ++it) {
      std::lock_guard<std::mutex> sub_hold(it->second->lock);
      it->second->pending.push_back(*message);
      it->second->ready.notify_one();
    }
    // Wakes every waiter, since each may wait for a different count; they recheck once lock_ is
    // released.
    arrived_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status Subscribe(grpc::ServerContext* context, const kelm_link::Message* request,
                         grpc::ServerWriter<kelm_link::Message>* writer) override {
    auto subscription = std::make_shared<Subscription>();
    {
      std::lock_guard<std::mutex> hold(lock_);
      subscriptions_.emplace(request->topic(), subscription);
    }
    // Cancellation does not signal ready, so the wait below is cut at 100 ms to let an idle stream
    // notice that its client has gone.
    while (!context->IsCancelled()) {
      std::vector<kelm_link::Message> batch;
      {
        std::unique_lock<std::mutex> hold(subscription->lock);
        subscription->ready.wait_for(hold, std::chrono::milliseconds(100),
                                     [&] { return !subscription->pending.empty() || subscription->ended; });
        if (subscription->ended) break;
        // Taking the batch under the lock and writing it outside keeps a slow client from blocking
        // Publish, which would hold lock_ while it waited.
        batch.swap(subscription->pending);
      }
      for (const auto& message : batch) {
        if (!writer->Write(message)) break;
      }
    }
    Forget(request->topic(), subscription.get());
    return grpc::Status::OK;
  }

  // Only flags the topic's streams; each handler then removes its own map entry through Forget. A
  // topic without subscribers also answers OK.
  grpc::Status Unsubscribe(grpc::ServerContext*, const kelm_link::Message* request, google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto [first, last] = subscriptions_.equal_range(request->topic());
    for (auto it = first; it != last; ++it) {
      std::lock_guard<std::mutex> sub_hold(it->second->lock);
      it->second->ended = true;
      it->second->ready.notify_one();
    }
    return grpc::Status::OK;
  }

  std::vector<kelm_link::Message> Received() const {
    std::lock_guard<std::mutex> hold(lock_);
    return received_;
  }

  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }

  std::vector<std::chrono::steady_clock::time_point> ArrivalTimes() const {
    std::lock_guard<std::mutex> hold(lock_);
    return arrivals_;
  }

  // The condition is tested before waiting, so messages that came earlier count and a count of 0
  // returns true at once.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, timeout, [&] { return messages_ >= count; });
  }

  // Works without options_.keep, as it reads the counter and not entries_. Without
  // options_.entries the counter stays 0.
  bool WaitForEntries(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, timeout, [&] { return entry_count_ >= count; });
  }

 private:
  // Matches by pointer, because several streams may share a topic and only the caller's may go.
  void Forget(const std::string& topic, Subscription* subscription) {
    std::lock_guard<std::mutex> hold(lock_);
    auto [first, last] = subscriptions_.equal_range(topic);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == subscription) {
        subscriptions_.erase(it);
        return;
      }
    }
  }

  // Constant after construction, so handlers read it without lock_.
  const BrokerOptions options_;
  mutable std::mutex lock_;
  mutable std::condition_variable arrived_;
  std::vector<kelm_link::Message> received_;  // with options_.keep
  size_t messages_ = 0;                       // published so far
  size_t entry_count_ = 0;                    // put back together so far, with options_.entries
  Reassembler reassembler_;                   // with options_.entries
  std::vector<std::string> entries_;          // put back together, with options_.entries and options_.keep
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::multimap<std::string, std::shared_ptr<Subscription>> subscriptions_;
};

common::Result<std::unique_ptr<Broker>> Broker::Start(const std::string& address, const std::string& cert_pem,
                                                      const std::string& key_pem, BrokerOptions options) {
  std::unique_ptr<Broker> broker(new Broker());
  broker->service_ = std::make_unique<Service>(std::move(options));
  grpc::SslServerCredentialsOptions tls;
  // The pair takes the key first and the certificate second, the reverse of this function's
  // parameters.
  tls.pem_key_cert_pairs.push_back({key_pem, cert_pem});
  if (!broker->service_->options().client_ca_pem.empty()) {
    tls.pem_root_certs = broker->service_->options().client_ca_pem;
    tls.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::SslServerCredentials(tls), &broker->port_);
  builder.RegisterService(broker->service_.get());
  // With port reuse on, a second broker could bind a port already in use and share its
  // connections; off, Start fails instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // kelm-bot's keepalive pings every 10 s while a call is out.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  if (int limit = broker->service_->options().max_message_bytes; limit > 0) builder.SetMaxReceiveMessageSize(limit);
  if (broker->service_->options().refuse_compression) {
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  }
  broker->server_ = builder.BuildAndStart();
  // A failed bind leaves port_ at 0. Destroying the broker on this path is harmless when server_
  // is null, since Stop then does nothing.
  if (!broker->server_ || broker->port_ == 0) return common::Fail("cannot listen on " + address);
  return broker;
}

Broker::~Broker() { Stop(); }

void Broker::Stop() {
  if (server_) {
    // Subscribe calls may run without end, so those still open after 200 ms are cancelled, which
    // ends their loops. Without the deadline Shutdown would wait for them.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_->Wait();
    server_.reset();
  }
}

std::vector<kelm_link::Message> Broker::Received() const { return service_->Received(); }

std::vector<std::string> Broker::Entries() const { return service_->Entries(); }

std::vector<std::chrono::steady_clock::time_point> Broker::ArrivalTimes() const { return service_->ArrivalTimes(); }

bool Broker::WaitForCount(size_t count, std::chrono::milliseconds timeout) const {
  return service_->WaitForCount(count, timeout);
}

bool Broker::WaitForEntries(size_t count, std::chrono::milliseconds timeout) const {
  return service_->WaitForEntries(count, timeout);
}

// Topic "t" with payload "abc" gives "1 3\ntabc\n". The counts come first so that a reader can
// take raw newlines in either field.
std::string RecordOf(const kelm_link::Message& message) {
  std::string record = std::to_string(message.topic().size()) + " " + std::to_string(message.payload().size()) + "\n";
  record += message.topic();
  record += message.payload();
  record += "\n";
  return record;
}

// Names are case-sensitive. "14" gives UNAVAILABLE; "0" (OK, which is no refusal), "17" and "14x"
// give nullopt.
std::optional<grpc::StatusCode> ParseStatusCode(const std::string& text) {
  static const std::map<std::string, grpc::StatusCode> kNames = {
      {"Canceled", grpc::StatusCode::CANCELLED},
      {"Unknown", grpc::StatusCode::UNKNOWN},
      {"InvalidArgument", grpc::StatusCode::INVALID_ARGUMENT},
      {"DeadlineExceeded", grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NotFound", grpc::StatusCode::NOT_FOUND},
      {"AlreadyExists", grpc::StatusCode::ALREADY_EXISTS},
      {"PermissionDenied", grpc::StatusCode::PERMISSION_DENIED},
      {"ResourceExhausted", grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FailedPrecondition", grpc::StatusCode::FAILED_PRECONDITION},
      {"Aborted", grpc::StatusCode::ABORTED},
      {"OutOfRange", grpc::StatusCode::OUT_OF_RANGE},
      {"Unimplemented", grpc::StatusCode::UNIMPLEMENTED},
      {"Internal", grpc::StatusCode::INTERNAL},
      {"Unavailable", grpc::StatusCode::UNAVAILABLE},
      {"DataLoss", grpc::StatusCode::DATA_LOSS},
      {"Unauthenticated", grpc::StatusCode::UNAUTHENTICATED}};
  if (auto it = kNames.find(text); it != kNames.end()) return it->second;
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  // For empty text strtol leaves end at the terminator, so *end alone would not tell it from a
  // number.
  if (!text.empty() && *end == '\0' && number >= 1 && number <= 16) return grpc::StatusCode(number);
  return std::nullopt;
}

}  // namespace devbroker
