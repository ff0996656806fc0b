// Decoding the settings tree into the Configuration record.
#pragma once

#include "internal/config/settings.h"
#include "internal/config/tree.h"

namespace config {

// Decodes root into destination field by field; keys that name no field are
// ignored and absent keys leave their field unchanged. All errors are
// collected; the failure reads "%d error(s) decoding:\n\n%s" with one sorted
// "* message" line per error.
common::Status Decode(const Node& root, Configuration& destination);

}  // namespace config
