// The one-line text form of a Message, as written into log lines.
#pragma once

#include <string>

#include "kelm-link/proto/pubsub.pb.h"

namespace kelm_link {

// For each non-empty field in number order: the field name, a colon, the
// value in double quotes and one space. Values are quoted byte by byte: \t,
// \n, \r, \" and \\ for those five, three octal digits after a backslash for
// every other byte below 0x20 or above 0x7E, everything else unchanged. An
// empty message gives the empty text. One pass, one allocation.
std::string String(const Message& message);

}  // namespace kelm_link
