// Settings under which the service runs as told and yet nothing useful
// arrives: they are named, once at start-up and by -check, so that an
// agent that ships nothing is not also silent about why.
#pragma once

#include <string>
#include <vector>

#include "internal/config/settings.h"

namespace uploader {

// One line for each such setting of settings, in this order:
//   an empty upload topic (every entry goes to the topic "");
//   a positive journal.since (a start in the future) unless a resume
//     point, which wins over it, is there (resuming);
//   a journal.path directory that holds no journal files (yet).
std::vector<std::string> SilentSettings(const config::LogUploader& settings, bool resuming);

}  // namespace uploader
