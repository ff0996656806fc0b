#include "kelm-link/devbroker/reassembler.h"

namespace devbroker {

std::optional<std::string> Reassembler::Add(std::string_view payload) {
  if (payload.starts_with(kEntryStart)) {
    if (in_run_) ++discarded_;
    run_.clear();
    in_run_ = true;
    depth_ = 0;
    in_string_ = escaped_ = false;
  } else if (!in_run_) {
    return std::nullopt;
  }
  run_.append(payload);
  if (!Scan(payload)) return std::nullopt;
  in_run_ = false;
  return std::move(run_);
}

bool Reassembler::Scan(std::string_view bytes) {
  for (char c : bytes) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    }
  }
  return depth_ == 0 && !in_string_;
}

}  // namespace devbroker
