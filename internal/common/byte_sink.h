// A destination for bytes.
//
// Write may block until the reader on the other side has taken the bytes
// (an in-process pipe does). One writer thread at a time; implementations
// say what else may run beside it.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace common {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts all of data, or reports an error.
  virtual Status Write(std::string_view data) = 0;
  // Accepts a whole text handed over: by default written through Write in
  // pieces of at most max_piece bytes. A sink that keeps what it is given
  // may keep the string itself instead of a copy.
  virtual Status Take(std::string text, size_t max_piece) {
    for (size_t at = 0; at < text.size(); at += max_piece) {
      if (auto written = Write(std::string_view(text).substr(at, std::min(max_piece, text.size() - at))); !written) {
        return written;
      }
    }
    return {};
  }
};

}  // namespace common
