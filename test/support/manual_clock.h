// A Clock that moves only when a test says so. Thread-safe.
//
// Every wait on it is registered until it ends, so that Advance can wake
// the waits whose deadline it reaches, and a test can tell when the
// threads it drives have settled into their next wait (WaitForSleepers):
// a wait woken by Advance or Wake counts again only once it waits anew.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

#include "internal/common/clock.h"

namespace testsupport {

class ManualClock final : public common::Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return now_;
  }

  // The wall clock moves with Now, from kWallStart at the start.
  static constexpr std::chrono::system_clock::time_point kWallStart{std::chrono::seconds(1'800'000'000)};
  std::chrono::system_clock::time_point WallNow() const override {
    return kWallStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(Now() - kStart);
  }

  bool WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold, TimePoint deadline) const override {
    std::list<Sleeper>::iterator me;
    {
      // Looking at the time and registering are one step, so an Advance
      // in between cannot pass this wait by.
      std::lock_guard<std::mutex> registry(lock_);
      if (now_ >= deadline) return true;
      me = sleepers_.insert(sleepers_.end(), Sleeper{&wake, hold.mutex(), deadline, false});
      changed_.notify_all();
    }
    wake.wait(hold);
    std::lock_guard<std::mutex> registry(lock_);
    sleepers_.erase(me);
    return now_ >= deadline;
  }

  // Moves the time on and wakes every wait whose deadline it reaches.
  void Advance(std::chrono::nanoseconds by) {
    std::vector<Sleeper> due;
    {
      std::lock_guard<std::mutex> registry(lock_);
      now_ += by;
      for (Sleeper& s : sleepers_) {
        if (s.deadline > now_) continue;
        s.woken = true;
        due.push_back(s);
      }
    }
    for (const Sleeper& s : due) {
      // Taking the waiter's mutex first: it is let go only inside the
      // wait, so the notification cannot come before the waiter waits.
      { std::lock_guard<std::mutex> waiter(*s.mutex); }
      s.wake->notify_all();
    }
  }

  void Wake(std::condition_variable& wake) const override {
    {
      std::lock_guard<std::mutex> registry(lock_);
      for (Sleeper& s : sleepers_) {
        if (s.wake == &wake) s.woken = true;
      }
    }
    wake.notify_all();
  }

  // Waits (at most 10 s of real time) until at least n waits on this clock
  // are asleep: not woken, with a deadline still to come (an untimed wait
  // counts); false if not.
  bool WaitForSleepers(size_t n) const {
    std::unique_lock<std::mutex> registry(lock_);
    return changed_.wait_for(registry, std::chrono::seconds(10), [&] {
      return size_t(std::count_if(sleepers_.begin(), sleepers_.end(),
                                  [&](const Sleeper& s) { return !s.woken && s.deadline > now_; })) >= n;
    });
  }

  // Waits (at most 10 s of real time) until a wait on this clock has
  // exactly this deadline: the thread meant to wake then has settled.
  bool WaitForSleeperUntil(TimePoint deadline) const {
    std::unique_lock<std::mutex> registry(lock_);
    return changed_.wait_for(registry, std::chrono::seconds(10), [&] {
      return std::any_of(sleepers_.begin(), sleepers_.end(),
                         [&](const Sleeper& s) { return !s.woken && s.deadline == deadline; });
    });
  }

  // The earliest deadline of a wait still to come; kNever when none.
  TimePoint NextDeadline() const {
    std::lock_guard<std::mutex> registry(lock_);
    TimePoint next = kNever;
    for (const Sleeper& s : sleepers_) {
      if (!s.woken && s.deadline > now_) next = std::min(next, s.deadline);
    }
    return next;
  }

 private:
  struct Sleeper {
    std::condition_variable* wake;
    std::mutex* mutex;
    TimePoint deadline;
    bool woken;  // notified, and not asleep again yet
  };
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;  // a sleeper came
  static constexpr TimePoint kStart{std::chrono::seconds(1)};
  TimePoint now_ = kStart;               // guarded by lock_
  mutable std::list<Sleeper> sleepers_;  // guarded by lock_
};

}  // namespace testsupport
