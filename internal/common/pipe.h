// An in-process synchronous byte pipe between one writer and one reader.
//
// A write hands its bytes to the reader and returns only when the reader
// has taken all of them, or when the pipe is closed first. A read waits
// while no write is pending and returns bytes of one write only, as many as
// fit. A write may carry a mark, which the read that takes its last byte
// hands on. Writes are served one after another. Closing either end wakes a
// waiting reader or writer: after CloseWrite, reads fail with "EOF"; after
// CloseRead, writes fail with "write on closed pipe"; once both are closed
// every read and write fails at once. Thread-safe; shared by reference.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string_view>

#include <cstdint>

#include "internal/common/error.h"

namespace common {

class Pipe final {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads into buffer; returns the count (at least 1 for a non-empty
  // buffer). With mark given, sets it to the write's mark when this read
  // took the write's last byte, else to 0. A write that comes before
  // not_before is taken then, not sooner.
  Result<size_t> Read(std::span<char> buffer, uint64_t* mark = nullptr,
                      std::chrono::steady_clock::time_point not_before = {});
  Status Write(std::string_view data, uint64_t mark = 0);
  void CloseRead();
  void CloseWrite();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::mutex write_turn_;     // serialises writers
  std::string_view pending_;  // bytes of the current write not yet read
  uint64_t mark_ = 0;         // the current write's mark
  bool writing_ = false;      // a write is in progress
  bool read_closed_ = false;
  bool write_closed_ = false;
};

}  // namespace common
