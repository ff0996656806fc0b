// A stop signal that fires once and stays fired.
//
// Notify() fires it; later calls do nothing (the once-only rule: there is
// no reset). HasBeenNotified() tells whether it has fired. A
// Notification::Case lets a Select wait for it beside channel operations,
// keeping Select's random and even choice among ready cases; the case
// completes every time it is looked at after the firing, for any number of
// tasks, and consumes nothing.
//
// Descriptor() gives a descriptor that polls readable once the signal has
// fired, for threads that wait in poll(2) beside other descriptors.
//
// Memory ordering: whatever a task wrote before Notify() is visible to a
// task that has seen the signal fired (HasBeenNotified() true, or its case
// chosen). Thread-safe. A Notification must outlive every case and call
// that refers to it, and every use of its descriptor.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <list>

#include "internal/common/chan.h"

namespace common {

class Notification final : public ChanBase {
 public:
  Notification() = default;
  ~Notification() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  // Fires the signal and wakes every Select waiting on it.
  void Notify() {
    std::lock_guard<std::mutex> hold(lock_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    for (auto& [waiter, index] : waiters_) waiter->Claim(index, [] {});
    waiters_.clear();
    if (descriptor_ >= 0) (void)::eventfd_write(descriptor_, 1);  // a full counter is readable already
  }

  bool HasBeenNotified() const { return fired_.load(std::memory_order_acquire); }

  // An eventfd that is readable from the firing on (and is never read
  // here); made on first use; -1 when the system refuses one.
  int Descriptor() {
    std::lock_guard<std::mutex> hold(lock_);
    if (descriptor_ < 0) {
      descriptor_ = ::eventfd(fired_.load(std::memory_order_relaxed) ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return descriptor_;
  }

  // Waits in a Select for the signal to fire.
  class Case final : public SelectCase {
   public:
    explicit Case(Notification& signal) : signal_(signal) {}
    ChanBase& channel() override { return signal_; }
    bool TryNow() override { return signal_.fired_.load(std::memory_order_relaxed); }
    void Enqueue(SelectWaiter* waiter, int index) override { signal_.waiters_.push_back({waiter, index}); }
    void Dequeue(SelectWaiter* waiter) override {
      signal_.waiters_.remove_if([&](const auto& w) { return w.first == waiter; });
    }

   private:
    Notification& signal_;
  };

 private:
  std::atomic<bool> fired_{false};                    // written under lock_
  std::list<std::pair<SelectWaiter*, int>> waiters_;  // guarded by lock_
  int descriptor_ = -1;                               // guarded by lock_
};

}  // namespace common
