// The process log: one logger for every thread, writing to standard error.
//
// Each line is "YYYY/MM/DD HH:MM:SS " in local time followed by the text and
// a newline (added when the text lacks one). A line is written whole with
// one write under a process-wide lock, so lines of different threads never
// interleave. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace common {

// Writes one log line.
void Log(std::string_view text);

// Fatal log line: writes text as an ordinary log line and exits with status
// 1 at once, running no clean-up.
[[noreturn]] void Fatal(std::string_view text);

// Abnormal end: writes text to standard error, then a symbolised backtrace
// of the calling thread, and exits with status 2 at once, running no
// clean-up.
[[noreturn]] void AbnormalEnd(std::string_view text);

// A journal timestamp (µs since the epoch) as log lines quote it:
// "YYYY-MM-DD HH:MM:SS +ZZZZ" in local time.
std::string LocalTime(uint64_t usec);

// Writes text to standard output as one line, the same way.
void PrintLine(std::string_view text);

// Runs write_to_stderr with standard error sent into memory and returns
// what it wrote there: for libraries that write undated lines of their own.
// The log's lock is held meanwhile, so other threads' log lines wait
// rather than being captured or lost; write_to_stderr must not log.
std::string CaptureStandardError(const std::function<void()>& write_to_stderr);

}  // namespace common
