// A blocking publish function used where an asynchronous one is wanted,
// for tests whose fake broker answers by blocking.
#pragma once

#include <string>
#include <system_error>
#include <thread>

#include "internal/uploader/carrier.h"

namespace testsupport {

// Makes each call of publish on a detached thread of its own, which runs
// done with the outcome; when no thread can be had, done runs at once with
// that failure. publish is shared by the threads and must be safe to call
// from several at once; the returned function must outlive every call.
inline uploader::AsyncPublishFunction OnThreadPerCall(uploader::PublishFunction publish) {
  return [publish = std::move(publish)](const pubsub::CallContext& context, const kelm_link::Message& message,
                                        uploader::PublishDone done) {
    try {
      std::thread([&publish, context, &message, done] { done(publish(context, message)); }).detach();
    } catch (const std::system_error& refused) {
      done(common::Fail(std::string("cannot start a thread for the publish: ") + refused.what()));
    }
  };
}

}  // namespace testsupport
