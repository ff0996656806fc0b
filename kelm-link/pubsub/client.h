// The kelm-link pub/sub client: one TLS gRPC channel to one broker.
//
// Thread-safety: Connect is called once, before any other use. Publish,
// Subscribe and Unsubscribe may then be called from any thread, also while
// other calls are in flight and while Disconnect runs on another thread.
// Disconnect closes the channel: calls in flight and open subscriptions are
// cancelled and every later call, including a second Disconnect, fails at
// once with Canceled "grpc: the client connection is closing". The client
// is shared by reference (std::shared_ptr); the channel stays referenced
// (unused) after Disconnect until the client itself is released.
//
// Errors read "rpc error: code = <Code> desc = <description>" and carry the
// grpc::StatusCode as their code().
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "internal/common/error.h"
#include "kelm-link/proto/pubsub.grpc.pb.h"
#include "kelm-link/pubsub/completion_thread.h"

namespace pubsub {

// The context of one call: with neither a deadline nor a timeout the call
// waits as long as the broker takes; with both, the earlier applies.
struct CallContext {
  std::optional<std::chrono::system_clock::time_point> deadline;
  // How long the call may take, counted from when it starts.
  std::optional<std::chrono::nanoseconds> timeout;

  // The deadline the call gets when it starts now.
  std::optional<std::chrono::system_clock::time_point> DeadlineFromNow() const;
};

// The largest encoded message sent or received, in bytes.
inline constexpr size_t kMaxMessageBytes = 1048576;

// The trust file: SSL_CERT_FILE when set, else the system's bundle.
std::string TrustFilePath();

// "READY", "TRANSIENT_FAILURE", ... for a channel's connectivity state.
const char* ConnectivityStateName(grpc_connectivity_state state);

// "rpc error: code = %s desc = %s" for a gRPC status.
std::string RpcErrorText(grpc::StatusCode code, std::string_view description);
// The same text, with the status code as the error's code.
common::Error RpcError(grpc::StatusCode code, std::string_view description);
// The code's name ("Unavailable") of an error's code; "Unknown" without one.
const char* StatusCodeName(std::optional<int> code);

// The TLS side of the channel beyond the defaults.
struct TlsOptions {
  std::string root_certs_pem;  // authorities to trust; empty: the trust file
  std::string cert_chain_pem;  // a client certificate chain, with private_key_pem
  std::string private_key_pem;
  std::string server_name;  // the name verified in the broker's certificate and sent as SNI
};

class Client;

// One open subscription: the server stream of the messages published to
// one topic. Made by Client::Subscribe and shared with the client, which
// keeps it until Unsubscribe or Disconnect. Recv is called from one thread
// at a time; the client may cancel the stream from another. Dropping the
// last reference cancels a stream that has not ended.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits for the next message. Once the stream has ended every call fails
  // with the same error: "EOF" when the broker ended it, Canceled "grpc:
  // the client connection is closing" after Disconnect, else the stream's
  // status as "rpc error: ...".
  common::Result<kelm_link::Message> Recv();

 private:
  friend class Client;
  explicit Subscription(std::weak_ptr<Client> owner) : owner_(std::move(owner)) {}
  // Unregisters the stream from its client, if the client still exists;
  // returns whether the client's channel was closed meanwhile.
  bool Unregister();

  // Weak: the client keeps its subscriptions, so a strong reference back
  // would keep both alive for ever.
  const std::weak_ptr<Client> owner_;
  grpc::ClientContext context_;  // registered with owner_ while the stream is open
  std::unique_ptr<grpc::ClientReader<kelm_link::Message>> reader_;
  std::optional<common::Error> end_;  // set once the stream has ended
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client for target ("host:port"), with no channel yet. tls is taken
  // as given; its files were read and checked by the caller. compression
  // ("gzip", "deflate"; "" or "none": none) compresses every message sent,
  // as the RPC stack does (the grpc-encoding header); a broker that does
  // not take it fails the call with Unimplemented, naming the setting.
  static std::shared_ptr<Client> NewClient(std::string target, TlsOptions tls = {}, std::string compression = "");

  // Reads the trust file (unless tls names the roots) and opens the channel
  // without waiting for a connection. Fails only for local reasons: the
  // trust file cannot be read or holds no certificate.
  common::Status Connect();

  // Takes tls in place of the options it had (their files read again by the
  // caller), reads the trust file again unless tls names the roots, and
  // opens a new channel with them: calls in flight finish on the old one,
  // later calls use the new. Fails for Connect's reasons, keeping the
  // channel and options it had, and after Disconnect.
  common::Status Reconnect(TlsOptions tls);

  // Sends one message as the unary Publish call. A topic that is not valid
  // UTF-8 (Internal) or an encoded message over kMaxMessageBytes
  // (ResourceExhausted) fails before anything is sent.
  common::Status Publish(const CallContext& context, const kelm_link::Message& message);

  // Publish without waiting: starts the call and returns. done runs once
  // with the outcome (the same as Publish's), on the client's completion
  // thread (one for all such calls, started by the first), or at once on
  // this thread when the call cannot start; it must not block. message
  // must stay alive and unchanged until done has run. Disconnect cancels
  // such calls like any other.
  //
  // Threading rule: done may itself call PublishAsync. A channel that has
  // been failing is renewed by the next PublishAsync made outside any done,
  // so a channel is never torn down on the thread that its calls'
  // completions need; calls made from within done leave the renewal to
  // that later call.
  void PublishAsync(const CallContext& context, const kelm_link::Message& message,
                    std::function<void(common::Status)> done);

  // Opens a stream of the messages published to topic from now on, and
  // keeps it under the topic (a later Subscribe to the same topic replaces
  // the kept one, which stays open for whoever holds it). Topic checks and
  // errors as for Publish; a failure of the stream itself shows in Recv.
  common::Result<std::shared_ptr<Subscription>> Subscribe(const CallContext& context, const std::string& topic);

  // Asks the broker to end the topic's streams (their Recv then fails with
  // "EOF") and forgets the kept subscription. Errors as for Publish.
  common::Status Unsubscribe(const CallContext& context, const std::string& topic);

  // Connects the channel, TLS handshake included, without a call, and
  // waits at most limit for it to be ready. Fails naming the channel's
  // state when it is not.
  common::Status WaitForConnection(std::chrono::milliseconds limit);

  // Closes the channel; no error when Connect never succeeded.
  common::Status Disconnect();

  // The channel's connectivity state now (GRPC_CHANNEL_*), without
  // starting a connection; nullopt before Connect and after Disconnect.
  std::optional<grpc_connectivity_state> State();

 private:
  friend class Subscription;
  Client(std::string target, TlsOptions tls, std::string compression)
      : target_(std::move(target)), options_(std::move(tls)), compression_(std::move(compression)) {}
  common::Status PublishOnce(const CallContext& context, const kelm_link::Message& message);
  // calls_lock_ held: the channel credentials from roots and options_.
  void UseTlsLocked(std::string roots);
  // calls_lock_ held: opens conn_ and binds pssc_ to it.
  void OpenChannelLocked();
  // Replaces a channel that has failed since it was opened a while ago, or
  // whose calls keep running out of time, unless it was replaced since
  // failed_stub (its stub) was used.
  void RenewIfStuck(const void* failed_stub);
  // A call succeeded: the next renewal may come soon again. Cheap enough
  // for every call (relaxed loads, stores only after a failure).
  void NoteAnswered() {
    if (!answered_.load(std::memory_order_relaxed)) answered_.store(true, std::memory_order_relaxed);
    if (deadlines_in_a_row_.load(std::memory_order_relaxed) != 0)
      deadlines_in_a_row_.store(0, std::memory_order_relaxed);
  }
  // Whether a call that ended with code asks for the channel to be looked
  // at for renewal: Unavailable, or the deadlines running out in a row.
  bool NeedsRenewal(grpc::StatusCode code);
  // The stub a call is made with, the channel it is bound to and, for an
  // asynchronous call, the queue its completion comes to.
  struct OpenCall {
    std::shared_ptr<kelm_link::PubSubService::Stub> stub;
    std::shared_ptr<grpc::Channel> channel;
    grpc::CompletionQueue* completions = nullptr;
  };
  // Checks a message that is about to be sent and registers call for
  // cancellation by Disconnect (an asynchronous call's completion thread
  // is started with the first); fails when closed or when the message
  // cannot be sent.
  common::Result<OpenCall> BeginCall(grpc::ClientContext& call, const kelm_link::Message& message,
                                     bool asynchronous = false);
  // Unregisters call; returns whether the channel was closed meanwhile.
  bool EndCall(grpc::ClientContext& call);
  // The error for a call that ended with status, made with compression
  // (compression_; "" for none) and, when without_certificate, no client
  // certificate.
  static common::Error CallError(const grpc::Status& status, bool closed_meanwhile, std::string_view compression,
                                 bool without_certificate);
  // Records a change of the channel's connectivity state, when recording.
  void NoteState(const std::shared_ptr<grpc::Channel>& channel);

  const std::string target_;
  TlsOptions options_;  // read by Connect, then guarded by calls_lock_ (Reconnect replaces it)
  std::atomic<bool> presents_certificate_{false};         // options_ hold a client certificate
  const std::string compression_;                         // "gzip" or "deflate"; "": none
  std::shared_ptr<grpc::Channel> conn_;                   // set by Connect
  std::shared_ptr<kelm_link::PubSubService::Stub> pssc_;  // bound to conn_
  std::shared_mutex m_;                                   // guards subs_; taken by Subscribe and Unsubscribe only
  std::map<std::string, std::shared_ptr<Subscription>> subs_;

  // Emulates closing a channel, which gRPC C++ expresses only by dropping
  // it: the calls in flight, so Disconnect can cancel them, and whether the
  // channel was closed. Guards conn_ and pssc_ after Connect.
  std::mutex calls_lock_;
  std::set<grpc::ClientContext*> calls_;
  bool closed_ = false;
  grpc::SslCredentialsOptions tls_;               // set by Connect, reused to renew
  std::chrono::steady_clock::time_point opened_;  // when conn_ was opened
  // gRPC 1.51 can leave a channel failing for about 20 s after its broker
  // came back (seen when the broker is restarted while calls keep failing
  // fast), so a channel still failing this long after it was opened is
  // replaced by a fresh one. A fresh channel costs tens of milliseconds of
  // CPU (its TLS context parses the trusted authorities again), so while
  // the broker stays away each renewal waits twice as long as the last, up
  // to kRenewAtMostEvery, until a call succeeds again.
  static constexpr std::chrono::steady_clock::duration kRenewFailingChannelAfter = std::chrono::seconds(1);
  static constexpr std::chrono::steady_clock::duration kRenewAtMostEvery = std::chrono::seconds(64);
  // How long a channel must have failed since it was opened to be renewed
  // now; guarded by calls_lock_.
  std::chrono::steady_clock::duration renew_after_ = kRenewFailingChannelAfter;
  std::atomic<bool> answered_{false};       // a call succeeded since the last renewal check
  std::atomic<int> deadlines_in_a_row_{0};  // calls that ran out of time since the last answer
  std::atomic<int> last_state_{-1};         // for the event record
  // The stub of an asynchronous call that ended Unavailable: the next
  // PublishAsync looks at renewing its channel.
  std::atomic<const void*> renew_wanted_{nullptr};
  // Runs PublishAsync's completions; started by the first, guarded by
  // calls_lock_. Declared last: its destructor, which waits for its thread,
  // runs first.
  std::unique_ptr<CompletionThread> completions_;
};

}  // namespace pubsub
