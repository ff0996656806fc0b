// A small kelm-link broker for development and tests.
//
// It serves PubSubService over TLS, taking messages compressed with gzip or
// deflate as the RPC stack allows (unless told to refuse them): Publish
// hands each message to the
// subscribers of its topic, keeps it for inspection, and optionally prints
// it, records it to a file, delays its answer or refuses it with a chosen
// status. Subscribe streams the messages published on a topic from then on,
// until the subscriber goes away or Unsubscribe ends the topic's streams.
// Thread-safe; Stop (or the destructor) shuts the server down.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "kelm-link/proto/pubsub.grpc.pb.h"

namespace devbroker {

struct BrokerOptions {
  std::optional<grpc::StatusCode> refuse = std::nullopt;  // answer every Publish with this code
  std::string refuse_description = "refused by the broker";
  std::string refuse_containing = "";  // non-empty: answer InvalidArgument to payloads holding this text
  std::chrono::milliseconds delay{0};  // wait this long before answering Publish
  bool print = false;                  // write each message's text form to stdout
  std::string record_path = "";        // append each message to this file
  std::string client_ca_pem = "";      // non-empty: require client certificates signed by these CAs
  bool entries = false;                // print and record whole entries put back together (reassembler.h)
  bool refuse_compression = false;     // accept no compressed message (the RPC stack answers Unimplemented)
  bool keep = true;                    // keep messages and entries for Received and Entries (false: count only)
  int max_message_bytes = 0;           // the largest message taken; 0: the RPC stack's default (4 MiB)
};

class Broker {
 public:
  // Listens on address ("host:port"; port 0 picks a free port) with the
  // given certificate chain and key in PEM.
  static common::Result<std::unique_ptr<Broker>> Start(const std::string& address, const std::string& cert_pem,
                                                       const std::string& key_pem, BrokerOptions options = {});
  ~Broker();

  int port() const { return port_; }
  void Stop();
  // Every message published so far, in order of arrival.
  std::vector<kelm_link::Message> Received() const;
  // With BrokerOptions::entries: the entries put back together so far.
  std::vector<std::string> Entries() const;
  // When each of those arrived.
  std::vector<std::chrono::steady_clock::time_point> ArrivalTimes() const;
  // Waits until at least count messages have arrived; false on time-out.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout) const;
  // With BrokerOptions::entries: the same for entries put back together.
  bool WaitForEntries(size_t count, std::chrono::milliseconds timeout) const;

 private:
  class Service;
  Broker() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Appends one message to a record file: "<topic bytes> <payload bytes>\n",
// the topic, the payload and "\n".
std::string RecordOf(const kelm_link::Message& message);

// Status code from its name ("Unavailable") or number; nullopt if neither.
std::optional<grpc::StatusCode> ParseStatusCode(const std::string& text);

}  // namespace devbroker
