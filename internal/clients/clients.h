// The process's one shared link client.
//
// LinkClient is empty when the process starts, set once by InitClients on
// the start-up thread before any thread that reads it exists, and never
// replaced; afterwards it is read without a lock. InitClients and
// DestoryClients are each called once, never at the same time.
#pragma once

#include <memory>

#include "internal/common/error.h"
#include "kelm-link/pubsub/client.h"

namespace clients {

// The shared client; every publish of the program goes through it.
extern std::shared_ptr<pubsub::Client> LinkClient;

// Makes the client for the broker address of the process-wide settings,
// stores it in LinkClient (before connecting, so it is held even when
// connecting fails) and connects it. An unreachable broker is no failure.
// With kelm_link_client.tls, its files are read and checked first; a
// problem with them fails here, before any client is made.
common::Status InitClients();

// Reads the kelm_link_client.tls files (or the trust file) again and gives
// them to the shared client, whose new connections use them from then on;
// on failure the client keeps what it had and the failure names the file.
// Not at the same time as InitClients or DestoryClients.
common::Status ReloadClients();

// Closes the shared client's channel; its error is returned unchanged.
// Does nothing when InitClients was never called.
common::Status DestoryClients();

}  // namespace clients
