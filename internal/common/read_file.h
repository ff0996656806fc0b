// Reading a whole file, with the file system's failure as the error text.
#pragma once

#include <cstddef>
#include <string>

#include "internal/common/error.h"

namespace common {

// The contents of path, a regular file (opened without blocking, so a
// FIFO is refused at once). Fails with "open PATH: reason", "open PATH: not
// a regular file" or "read PATH: reason", or "read PATH: file too large
// (the limit is N bytes)" past max_bytes.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);

}  // namespace common
