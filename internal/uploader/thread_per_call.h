// A blocking publish function used where an asynchronous one is wanted.
#pragma once

#include "internal/uploader/carrier.h"

namespace uploader {

// Makes each call of publish on a detached thread of its own, which runs
// done with the outcome; when no thread can be had, done runs at once with
// that failure. publish is shared by the threads and must be safe to call
// from several at once; the message must outlive the call, as for any
// AsyncPublishFunction.
AsyncPublishFunction OnThreadPerCall(PublishFunction publish);

}  // namespace uploader
