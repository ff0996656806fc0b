/*
 * Passes bytes from writer to reader without buffering them: Write publishes a view of the
 * caller's data and sleeps until Read has consumed it or an end closes. Both sides wait on one
 * condition variable, so changes are announced with notify_all.
 */
#include "internal/common/pipe.h"

#include <cstring>
#include <thread>

namespace common {

Result<size_t> Pipe::Read(std::span<char> buffer, uint64_t* mark, std::chrono::steady_clock::time_point not_before) {
  std::unique_lock<std::mutex> hold(lock_);
  auto readable = [&] { return read_closed_ || write_closed_ || (writing_ && !pending_.empty()); };
  changed_.wait(hold, readable);
  if (!read_closed_ && !write_closed_ && std::chrono::steady_clock::now() < not_before) {
    // The writer waits for this read, so its bytes are still there then.
    hold.unlock();
    // Sleeps unlocked so that a close or a write can proceed meanwhile; the condition is then
    // waited for again, since the state may have changed.
    std::this_thread::sleep_until(not_before);
    hold.lock();
    changed_.wait(hold, readable);
  }
  if (read_closed_) return Fail("read on closed pipe");
  if (!writing_ || pending_.empty()) return Fail("EOF");
  size_t n = std::min(buffer.size(), pending_.size());
  std::memcpy(buffer.data(), pending_.data(), n);
  pending_.remove_prefix(n);
  if (mark != nullptr) *mark = pending_.empty() ? mark_ : 0;
  if (pending_.empty()) changed_.notify_all();
  return n;
}

Status Pipe::Write(std::string_view data, uint64_t mark) {
  // Held for the whole write, because lock_ is released while waiting and another writer could
  // otherwise replace pending_.
  std::lock_guard<std::mutex> turn(write_turn_);
  std::unique_lock<std::mutex> hold(lock_);
  if (write_closed_ || read_closed_) return Fail("write on closed pipe");
  if (data.empty()) return {};
  pending_ = data;
  mark_ = mark;
  writing_ = true;
  changed_.notify_all();
  changed_.wait(hold, [&] { return pending_.empty() || read_closed_ || write_closed_; });
  bool complete = pending_.empty();
  // Drops the view before returning, as the caller's bytes may not outlive the call.
  pending_ = {};
  writing_ = false;
  if (!complete) return Fail("write on closed pipe");
  return {};
}

void Pipe::CloseRead() {
  std::lock_guard<std::mutex> hold(lock_);
  read_closed_ = true;
  changed_.notify_all();
}

void Pipe::CloseWrite() {
  std::lock_guard<std::mutex> hold(lock_);
  write_closed_ = true;
  changed_.notify_all();
}

}  // namespace common
