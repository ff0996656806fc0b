#include "kelm-link/devbroker/reassembler.h"

namespace devbroker {

std::vector<std::string> Reassembler::Add(std::string_view payload) {
  std::vector<std::string> entries;
  while (true) {
    const size_t end = payload.find('\n');
    if (auto entry = AddPart(payload.substr(0, end))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) return entries;
    payload.remove_prefix(end + 1);
  }
}

bool Reassembler::IsWholeObject(std::string_view part) {
  if (!part.starts_with('{')) return false;
  // The outermost object closes at the last byte, and not before.
  Reassembler scan;
  for (size_t at = 0; at < part.size(); ++at) {
    if (scan.Scan(part.substr(at, 1))) return at + 1 == part.size();
  }
  return false;
}

std::optional<std::string> Reassembler::AddPart(std::string_view payload) {
  if (!in_run_ && !payload.starts_with(kEntryStart) && IsWholeObject(payload)) return std::string(payload);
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
