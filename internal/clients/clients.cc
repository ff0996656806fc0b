#include "internal/clients/clients.h"

#include "internal/config/config.h"

namespace clients {

std::shared_ptr<pubsub::Client> LinkClient;

namespace {

common::Status initKelmLinkClient() {
  std::string target = config::Global().KelmLinkClient.BrokerAddress();
  LinkClient = pubsub::Client::NewClient(std::move(target));
  return LinkClient->Connect();
}

// Nothing to close when InitClients never made the client.
common::Status destoryKelmLinkClient() { return LinkClient ? LinkClient->Disconnect() : common::Status{}; }

}  // namespace

common::Status InitClients() { return initKelmLinkClient(); }

common::Status DestoryClients() { return destoryKelmLinkClient(); }

}  // namespace clients
