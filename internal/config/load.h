// Loading the settings at start-up: the command line, the file, the
// environment overlay, decoding and the dump.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "internal/common/error.h"
#include "internal/config/flags.h"
#include "internal/config/settings.h"
#include "internal/config/unknown_keys.h"

namespace config {

// What loading found beside the settings.
struct LoadNotes {
  CommandLine command_line;              // set as soon as the flags are read
  std::string file;                      // the settings file, once found
  std::vector<UnknownKey> unknown_keys;  // keys of the file that name no setting
};

// Reads the command line (args[0] is the program's name as invoked), finds
// and parses the configuration file, applies the environment overlay,
// decodes everything into destination and logs the effective settings as
// indented JSON, then one line naming the file's unknown keys when it has
// any. A help request, -version or a command-line error ends the process
// from inside this call (status 0, 0 or 2). On failure destination may be
// partly filled. notes, when given, gets what loading found, as far as it
// came.
common::Status NewConfiguration(Configuration& destination, std::span<const char* const> args,
                                LoadNotes* notes = nullptr);

}  // namespace config
