// Where the follow loop hands each entry it has read: one call per entry,
// with everything a carrier needs to know of it.
//
// Hand runs on the follow loop's thread only and may wait for room
// downstream; a failure ends following with that error. Implementations
// state what else may run beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace journal {

// The largest piece of an entry's text a carrier sends in one message.
inline constexpr size_t kPieceBytes = 65536;

// The pieces of at most kPieceBytes that text is sent in, in order: views
// into text (none for an empty text).
inline std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < text.size(); at += kPieceBytes) pieces.push_back(text.substr(at, kPieceBytes));
  return pieces;
}

// One entry, as the follow loop hands it over.
struct HandedEntry {
  // The formatted text (EncodeEntry's, by default); empty for an excluded
  // entry, of which nothing is sent.
  std::string text;
  // libsystemd's cursor of the entry; valid during the call only.
  std::string_view cursor;
  uint64_t realtime_usec = 0;
  // Nothing of it is sent: the filter excluded it, or it could not be read
  // (then cursor and realtime_usec are those libsystemd gave, if any). A
  // carrier keeping a resume point moves it past the entry.
  bool excluded = false;
};

class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual common::Status Hand(HandedEntry entry) = 0;
  // The follow loop has read every entry there is for now and is about to
  // wait for the journal to change: a sink holding entries back, to send
  // several together, sends them now. On the follow loop's thread.
  virtual void CaughtUp() {}
};

}  // namespace journal
