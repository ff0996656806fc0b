// Puts entries that arrive in pieces back together, by the rule every
// consumer of kelm-bot's payloads can follow:
//
//   - a payload that begins with {"Fields": starts an entry (that text
//     appears nowhere else in an entry's JSON, so no later piece can begin
//     with it);
//   - the following payloads are appended to it until the next start;
//   - a run is complete when it is one whole JSON object; a run that is
//     still incomplete when a new start comes is discarded (its entry is
//     sent again from its first piece).
//
// Payloads before the first start are discarded too. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace devbroker {

class Reassembler {
 public:
  static constexpr std::string_view kEntryStart = "{\"Fields\":";

  // Takes the next payload; returns the entry it completes, if any.
  std::optional<std::string> Add(std::string_view payload);
  // Runs discarded so far because a new start came before they completed.
  size_t Discarded() const { return discarded_; }

 private:
  // Scans bytes into the run's state; true once the outermost object has
  // closed.
  bool Scan(std::string_view bytes);

  std::string run_;
  bool in_run_ = false;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  size_t discarded_ = 0;
};

}  // namespace devbroker
