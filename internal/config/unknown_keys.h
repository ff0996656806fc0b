// Keys of the settings file that name no setting. They are ignored, as
// every unknown key is; naming them, with the known key nearest in
// spelling, shows a misspelt key that would otherwise be lost in silence.
#pragma once

#include <string>
#include <vector>

#include "internal/config/tree.h"

namespace config {

struct UnknownKey {
  std::string path;     // "kelm_link_client.compresion"
  std::string nearest;  // "kelm_link_client.compression"
};

// The keys of the parsed file (keys lower-cased, before the environment
// overlay) that name neither a section nor a setting, in document order.
// A section that is unknown is named once, not its members; the field
// names under matches and exclude are the journal's, never unknown.
std::vector<UnknownKey> FindUnknownKeys(const Node& root);

// One log line naming them all: "settings not known, ignored: PATH (nearest
// known: PATH), ...".
std::string UnknownKeysLine(const std::vector<UnknownKey>& keys);

}  // namespace config
