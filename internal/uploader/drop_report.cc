/*
 * Every call adds to a running count that is cleared only when a line is returned, so drops met in
 * silence are carried into the next line.
 */
#include "internal/uploader/drop_report.h"

namespace uploader {

std::optional<std::string> DropReport::Dropped(std::string_view cursor, Clock::time_point now) {
  ++untold_;
  // The limit itself counts as due: a drop exactly kEvery after the last line is told.
  if (last_told_ && now - *last_told_ < kEvery) return std::nullopt;
  std::string line = "dropped " + std::to_string(untold_) + (untold_ == 1 ? " chunk" : " chunks") +
                     (last_told_ ? " since the last such line" : "") + ": the bus (window.max_batch " +
                     std::to_string(bus_capacity_) +
                     ") was full, the broker being slower than the journal (the delivery mode loses none)";
  if (!cursor.empty()) line.append("; the last was of the entry at cursor ").append(cursor);
  untold_ = 0;
  last_told_ = now;
  return line;
}

}  // namespace uploader
