// Reads and checks the files of the kelm_link_client.tls settings.
#pragma once

#include "internal/common/error.h"
#include "internal/config/settings.h"
#include "kelm-link/pubsub/client.h"

namespace clients {

// The client's TLS options from the settings' files. Fails, naming the key
// and the file, when a file cannot be read, a certificate file holds no
// certificate, the key file no private key, the key does not match the
// certificate, or only one of cert_file and key_file is given.
common::Result<pubsub::TlsOptions> LoadTlsFiles(const config::KelmLinkClientTls& settings);

}  // namespace clients
