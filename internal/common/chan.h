// Channels: bounded first-in first-out queues that can be closed, with a
// select over several of them.
//
// Chan<T>(capacity) holds up to capacity values; with capacity 0 a value
// passes only straight from a sender to a receiver that is waiting at that
// moment. Close() marks the end: receivers take the values still queued,
// then see the channel closed. Sending on a closed channel never succeeds.
// All operations are thread-safe; a Chan is shared by reference and must
// outlive every operation on it.
//
// Select waits for the first ready of several cases. When more than one is
// ready, the choice among them is random and even.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace common {

// One blocked Select: the first channel operation that claims it decides
// its outcome.
struct SelectWaiter {
  std::mutex lock;
  std::condition_variable woken;
  int fired = -1;  // index of the case that completed, -1 while waiting

  // Claims the waiter for case index; complete runs under the waiter's lock
  // before the waiter can observe the outcome. False if already claimed.
  template <class F>
  bool Claim(int index, F&& complete) {
    std::lock_guard<std::mutex> hold(lock);
    if (fired >= 0) return false;
    complete();
    fired = index;
    woken.notify_one();
    return true;
  }
};

// The untyped face of a channel that Select works with.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  std::mutex& lock() { return lock_; }

 protected:
  std::mutex lock_;
};

// One case of a Select. Implementations are RecvCase and SendCase.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual ChanBase& channel() = 0;
  // With the channel's lock held: completes the operation if it can be
  // done now.
  virtual bool TryNow() = 0;
  // With the channel's lock held: queues waiter to be completed later as
  // case index, or removes it again.
  virtual void Enqueue(SelectWaiter* waiter, int index) = 0;
  virtual void Dequeue(SelectWaiter* waiter) = 0;
};

template <class T>
class Chan final : public ChanBase {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Offers value without waiting: true when it was queued or handed to a
  // waiting receiver.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> hold(lock_);
    return SendLocked(value);
  }

  // Receives a value, waiting for one; nullopt once closed and drained.
  std::optional<T> Recv();

  // Receives a value if one is ready now. Sets *closed when the channel is
  // closed and drained.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard<std::mutex> hold(lock_);
    std::optional<T> value;
    bool done = RecvLocked(&value);
    if (closed != nullptr) *closed = done && !value;
    return value;
  }

  // The number of values queued now.
  size_t Size() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
  }

  // Closes the channel and wakes every waiting receiver. Closing twice does
  // nothing.
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return;
    closed_ = true;
    for (auto& r : receivers_) r.waiter->Claim(r.index, [&] { r.dest->reset(); });
    receivers_.clear();
  }

 private:
  template <class>
  friend class RecvCase;
  template <class>
  friend class SendCase;

  struct Receiver {
    SelectWaiter* waiter;
    int index;
    std::optional<T>* dest;
  };
  struct Sender {
    SelectWaiter* waiter;
    int index;
    T* value;
  };

  // Lock held. Hands value to a waiting receiver or queues it.
  bool SendLocked(T& value) {
    if (closed_) return false;
    while (!receivers_.empty()) {
      Receiver r = receivers_.front();
      receivers_.pop_front();
      if (r.waiter->Claim(r.index, [&] { *r.dest = std::move(value); })) return true;
    }
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // Lock held. Takes a value into *dest; true when done, with *dest empty
  // for a closed, drained channel.
  bool RecvLocked(std::optional<T>* dest) {
    if (!queue_.empty()) {
      *dest = std::move(queue_.front());
      queue_.pop_front();
      RefillFromSender();
      return true;
    }
    while (!senders_.empty()) {
      Sender s = senders_.front();
      senders_.pop_front();
      if (s.waiter->Claim(s.index, [&] { *dest = std::move(*s.value); })) return true;
    }
    if (closed_) {
      dest->reset();
      return true;
    }
    return false;
  }

  // Lock held. Moves a waiting sender's value into the space just freed.
  void RefillFromSender() {
    while (!senders_.empty() && queue_.size() < capacity_) {
      Sender s = senders_.front();
      senders_.pop_front();
      if (s.waiter->Claim(s.index, [&] { queue_.push_back(std::move(*s.value)); })) return;
    }
  }

  const size_t capacity_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::list<Receiver> receivers_;
  std::list<Sender> senders_;
};

// Receives from a channel into *dest; *dest is empty when the channel was
// closed and drained.
template <class T>
class RecvCase final : public SelectCase {
 public:
  RecvCase(Chan<T>& chan, std::optional<T>* dest) : chan_(chan), dest_(dest) {}
  ChanBase& channel() override { return chan_; }
  bool TryNow() override { return chan_.RecvLocked(dest_); }
  void Enqueue(SelectWaiter* waiter, int index) override { chan_.receivers_.push_back({waiter, index, dest_}); }
  void Dequeue(SelectWaiter* waiter) override {
    chan_.receivers_.remove_if([&](const auto& r) { return r.waiter == waiter; });
  }

 private:
  Chan<T>& chan_;
  std::optional<T>* dest_;
};

// Sends *value (moved out when the case completes). Never completes on a
// closed channel.
template <class T>
class SendCase final : public SelectCase {
 public:
  SendCase(Chan<T>& chan, T* value) : chan_(chan), value_(value) {}
  ChanBase& channel() override { return chan_; }
  bool TryNow() override { return chan_.SendLocked(*value_); }
  void Enqueue(SelectWaiter* waiter, int index) override {
    if (!chan_.closed_) chan_.senders_.push_back({waiter, index, value_});
  }
  void Dequeue(SelectWaiter* waiter) override {
    chan_.senders_.remove_if([&](const auto& s) { return s.waiter == waiter; });
  }

 private:
  Chan<T>& chan_;
  T* value_;
};

// Completes one of cases and returns its index. Blocks until one can
// complete; with block false returns -1 at once when none can.
int Select(std::vector<SelectCase*> cases, bool block = true);
inline int Select(std::initializer_list<SelectCase*> cases, bool block = true) {
  return Select(std::vector<SelectCase*>(cases), block);
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  std::optional<T> value;
  RecvCase<T> recv(*this, &value);
  Select({&recv});
  return value;
}

}  // namespace common
