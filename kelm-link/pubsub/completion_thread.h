// One completion queue and the one thread that waits on it, for a client's
// asynchronous calls. Each call's tag is a Completion, whose Run the thread
// calls once, with the outcome the queue gave it, and which Run then owns.
// The thread waits without a time limit: it wakes when a call ends, never
// on a timer of its own (the RPC stack's callback API instead keeps threads
// that wake every second).
//
// Thread-safety: queue() may be used from any thread while the object
// lives. The destructor shuts the queue down; the thread goes on until
// every call started on it has completed, then ends. The destructor joins
// it, or, when it runs on that thread itself (a completion dropped the
// last reference), lets it end on its own. The thread takes the signal mask
// of the thread that starts it.
#pragma once

#include <grpcpp/completion_queue.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/common/error.h"

namespace pubsub {

class CompletionThread {
 public:
  struct Completion {
    virtual ~Completion() = default;
    // ok as the queue gave it: false for a call that could not run its
    // operations (the outcome is then in the call's status all the same).
    virtual void Run(bool ok) = 0;
    // Called by the thread that starts the call, after its last write to
    // the completion and just before the queue gets it as a tag. The
    // queue orders that thread before the completion thread, but inside
    // the RPC stack, where the thread checker cannot see it; this release
    // and the completion thread's acquire make the order plain.
    void Handed() { handed_.store(true, std::memory_order_release); }

   private:
    friend class CompletionThread;
    std::atomic<bool> handed_{false};
  };

  // Fails when the thread cannot be started.
  static common::Result<std::unique_ptr<CompletionThread>> Start();
  ~CompletionThread();
  CompletionThread(const CompletionThread&) = delete;
  CompletionThread& operator=(const CompletionThread&) = delete;

  grpc::CompletionQueue* queue() { return queue_.get(); }

 private:
  explicit CompletionThread(std::shared_ptr<grpc::CompletionQueue> queue) : queue_(std::move(queue)) {}

  // Shared with the thread, which may outlive this object.
  const std::shared_ptr<grpc::CompletionQueue> queue_;
  std::thread thread_;
};

}  // namespace pubsub
