// An asynchronous publish that the test completes by hand: each call is
// recorded, and its done runs when the test says, on the test's thread.
// Thread-safe; must outlive the pipeline given its Function().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "internal/uploader/carrier.h"

namespace testsupport {

class ManualPublish {
 public:
  uploader::AsyncPublishFunction Function() {
    return [this](const pubsub::CallContext& context, const kelm_link::Message& message, uploader::PublishDone done) {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back({context, &message, std::move(done)});
      ++total_;
      changed_.notify_all();
    };
  }

  // Waits (at most 10 s of real time) until n calls are outstanding.
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  size_t Outstanding() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.size();
  }
  // Calls made so far, answered or not.
  size_t Total() {
    std::lock_guard<std::mutex> hold(lock_);
    return total_;
  }
  // The oldest outstanding call's payload and time limit.
  std::string OldestPayload() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.front().message->payload();
  }
  std::chrono::nanoseconds OldestTimeout() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_.front().context.timeout.value_or(std::chrono::nanoseconds(0));
  }

  // Ends the oldest outstanding call (the newest with newest) with status;
  // returns its payload.
  std::string Complete(common::Status status, bool newest = false) {
    Call call;
    {
      std::lock_guard<std::mutex> hold(lock_);
      call = std::move(newest ? calls_.back() : calls_.front());
      if (newest) {
        calls_.pop_back();
      } else {
        calls_.pop_front();
      }
    }
    std::string payload = call.message->payload();  // the message may go with done
    call.done(std::move(status));
    return payload;
  }

 private:
  struct Call {
    pubsub::CallContext context;
    const kelm_link::Message* message = nullptr;
    uploader::PublishDone done;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Call> calls_;
  size_t total_ = 0;
};

}  // namespace testsupport
