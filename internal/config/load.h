// Loading the settings at start-up: the command line, the file, the
// environment overlay, decoding and the dump.
#pragma once

#include <span>

#include "internal/common/error.h"
#include "internal/config/settings.h"

namespace config {

// Reads the command line (args[0] is the program's name as invoked), finds
// and parses the configuration file, applies the environment overlay,
// decodes everything into destination and logs the effective settings as
// indented JSON. A help request or a command-line error ends the process
// from inside this call (status 0 or 2). On failure destination may be
// partly filled.
common::Status NewConfiguration(Configuration& destination, std::span<const char* const> args);

}  // namespace config
