// -check: looks at everything the settings name, as start-up would use it,
// without running the service or contacting the broker (unless
// -check-broker asks for a connection), and prints what it found on
// standard output, one line each ("ok:", "warning:", "problem:").
#pragma once

#include "internal/common/error.h"
#include "internal/config/load.h"
#include "internal/config/settings.h"

namespace kelmbot {

// The exit status: 0 when nothing is a problem (warnings name settings
// under which the service runs yet ships nothing useful), 2 otherwise.
// loaded is what loading the settings gave; with a failure nothing else
// is looked at. Uses the process-wide link client (clients::InitClients),
// which reads the TLS files; its channel stays unused.
int RunCheck(const config::Configuration& settings, const config::LoadNotes& notes, const common::Status& loaded);

}  // namespace kelmbot
