// The effective settings as indented JSON.
#pragma once

#include <string>

#include "internal/config/settings.h"

namespace config {

// The record as JSON with four spaces of indent per level, members in record
// order under their keys, durations as integer nanoseconds, matches sorted
// by key (or null when absent) and downloader as {}. No trailing newline.
std::string DumpJson(const Configuration& c);

}  // namespace config
