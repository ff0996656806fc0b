#include "kelm-link/pubsub/lock_checks.h"

#include <absl/synchronization/mutex.h>

namespace pubsub {

void SkipRpcStackLockOrderChecks() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace pubsub
