#include "internal/clients/clients.h"

#include "internal/clients/tls_files.h"
#include "internal/config/settings.h"

namespace clients {

std::shared_ptr<pubsub::Client> LinkClient;

namespace {

// The TLS options of the settings: their files read and checked, or none.
common::Result<pubsub::TlsOptions> TlsOptionsOf(const config::KelmLinkClient& settings) {
  if (!settings.Tls) return pubsub::TlsOptions{};
  return LoadTlsFiles(*settings.Tls);
}

common::Status initKelmLinkClient() {
  const config::KelmLinkClient& settings = config::Global().KelmLinkClient;
  auto tls = TlsOptionsOf(settings);
  if (!tls) return std::unexpected(tls.error());
  LinkClient =
      pubsub::Client::NewClient(settings.BrokerAddress(), std::move(*tls), settings.Compression.value_or("none"));
  return LinkClient->Connect();
}

// Nothing to close when InitClients never made the client.
common::Status destoryKelmLinkClient() { return LinkClient ? LinkClient->Disconnect() : common::Status{}; }

}  // namespace

common::Status InitClients() { return initKelmLinkClient(); }

common::Status ReloadClients() {
  if (!LinkClient) return {};
  auto tls = TlsOptionsOf(config::Global().KelmLinkClient);
  if (!tls) return std::unexpected(tls.error());
  return LinkClient->Reconnect(std::move(*tls));
}

common::Status DestoryClients() { return destoryKelmLinkClient(); }

}  // namespace clients
