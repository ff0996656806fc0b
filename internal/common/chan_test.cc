/*
 * Exercises channels first alone, then through Select, then Notification as a select case beside
 * channels. Blocking paths use real threads with short sleeps that make it likely, not certain,
 * that the other side is already waiting; the expected results hold in either order. The evenness
 * tests count choices over many rounds and accept a wide band around half.
 */
#include "internal/common/chan.h"
#include "internal/common/notification.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common {
namespace {

using std::chrono::milliseconds;

TEST(ChanTest, BufferedKeepsOrderAndCapacity) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3)) << "full";
  EXPECT_EQ(c.TryRecv(), 1);
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), 3);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

// The value queued before Close still comes out; only the empty queue after it reports closed.
// TryRecv needs its flag for this, since nullopt alone could also mean that nothing has arrived
// yet.
TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> c(1);
  c.TrySend(7);
  c.Close();
  c.Close();
  EXPECT_FALSE(c.TrySend(8));
  EXPECT_EQ(c.Recv(), 7);
  bool closed = false;
  EXPECT_EQ(c.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
  EXPECT_EQ(c.Recv(), std::nullopt);
}

// With capacity 0 and no sender, only Close can end this Recv, by claiming the queued receiver and
// leaving its destination empty.
TEST(ChanTest, CloseWakesBlockedReceiver) {
  Chan<int> c(0);
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    c.Close();
  });
  EXPECT_EQ(c.Recv(), std::nullopt);
  closer.join();
}

TEST(ChanTest, UnbufferedHandsOverOnlyToWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "nobody waits";
  std::atomic<bool> receiving{false};
  std::optional<int> got;
  std::thread receiver([&] {
    // Set before Recv has queued its receiver, so the flag alone does not prove that a send would
    // succeed.
    receiving = true;
    got = c.Recv();
  });
  while (!receiving) std::this_thread::yield();
  // The receiver is about to wait or already waits; offer until it takes.
  while (!c.TrySend(5)) std::this_thread::sleep_for(milliseconds(1));
  receiver.join();
  EXPECT_EQ(got, 5);
}

TEST(SelectTest, NonBlockingReturnsMinusOneWhenNothingReady) {
  Chan<int> a(1), b(0);
  std::optional<int> va, vb;
  RecvCase ra(a, &va);
  RecvCase rb(b, &vb);
  EXPECT_EQ(Select({&ra, &rb}, false), -1);
  int value = 3;
  SendCase sb(b, &value);
  EXPECT_EQ(Select({&sb}, false), -1) << "no receiver waits on the unbuffered channel";
}

TEST(SelectTest, ChoiceAmongReadyCasesIsEven) {
  Chan<int> stop(1), bus(1);
  // The token makes the first receive ready and the close makes each later one ready, so stop can
  // complete in every round.
  stop.TrySend(0);
  stop.Close();
  int counts[2] = {0, 0};
  for (int i = 0; i < 4000; ++i) {
    int value = i;
    SendCase send(bus, &value);
    std::optional<int> token;
    RecvCase fired(stop, &token);
    int chosen = Select({&fired, &send}, false);
    ASSERT_GE(chosen, 0);
    ++counts[chosen];
    // Empties the single slot if the send was chosen; otherwise the next round's send would not be
    // ready and the choice would be forced.
    bus.TryRecv();
  }
  // For an even choice the mean is 2000 and the standard deviation about 32, so 1700 lies more
  // than nine deviations below.
  EXPECT_GT(counts[0], 1700);
  EXPECT_GT(counts[1], 1700);
}

TEST(SelectTest, BlocksUntilEitherChannelDelivers) {
  Chan<int> results(1);
  Chan<int> stop(1);
  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(30));
    results.TrySend(42);
  });
  std::optional<int> result, token;
  RecvCase r(results, &result);
  RecvCase s(stop, &token);
  // The index is the position in this list, where r is second, not the order in which the cases
  // were made.
  EXPECT_EQ(Select({&s, &r}), 1);
  EXPECT_EQ(result, 42);
  later.join();
}

TEST(SelectTest, BlockedSenderCompletesWhenSpaceFrees) {
  Chan<int> c(1);
  c.TrySend(1);
  std::thread sender([&] {
    int value = 2;
    SendCase s(c, &value);
    EXPECT_EQ(Select({&s}), 0);
  });
  std::this_thread::sleep_for(milliseconds(20));
  // Taking 1 frees the only slot, and the same locked step moves the blocked sender's 2 into it
  // and wakes that sender.
  EXPECT_EQ(c.Recv(), 1);
  sender.join();
  EXPECT_EQ(c.Recv(), 2);
}

TEST(SelectTest, ManyProducersAndConsumersLoseNothing) {
  Chan<int> c(4);
  Chan<int> done(0);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) {
        int value = i;
        SendCase s(c, &value);
        Select({&s});
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int k = 0; k < 2; ++k) {
    consumers.emplace_back([&] {
      while (auto v = c.Recv()) sum += *v;
    });
  }
  for (auto& t : threads) t.join();
  // Close must follow the producers' join, because a send on a closed channel never completes and
  // its thread would block for good. Values still queued are drained before the consumers see
  // nullopt and stop.
  c.Close();
  for (auto& t : consumers) t.join();
  // Each producer adds 1 to 2000, which is 2,001,000, so three give 6,003,000.
  EXPECT_EQ(sum, 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(NotificationTest, FiresOnceForEveryWaiterAndStaysFired) {
  Notification stop;
  EXPECT_FALSE(stop.HasBeenNotified());
  int written_before = 0;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      Chan<int> never(0);
      std::optional<int> unused;
      RecvCase other(never, &unused);
      Notification::Case stopped(stop);
      // written_before is a plain int, so reading 42 here relies on Notify ordering the earlier
      // write before the wake-up.
      if (Select({&other, &stopped}) == 1 && written_before == 42) ++woken;
    });
  }
  std::this_thread::sleep_for(milliseconds(50));
  written_before = 42;
  stop.Notify();
  stop.Notify();  // a second firing changes nothing
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(stop.HasBeenNotified());
  Notification::Case again(stop);
  EXPECT_EQ(Select({&again}, /*block=*/false), 0) << "stays fired for later looks";
}

TEST(NotificationTest, ReadyBesideAChannelIsChosenEvenly) {
  Notification stop;
  stop.Notify();
  Chan<int> c(1000);
  int chose_stop = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(c.TrySend(i));
    std::optional<int> value;
    RecvCase recv(c, &value);
    Notification::Case stopped(stop);
    if (Select({&recv, &stopped}) == 1) {
      // The value was not received in this round, so it is taken out to keep one value per round.
      ++chose_stop;
      (void)c.TryRecv();
    }
  }
  EXPECT_GT(chose_stop, 400);
  EXPECT_LT(chose_stop, 600);
}

}  // namespace
}  // namespace common
