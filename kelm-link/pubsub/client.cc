#include "kelm-link/pubsub/client.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "internal/common/quote.h"
#include "internal/common/read_file.h"
#include "internal/common/trace.h"
#include "internal/common/utf8.h"
#include "kelm-link/pubsub/completion_thread.h"
#include "kelm-link/pubsub/lock_checks.h"
#include "kelm-link/pubsub/pem.h"
#include "kelm-link/pubsub/rpc_log.h"
#include "kelm-link/pubsub/rpc_record.h"

namespace pubsub {
namespace {

// OpenSSL frees its locks from an atexit handler, while gRPC's own threads
// may still be finishing a TLS handshake for a channel that was just
// released; the process then dies in the handshake on its way out (one exit
// in four in a small loop that calls RAND_bytes from a second thread).
// Asked for before main, before anything else initialises OpenSSL, the
// library keeps its state until the process is gone.
[[maybe_unused]] const bool kOpenSslOutlivesRpcThreads = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr const char* kSystemTrustFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kTrustFileVariable = "SSL_CERT_FILE";  // names another trust file
constexpr const char* kClosing = "grpc: the client connection is closing";

// Reconnection after a lost broker: a second at first, growing (with the
// RPC stack's jitter) to at most five seconds apart, so a fleet whose
// broker is down does not flood its address, while publishing resumes
// within a few seconds of the broker listening again (the RPC stack's own
// default backs off to two minutes). The minimum connect timeout stays at
// its default: gRPC 1.51 cuts TLS handshakes short when it is lowered
// (grpc/grpc#33423).
constexpr int kInitialReconnectMs = 1000;
constexpr int kMaxReconnectMs = 5000;

// Keepalive while calls are out: a connection whose packets are silently
// dropped (a dead path, a NAT or fail-over that lost its state) is found
// within kKeepaliveTimeMs + kKeepaliveTimeoutMs and torn down, so the
// channel reconnects instead of waiting for the calls' deadlines and the
// kernel's retransmission timer. No pings while no call is out. A broker
// must accept a ping this often while a call is outstanding and it sends
// nothing (gRPC servers: GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS
// at most kKeepaliveTimeMs; their default of five minutes answers a call
// outstanding longer than about 30 s with GOAWAY "too_many_pings", which
// fails it as Unavailable, and it is sent again).
constexpr int kKeepaliveTimeMs = 10000;
constexpr int kKeepaliveTimeoutMs = 5000;
// Calls that ran out of time in a row, with no answer between, after which
// the channel is renewed even though it does not report a failure: its
// connection may be one the path no longer carries.
constexpr int kStaleAfterDeadlines = 2;

// How many asynchronous calls' done this thread is running.
thread_local int completions_running = 0;
struct InCompletion {
  InCompletion() { ++completions_running; }
  ~InCompletion() { --completions_running; }
  InCompletion(const InCompletion&) = delete;
  InCompletion& operator=(const InCompletion&) = delete;
};

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::unexpected<common::Error> RpcFail(grpc::StatusCode code, std::string_view description) {
  return common::Fail(RpcError(code, description));
}

// Trust bundles are a few hundred KiB; far larger files are not read.
constexpr size_t kMaxTrustFileBytes = 64 << 20;

}  // namespace

const char* ConnectivityStateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "UNKNOWN";
}

std::optional<std::chrono::system_clock::time_point> CallContext::DeadlineFromNow() const {
  if (!timeout) return deadline;
  auto from_now =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout);
  return deadline ? std::min(*deadline, from_now) : from_now;
}

std::string TrustFilePath() {
  const char* override_path = std::getenv(kTrustFileVariable);
  return override_path != nullptr && *override_path != '\0' ? override_path : kSystemTrustFile;
}

std::string RpcErrorText(grpc::StatusCode code, std::string_view description) {
  std::string text = "rpc error: code = ";
  text += CodeName(code);
  text += " desc = ";
  // The RPC stack repeats the target, which may come from the environment:
  // one log line stays one line.
  text += common::OneLine(description);
  return text;
}

common::Error RpcError(grpc::StatusCode code, std::string_view description) {
  return common::Error(RpcErrorText(code, description), int(code));
}

const char* StatusCodeName(std::optional<int> code) { return code ? CodeName(grpc::StatusCode(*code)) : "Unknown"; }

std::shared_ptr<Client> Client::NewClient(std::string target, TlsOptions tls, std::string compression) {
  SilenceRpcStackLog();
  SkipRpcStackLockOrderChecks();
  if (compression == "none") compression.clear();
  return std::shared_ptr<Client>(new Client(std::move(target), std::move(tls), std::move(compression)));
}

namespace {

// The authorities to trust: those tls names, else the trust file's.
common::Result<std::string> TrustedRoots(const TlsOptions& tls) {
  if (!tls.root_certs_pem.empty()) return tls.root_certs_pem;
  const std::string path = TrustFilePath();
  // A trust file named by the environment is named in its errors.
  const bool from_environment = path != kSystemTrustFile;
  auto bundle = common::ReadWholeFile(path, kMaxTrustFileBytes);
  if (!bundle && from_environment)
    return common::Fail(std::string(kTrustFileVariable) + ": " + bundle.error().message());
  if (!bundle) return common::Fail(bundle.error());
  std::string roots = ParseableCertificates(*bundle);
  if (roots.empty() && from_environment) {
    return common::Fail("credentials: failed to append certificates: no certificate in " + path + " (" +
                        kTrustFileVariable + ")");
  }
  if (roots.empty()) return common::Fail("credentials: failed to append certificates");
  return roots;
}

}  // namespace

common::Status Client::Connect() {
  auto roots = TrustedRoots(options_);
  if (!roots) return std::unexpected(roots.error());
  std::lock_guard<std::mutex> hold(calls_lock_);
  UseTlsLocked(std::move(*roots));
  OpenChannelLocked();
  return {};
}

common::Status Client::Reconnect(TlsOptions tls) {
  auto roots = TrustedRoots(tls);
  if (!roots) return std::unexpected(roots.error());
  std::lock_guard<std::mutex> hold(calls_lock_);
  if (closed_) return RpcFail(grpc::StatusCode::CANCELLED, kClosing);
  options_ = std::move(tls);
  UseTlsLocked(std::move(*roots));
  OpenChannelLocked();
  return {};
}

void Client::UseTlsLocked(std::string roots) {
  tls_.pem_root_certs = std::move(roots);
  tls_.pem_cert_chain = options_.cert_chain_pem;
  tls_.pem_private_key = options_.private_key_pem;
  presents_certificate_.store(!options_.cert_chain_pem.empty());
}

void Client::OpenChannelLocked() {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(int(kMaxMessageBytes));
  arguments.SetMaxSendMessageSize(int(kMaxMessageBytes));
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectMs);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  arguments.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  if (compression_.empty()) arguments.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_COMPRESSION, 0);
  // An empty host (":PORT") dials this machine, and the certificate is then
  // checked for the name localhost.
  bool empty_host = target_.starts_with(":") && target_.find(':', 1) == std::string::npos;
  std::string dial = empty_host ? "localhost" + target_ : target_;
  // A renewed channel must not inherit the failing connection of the old
  // one from the process-wide subchannel pool.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (!options_.server_name.empty()) arguments.SetSslTargetNameOverride(options_.server_name);
  if (compression_ == "gzip") arguments.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  if (compression_ == "deflate") arguments.SetCompressionAlgorithm(GRPC_COMPRESS_DEFLATE);
  bool renewal = conn_ != nullptr;
  conn_ = grpc::CreateCustomChannel(dial, grpc::SslCredentials(tls_), arguments);
  pssc_ = kelm_link::PubSubService::NewStub(conn_);
  opened_ = std::chrono::steady_clock::now();
  if (record::Enabled()) {
    record::Event(renewal ? "channel to " + dial + " renewed after failing since it was opened"
                          : "channel to " + dial + " opened");
  }
}

void Client::RenewIfStuck(const void* failed_stub) {
  std::lock_guard<std::mutex> hold(calls_lock_);
  if (closed_ || pssc_.get() != failed_stub) return;  // closed, or renewed meanwhile
  if (answered_.exchange(false, std::memory_order_relaxed)) renew_after_ = kRenewFailingChannelAfter;
  if (std::chrono::steady_clock::now() - opened_ < renew_after_) return;
  const bool stale = deadlines_in_a_row_.load(std::memory_order_relaxed) >= kStaleAfterDeadlines;
  if (!stale && conn_->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  deadlines_in_a_row_.store(0, std::memory_order_relaxed);
  OpenChannelLocked();
  renew_after_ = std::min(renew_after_ * 2, kRenewAtMostEvery);
}

bool Client::NeedsRenewal(grpc::StatusCode code) {
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return deadlines_in_a_row_.fetch_add(1, std::memory_order_relaxed) + 1 >= kStaleAfterDeadlines;
  }
  return code == grpc::StatusCode::UNAVAILABLE;
}

common::Status Client::Publish(const CallContext& context, const kelm_link::Message& message) {
  if (!record::Enabled()) return PublishOnce(context, message);
  common::trace::ScopedSpan span("link", "publish");
  auto started = std::chrono::system_clock::now();
  auto clock = std::chrono::steady_clock::now();
  auto status = PublishOnce(context, message);
  std::string outcome = status ? "OK" : status.error().message();
  record::Call("/kelm_link.PubSubService/Publish", started, std::chrono::steady_clock::now() - clock, outcome);
  span.set_detail(std::move(outcome));
  return status;
}

void Client::NoteState(const std::shared_ptr<grpc::Channel>& channel) {
  if (!record::Enabled() || !channel) return;
  int state = channel->GetState(false);
  int previous = last_state_.exchange(state);
  if (state != previous) {
    record::Event(std::string("connectivity ") +
                  (previous < 0 ? "(new)" : ConnectivityStateName(grpc_connectivity_state(previous))) + " -> " +
                  ConnectivityStateName(grpc_connectivity_state(state)));
  }
}

common::Result<Client::OpenCall> Client::BeginCall(grpc::ClientContext& call, const kelm_link::Message& message,
                                                   bool asynchronous) {
  std::lock_guard<std::mutex> hold(calls_lock_);
  if (closed_) return RpcFail(grpc::StatusCode::CANCELLED, kClosing);
  if (asynchronous && !completions_) {
    auto started = CompletionThread::Start();
    if (!started) return RpcFail(grpc::StatusCode::UNAVAILABLE, started.error().message());
    completions_ = std::move(*started);
  }
  // Checked here because the RPC stack would send an invalid string field
  // and leave the broker to reject it, and words the size limit its own way.
  if (!common::IsValidUtf8(message.topic())) {
    return RpcFail(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: string field contains invalid UTF-8");
  }
  if (size_t size = message.ByteSizeLong(); size > kMaxMessageBytes) {
    return RpcFail(grpc::StatusCode::RESOURCE_EXHAUSTED, "trying to send message larger than max (" +
                                                             std::to_string(size) + " vs. " +
                                                             std::to_string(kMaxMessageBytes) + ")");
  }
  calls_.insert(&call);
  return OpenCall{pssc_, conn_, asynchronous ? completions_->queue() : nullptr};
}

bool Client::EndCall(grpc::ClientContext& call) {
  std::lock_guard<std::mutex> hold(calls_lock_);
  calls_.erase(&call);
  return closed_;
}

common::Error Client::CallError(const grpc::Status& status, bool closed_meanwhile, std::string_view compression,
                                bool without_certificate) {
  if (status.error_code() == grpc::StatusCode::CANCELLED && closed_meanwhile) {
    return RpcError(grpc::StatusCode::CANCELLED, kClosing);  // cancelled by Disconnect
  }
  // The RPC stack words the receive limit its own way.
  constexpr std::string_view kStackWording = "Received message larger than max";
  const std::string& description = status.error_message();
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && description.starts_with(kStackWording)) {
    return RpcError(status.error_code(),
                    "grpc: received message larger than max" + description.substr(kStackWording.size()));
  }
  // Only a refusal of the compression itself gets the hint (the RPC stack
  // words it "Compression algorithm '...' is disabled.").
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED && !compression.empty() &&
      description.find("ompression") != std::string::npos) {
    return RpcError(status.error_code(), description + " (the broker does not take messages compressed with " +
                                             std::string(compression) + ": kelm_link_client.compression)");
  }
  // A broker that requires a client certificate ends the handshake of a
  // client without one by closing the connection, which the RPC stack
  // words only as "Socket closed".
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE && without_certificate &&
      description.ends_with("Socket closed")) {
    return RpcError(status.error_code(),
                    description +
                        " (no client certificate was presented, and a broker that requires one closes the "
                        "connection so: kelm_link_client.tls.cert_file and key_file)");
  }
  return RpcError(status.error_code(), description);
}

common::Status Client::PublishOnce(const CallContext& context, const kelm_link::Message& message) {
  grpc::ClientContext call;
  if (auto deadline = context.DeadlineFromNow()) call.set_deadline(*deadline);
  auto stub = BeginCall(call, message);
  if (!stub) return std::unexpected(stub.error());
  google::protobuf::Empty reply;
  grpc::Status status = stub->stub->Publish(&call, message, &reply);
  NoteState(stub->channel);
  bool closed_meanwhile = EndCall(call);
  if (status.ok()) {
    NoteAnswered();
    return {};
  }
  if (NeedsRenewal(status.error_code())) RenewIfStuck(stub->stub.get());
  return std::unexpected(CallError(status, closed_meanwhile, compression_, !presents_certificate_.load()));
}

void Client::PublishAsync(const CallContext& context, const kelm_link::Message& message,
                          std::function<void(common::Status)> done) {
  // A renewal asked for by a failed call happens here, on the caller's
  // thread, never within a completion, whose thread the channel's teardown
  // may need.
  if (completions_running == 0) {
    if (const void* failed = renew_wanted_.exchange(nullptr)) RenewIfStuck(failed);
  }
  // What the call needs until it ends; freed by its completion, which runs
  // on the client's completion thread. It holds no reference to the channel
  // or the stub, for the same reason.
  struct Call final : CompletionThread::Completion {
    grpc::ClientContext context;
    google::protobuf::Empty reply;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<google::protobuf::Empty>> reader;
    std::function<void(common::Status)> done;
    std::shared_ptr<Client> self;
    const void* used = nullptr;  // the stub the call was made with

    void Run(bool) override {
      std::unique_ptr<Call> owned(this);
      bool closed_meanwhile = self->EndCall(context);
      InCompletion marked;
      if (status.ok()) {
        self->NoteAnswered();
        return done({});
      }
      if (self->NeedsRenewal(status.error_code())) self->renew_wanted_.store(used);
      done(std::unexpected(
          CallError(status, closed_meanwhile, self->compression_, !self->presents_certificate_.load())));
    }
  };
  auto call = std::make_unique<Call>();
  call->done = std::move(done);
  if (auto deadline = context.DeadlineFromNow()) call->context.set_deadline(*deadline);
  auto stub = BeginCall(call->context, message, /*asynchronous=*/true);
  if (!stub) return call->done(std::unexpected(stub.error()));
  call->self = shared_from_this();
  call->used = stub->stub.get();
  call->reader = stub->stub->PrepareAsyncPublish(&call->context, message, stub->completions);
  call->reader->StartCall();
  // Nothing of the call is read or written here once it is handed over:
  // its completion may run, and free it, before Finish returns.
  grpc::ClientAsyncResponseReader<google::protobuf::Empty>* reader = call->reader.get();
  Call* started = call.release();
  started->Handed();
  reader->Finish(&started->reply, &started->status, started);
}

common::Result<std::shared_ptr<Subscription>> Client::Subscribe(const CallContext& context, const std::string& topic) {
  kelm_link::Message request;
  request.set_topic(topic);
  std::shared_ptr<Subscription> subscription(new Subscription(weak_from_this()));
  if (auto deadline = context.DeadlineFromNow()) subscription->context_.set_deadline(*deadline);
  auto stub = BeginCall(subscription->context_, request);
  if (!stub) return std::unexpected(stub.error());
  subscription->reader_ = stub->stub->Subscribe(&subscription->context_, request);
  std::unique_lock<std::shared_mutex> hold(m_);
  subs_[topic] = subscription;
  return subscription;
}

common::Status Client::Unsubscribe(const CallContext& context, const std::string& topic) {
  kelm_link::Message request;
  request.set_topic(topic);
  grpc::ClientContext call;
  if (auto deadline = context.DeadlineFromNow()) call.set_deadline(*deadline);
  auto stub = BeginCall(call, request);
  if (!stub) return std::unexpected(stub.error());
  google::protobuf::Empty reply;
  grpc::Status status = stub->stub->Unsubscribe(&call, request, &reply);
  bool closed_meanwhile = EndCall(call);
  if (!status.ok()) {
    return std::unexpected(CallError(status, closed_meanwhile, compression_, !presents_certificate_.load()));
  }
  std::unique_lock<std::shared_mutex> hold(m_);
  subs_.erase(topic);
  return {};
}

common::Result<kelm_link::Message> Subscription::Recv() {
  if (!end_) {
    kelm_link::Message message;
    if (reader_->Read(&message)) return message;
    grpc::Status status = reader_->Finish();
    bool closed_meanwhile = Unregister();
    auto owner = owner_.lock();
    end_ = status.ok() ? common::Error("EOF")
                       : Client::CallError(status, closed_meanwhile, owner ? owner->compression_ : "",
                                           owner && !owner->presents_certificate_.load());
  }
  return std::unexpected(*end_);
}

bool Subscription::Unregister() {
  std::shared_ptr<Client> owner = owner_.lock();
  return owner == nullptr || owner->EndCall(context_);
}

Subscription::~Subscription() {
  if (end_) return;
  Unregister();
  // Ending the stream here; the RPC stack needs its status collected.
  context_.TryCancel();
  if (reader_) (void)reader_->Finish();
}

std::optional<grpc_connectivity_state> Client::State() {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard<std::mutex> hold(calls_lock_);
    if (!closed_) channel = conn_;
  }
  if (!channel) return std::nullopt;
  return channel->GetState(false);
}

common::Status Client::WaitForConnection(std::chrono::milliseconds limit) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard<std::mutex> hold(calls_lock_);
    if (!closed_) channel = conn_;
  }
  if (!channel) return RpcFail(grpc::StatusCode::CANCELLED, kClosing);
  if (channel->WaitForConnected(std::chrono::system_clock::now() + limit)) return {};
  std::string text = "no connection within " + std::to_string(limit.count() / 1000) + " s (the channel is " +
                     ConnectivityStateName(channel->GetState(false)) + ")";
  if (!presents_certificate_.load()) {
    text += "; no client certificate is presented, which a broker that requires one refuses";
  }
  return common::Fail(text);
}

common::Status Client::Disconnect() {
  std::lock_guard<std::mutex> hold(calls_lock_);
  if (closed_) return RpcFail(grpc::StatusCode::CANCELLED, kClosing);
  if (!conn_) return {};
  closed_ = true;
  if (record::Enabled()) {
    record::Event("channel closed; " + std::to_string(calls_.size()) + " call(s) in flight cancelled");
  }
  for (grpc::ClientContext* call : calls_) call->TryCancel();
  // conn_ and pssc_ keep their values: no call starts on them any more, and
  // a call returning late never drops the channel's last reference on its
  // own thread while this one tears it down.
  return {};
}

}  // namespace pubsub
