// The kelm-link pub/sub client: one TLS gRPC channel to one broker.
//
// Thread-safety: Connect is called once, before any other use. Publish may
// then be called from any thread, also while other calls are in flight and
// while Disconnect runs on another thread. Disconnect closes the channel:
// calls in flight are cancelled and every later call, including a second
// Disconnect, fails at once with Canceled "grpc: the client connection is
// closing". The client is shared by reference (std::shared_ptr); the channel
// is released when the client is closed and the last call has returned.
//
// Errors read "rpc error: code = <Code> desc = <description>".
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "internal/common/error.h"
#include "kelm-link/proto/pubsub.grpc.pb.h"

namespace pubsub {

// The context of one call: no deadline means the call waits as long as the
// broker takes.
struct CallContext {
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// The largest encoded message sent or received, in bytes.
inline constexpr size_t kMaxMessageBytes = 1048576;

// The trust file: SSL_CERT_FILE when set, else the system's bundle.
std::string TrustFilePath();

// "rpc error: code = %s desc = %s" for a gRPC status.
std::string RpcErrorText(grpc::StatusCode code, std::string_view description);

class Client {
 public:
  // A client for target ("host:port"), with no channel yet.
  static std::shared_ptr<Client> NewClient(std::string target);

  // Reads the trust file and opens the channel without waiting for a
  // connection. Fails only for local reasons: the trust file cannot be read
  // or holds no certificate.
  common::Status Connect();

  // Sends one message as the unary Publish call. A topic that is not valid
  // UTF-8 (Internal) or an encoded message over kMaxMessageBytes
  // (ResourceExhausted) fails before anything is sent.
  common::Status Publish(const CallContext& context, const kelm_link::Message& message);

  // Closes the channel; no error when Connect never succeeded.
  common::Status Disconnect();

 private:
  explicit Client(std::string target) : target_(std::move(target)) {}
  common::Status PublishOnce(const CallContext& context, const kelm_link::Message& message);
  // Records a change of the channel's connectivity state, when recording.
  void NoteState(const std::shared_ptr<grpc::Channel>& channel);
  // calls_lock_ held: opens conn_ and binds pssc_ to it.
  void OpenChannelLocked();
  // Replaces a channel that has failed since it was opened a while ago.
  void RenewIfStuck(const std::shared_ptr<kelm_link::PubSubService::Stub>& failed_stub);

  const std::string target_;
  std::shared_ptr<grpc::Channel> conn_;                          // set by Connect
  std::shared_ptr<kelm_link::PubSubService::Stub> pssc_;         // bound to conn_
  std::shared_mutex m_;                                          // for subscriptions; unused by the calls here
  std::map<std::string, std::unique_ptr<grpc::ClientReader<kelm_link::Message>>> subs_;

  // Emulates closing a channel, which gRPC C++ expresses only by dropping
  // it: the calls in flight, so Disconnect can cancel them, and whether the
  // channel was closed. Guards conn_ and pssc_ after Connect.
  std::mutex calls_lock_;
  std::set<grpc::ClientContext*> calls_;
  bool closed_ = false;
  grpc::SslCredentialsOptions tls_;                    // set by Connect, reused to renew
  std::chrono::steady_clock::time_point opened_;       // when conn_ was opened
  std::atomic<int> last_state_{-1};                    // for the event record
};

}  // namespace pubsub
