// The RPC stack's locks without their development-time checks.
#pragma once

namespace pubsub {

// Abseil's Mutex, which gRPC locks throughout, keeps a graph of the order
// in which locks are taken and checks it on every acquisition when the
// library is built without NDEBUG, as Debian builds it: a deadlock detector
// meant for development, which costs a busy publisher a few per cent of its
// CPU. Turns it off for the process. Idempotent, thread-safe.
void SkipRpcStackLockOrderChecks();

}  // namespace pubsub
