// Keeps the RPC stack's own logging off standard error, which belongs to
// the process log.
#pragma once

namespace pubsub {

// Silences gRPC's and protobuf's built-in loggers. Idempotent, thread-safe.
void SilenceRpcStackLog();

}  // namespace pubsub
