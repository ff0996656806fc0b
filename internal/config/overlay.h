// The environment overlay on the settings of the file.
#pragma once

#include "internal/config/locate.h"
#include "internal/config/tree.h"

namespace config {

// For each setting of the file (a leaf: a scalar, a list or an empty value
// under non-empty mappings), in order: a set, non-empty variable
// KELM_<PATH> (the dotted path upper-cased, dots kept) supplies its value as
// text, or else the same name with "__" for each dot
// (KELM_UPLOADER__LOG__UPLOAD_TOPIC), which systemd units and shells
// accept; otherwise a set, non-empty variable of an enclosing section (in
// either form) drops it; otherwise a null file value drops it. Mappings left without entries
// are removed, so they contribute nothing.
void ApplyEnvironment(Node& root, const EnvLookup& env);

}  // namespace config
