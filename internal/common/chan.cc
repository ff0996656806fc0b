/*
 * Tries every case under all the channels' locks in shuffled order, and if none completes, queues
 * one stack-held waiter on all of them before unlocking. The first channel operation to claim that
 * waiter moves the value and sets its index. The select then relocks the channels and removes its
 * leftover entries.
 */
#include "internal/common/chan.h"

namespace common {
namespace {

// Locks the distinct channels of a select in address order, so that two
// selects over the same channels never deadlock.
class LockAll {
 public:
  explicit LockAll(const std::vector<SelectCase*>& cases) {
    for (auto* c : cases) locks_.push_back(&c->channel().lock());
    std::sort(locks_.begin(), locks_.end());
    // Two cases may share a channel, and one thread must not lock a std::mutex twice.
    locks_.erase(std::unique(locks_.begin(), locks_.end()), locks_.end());
    for (auto* l : locks_) l->lock();
  }
  ~LockAll() {
    for (auto it = locks_.rbegin(); it != locks_.rend(); ++it) (*it)->unlock();
  }

 private:
  std::vector<std::mutex*> locks_;
};

std::minstd_rand& Random() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return generator;
}

}  // namespace

int Select(std::vector<SelectCase*> cases, bool block) {
  std::vector<int> order(cases.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::shuffle(order.begin(), order.end(), Random());

  SelectWaiter waiter;
  {
    LockAll hold(cases);
    for (int i : order) {
      if (cases[size_t(i)]->TryNow()) return i;
    }
    if (!block) return -1;
    for (int i : order) cases[size_t(i)]->Enqueue(&waiter, i);
  }
  {
    std::unique_lock<std::mutex> hold(waiter.lock);
    waiter.woken.wait(hold, [&] { return waiter.fired >= 0; });
  }
  LockAll hold(cases);
  // Channels hold raw pointers to waiter, so none may remain when it goes out of scope.
  for (auto* c : cases) c->Dequeue(&waiter);
  return waiter.fired;
}

}  // namespace common
