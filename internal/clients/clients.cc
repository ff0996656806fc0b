#include "internal/clients/clients.h"

#include "internal/clients/tls_files.h"
#include "internal/config/settings.h"

namespace clients {

std::shared_ptr<pubsub::Client> LinkClient;

namespace {

common::Status initKelmLinkClient() {
  const config::KelmLinkClient& settings = config::Global().KelmLinkClient;
  pubsub::TlsOptions tls;
  if (settings.Tls) {
    auto loaded = LoadTlsFiles(*settings.Tls);
    if (!loaded) return std::unexpected(loaded.error());
    tls = std::move(*loaded);
  }
  LinkClient =
      pubsub::Client::NewClient(settings.BrokerAddress(), std::move(tls), settings.Compression.value_or("none"));
  return LinkClient->Connect();
}

// Nothing to close when InitClients never made the client.
common::Status destoryKelmLinkClient() { return LinkClient ? LinkClient->Disconnect() : common::Status{}; }

}  // namespace

common::Status InitClients() { return initKelmLinkClient(); }

common::Status DestoryClients() { return destoryKelmLinkClient(); }

}  // namespace clients
