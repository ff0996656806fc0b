// Takes entries out of payloads, by the rule every consumer of kelm-bot's
// payloads can follow:
//
//   - a payload is split at "\n" (entry text never holds a raw newline,
//     so a batch of several entries is newline-delimited JSON); each line
//     that is a whole JSON object is one entry;
//   - otherwise the line is a piece of a long entry, which goes alone: a
//     line that begins with {"Fields": starts an entry (that text appears
//     nowhere else in an entry's JSON, so no later piece can begin with
//     it), and the following payloads are appended to it until the next
//     start;
//   - a run is complete when it is one whole JSON object; a run that is
//     still incomplete when a new start comes is discarded (its entry is
//     sent again from its first piece).
//
// Pieces before the first start are discarded too. Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devbroker {

class Reassembler {
 public:
  static constexpr std::string_view kEntryStart = "{\"Fields\":";

  // Takes the next payload; returns the entries it holds or completes, in
  // order.
  std::vector<std::string> Add(std::string_view payload);
  // Runs discarded so far because a new start came before they completed.
  size_t Discarded() const { return discarded_; }

 private:
  // One line of a payload; the entry it holds or completes, if any.
  std::optional<std::string> AddLine(std::string_view line);
  // Scans bytes into the run's state; returns the offset just past the
  // byte that closes the outermost object, or npos while it is open.
  size_t Scan(std::string_view bytes);
  // Whether text is one whole JSON object.
  static bool IsWholeObject(std::string_view text);

  std::string run_;
  bool in_run_ = false;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  size_t discarded_ = 0;
};

}  // namespace devbroker
