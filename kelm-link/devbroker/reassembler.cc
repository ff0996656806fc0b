/*
 * Splits each payload into lines and turns them into entries, keeping an unfinished run and its
 * scan state between calls. A line either is a whole object, starts a run or continues one, and
 * the scan tells when the run closes. Payloads must therefore come in order.
 */
#include "kelm-link/devbroker/reassembler.h"

namespace devbroker {

std::vector<std::string> Reassembler::Add(std::string_view payload) {
  std::vector<std::string> entries;
  while (true) {
    const size_t end = payload.find('\n');
    if (auto entry = AddLine(payload.substr(0, end))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) return entries;
    payload.remove_prefix(end + 1);
  }
}

// Scans with a fresh Reassembler, leaving any current run alone. {"a":1} followed by " x" closes
// at 7 of 9 bytes, so it is not whole.
bool Reassembler::IsWholeObject(std::string_view text) {
  if (!text.starts_with('{')) return false;
  Reassembler scan;
  return scan.Scan(text) == text.size();
}

std::optional<std::string> Reassembler::AddLine(std::string_view payload) {
  // Inside a run this shortcut is off, because a piece may itself look like a whole object.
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
  if (Scan(payload) == std::string_view::npos) return std::nullopt;
  in_run_ = false;
  return std::move(run_);
}

// Brackets inside strings do not count towards depth_.
size_t Reassembler::Scan(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); ++at) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        continue;
      }
      // Most of an entry is string content: skip to what may end it.
      at = bytes.find_first_of("\"\\", at);
      if (at == std::string_view::npos) return std::string_view::npos;
      if (bytes[at] == '\\') {
        escaped_ = true;
      } else {
        in_string_ = false;
      }
      continue;
    }
    const char c = bytes[at];
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace devbroker
