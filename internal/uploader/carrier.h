// What carries entry text from the follow loop to the broker.
//
// LogUploader picks one carrier at construction and never switches: the
// chunk pipeline (the default: pipe, chunk pump, bus and publisher, which
// drops what the bus cannot take) or the delivery pipeline (nothing
// dropped, failures retried, a resume point kept). The follow loop hands
// each entry over whole, with its cursor and timestamp (Hand); the carrier
// cuts its text into pieces of at most journal::kPieceBytes itself. Each
// carrier states its own stop contract and its memory bound.
//
// Calling order: Hand on the follow loop's thread only; Start once, on
// that thread, before the first Hand; Stop once, from any other thread;
// Queued, WaitRounds and KeepsResumePoint from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/common/error.h"
#include "internal/journal/entry_sink.h"
#include "internal/journal/follower.h"
#include "kelm-link/pubsub/client.h"

namespace uploader {

// Publishes one message and waits for the outcome; by default Publish of
// the shared link client.
using PublishFunction = std::function<common::Status(const pubsub::CallContext&, const kelm_link::Message&)>;

// Runs once with a publish's outcome, on whichever thread ended the call;
// must not block.
using PublishDone = std::function<void(common::Status)>;
// Starts publishing one message and returns; the message stays alive and
// unchanged until done has run. By default PublishAsync of the shared link
// client (see its threading rule: it may be called from within done).
using AsyncPublishFunction = std::function<void(const pubsub::CallContext&, const kelm_link::Message&, PublishDone)>;

// How messages leave: the chunk pipeline makes blocking calls, the
// delivery pipeline asynchronous ones. Either left empty is the shared link
// client's.
struct PublishFunctions {
  PublishFunction blocking = nullptr;
  AsyncPublishFunction async = nullptr;
};

class Carrier : public journal::EntrySink {
 public:
  // Starts the carrier's threads.
  virtual void Start() = 0;
  // Ends carrying; after it, Hand fails. Whether it waits for the
  // carrier's threads is the implementation's contract.
  virtual void Stop() = 0;
  // Pieces waiting to be published now.
  virtual size_t Queued() = 0;
  // Seconds Hand has spent waiting for room so far: a wait for room
  // downstream is the follow loop coming round, for the watchdog.
  virtual uint64_t WaitRounds() const = 0;
  // Whether failed publishes are retried and a resume point is kept.
  virtual bool KeepsResumePoint() const = 0;
  // Realtime (µs) of the newest entry acknowledged together with every
  // entry before it (what the chunk pipeline drops counts as done); 0
  // before the first.
  virtual uint64_t AcknowledgedRealtimeUsec() = 0;
};

}  // namespace uploader
