#include "kelm-link/pubsub/completion_thread.h"

#include <pthread.h>

#include <system_error>

namespace pubsub {

common::Result<std::unique_ptr<CompletionThread>> CompletionThread::Start() {
  std::unique_ptr<CompletionThread> started(new CompletionThread(std::make_shared<grpc::CompletionQueue>()));
  try {
    started->thread_ = std::thread([queue = started->queue_] {
      pthread_setname_np(pthread_self(), "publish-done");
      void* tag = nullptr;
      bool ok = false;
      while (queue->Next(&tag, &ok)) {
        auto* completion = static_cast<Completion*>(tag);
        (void)completion->handed_.load(std::memory_order_acquire);  // pairs with Handed
        completion->Run(ok);
      }
    });
  } catch (const std::system_error& refused) {
    started->queue_->Shutdown();
    return common::Fail(std::string("starting the thread of the calls' completions: ") + refused.what());
  }
  return started;
}

CompletionThread::~CompletionThread() {
  queue_->Shutdown();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace pubsub
