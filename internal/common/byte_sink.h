// A destination for bytes.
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
