// A destination for bytes.
//
// Write may block until the reader on the other side has taken the bytes
// (an in-process pipe does). One writer thread at a time; implementations
// say what else may run beside it.
#pragma once

#include <string_view>

#include "internal/common/error.h"

namespace common {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts all of data, or reports an error.
  virtual Status Write(std::string_view data) = 0;
};

}  // namespace common
