// The payload text of every entry in a journal directory, in order, as the
// service publishes it (gathered as the follower does, and EncodeEntry).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

std::vector<std::string> JournalTexts(const std::string& dir);

}  // namespace testsupport
