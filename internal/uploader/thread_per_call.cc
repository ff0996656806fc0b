/*
 * Adapts a blocking publish to the asynchronous form by giving each call its own detached thread.
 */
#include "internal/uploader/thread_per_call.h"

#include <string>
#include <system_error>
#include <thread>

namespace uploader {

AsyncPublishFunction OnThreadPerCall(PublishFunction publish) {
  return [publish = std::move(publish)](const pubsub::CallContext& context, const kelm_link::Message& message,
                                        PublishDone done) {
    try {
      // The context is copied for the thread, but publish is used by reference, so the returned
      // function must outlive its calls. Copying done leaves it usable in the handler below.
      std::thread([&publish, context, &message, done] { done(publish(context, message)); }).detach();
    } catch (const std::system_error& refused) {
      done(common::Fail(std::string("cannot start a thread for the publish: ") + refused.what()));
    }
  };
}

}  // namespace uploader
