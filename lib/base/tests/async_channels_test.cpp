/*
 * Checks the delivery, closing and waiting rules of UnboundedQueue, Broadcast, Watch and OneShot.
 * Most tests spawn a coroutine on a Loop, call settle() to run it up to its next wait, act on the
 * channel from the test body and settle again. That fixes the interleaving on one thread, so the
 * captured locals need no lock. ManySendersFromThreadsNeverBlock runs on a Runtime with real
 * threads instead and gets its result through a promise.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_loop.hpp"

namespace halvik::base {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing_async::get_within;
using testing_async::Loop;

// --- UnboundedQueue ---------------------------------------------------------

TEST(UnboundedQueue, FifoTryRecvAndWaiting) {
  Loop loop;
  UnboundedQueue<std::string> q;
  EXPECT_TRUE(q.send("a"));
  EXPECT_TRUE(q.send("b"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_recv(), "a");
  std::vector<std::string> got;
  // Asks for three values while only "b" is queued: the first recv() returns at once, the second
  // suspends until the sends below.
  auto task = spawn_task(loop.ex(), [q, &got]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) got.push_back(*co_await q.recv());
  });
  loop.settle();
  EXPECT_EQ(got, std::vector<std::string>{"b"});  // waits for the rest
  EXPECT_FALSE(task.is_finished());
  q.send("c");
  q.send("d");
  loop.settle();
  EXPECT_EQ(got, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(q.try_recv(), std::nullopt);
}

TEST(UnboundedQueue, CloseSemantics) {
  Loop loop;
  UnboundedQueue<int> q;
  q.send(1);
  q.send(2);
  q.close();
  EXPECT_TRUE(q.is_closed());
  EXPECT_FALSE(q.send(3));  // refused after close
  std::vector<std::optional<int>> got;
  auto task = spawn_task(loop.ex(), [q, &got]() -> awaitable<void> {
    for (int i = 0; i < 4; ++i) got.push_back(co_await q.recv());
  });
  loop.settle();
  // What was queued before close is still delivered, then the end, repeatedly.
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));

  // A receiver already waiting is woken by close.
  UnboundedQueue<int> q2;
  // The outer optional tells whether recv() has returned, the inner one what it returned. Empty
  // outside means still waiting; nullopt inside means the queue has ended.
  std::optional<std::optional<int>> waited;
  spawn_task(loop.ex(), [q2, &waited]() -> awaitable<void> { waited = co_await q2.recv(); });
  loop.settle();
  EXPECT_FALSE(waited);
  q2.close();
  loop.settle();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, std::nullopt);
}

TEST(UnboundedQueue, AbortedReceiverLosesNoValue) {
  Loop loop;
  UnboundedQueue<int> q;
  auto first = spawn_task(loop.ex(), [q]() -> awaitable<int> { co_return *co_await q.recv(); });
  auto second = spawn_task(loop.ex(), [q]() -> awaitable<int> { co_return *co_await q.recv(); });
  // Both tasks must be waiting before the abort, with first ahead in line. Only then does the send
  // test that the value skips the dead waiter and reaches second.
  loop.settle();
  first.abort();
  loop.settle();
  q.send(7);
  loop.settle();
  auto r1 = loop.join(first);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "aborted");
  auto r2 = loop.join(second);
  ASSERT_TRUE(r2.ok()) << r2.error();
  EXPECT_EQ(*r2, 7);
}

TEST(UnboundedQueue, ManySendersFromThreadsNeverBlock) {
  Runtime rt;
  rt.start(3);
  // Each value is a pair of the sender's index and its running number.
  UnboundedQueue<std::pair<int, int>> q;
  constexpr int kSenders = 4, kEach = 5000;
  std::promise<std::vector<int>> done;
  auto fut = done.get_future();
  spawn_task(rt.executor(), [q, &done]() -> awaitable<void> {
    // Holds the newest number seen from each sender. It starts at -1, so the first one expected is
    // 0. Senders may interleave freely; only the order within one sender is checked.
    std::vector<int> last(kSenders, -1);
    bool in_order = true;
    // Stops after 4 * 5000 = 20000 values, so the task ends without a close().
    for (int i = 0; i < kSenders * kEach; ++i) {
      auto v = co_await q.recv();
      if (!v) break;
      if (v->second != last[v->first] + 1) in_order = false;
      last[v->first] = v->second;
    }
    // The promise carries only this vector, so an empty one stands for broken order and fails the
    // size check below.
    if (!in_order) last.clear();
    done.set_value(last);
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([q, s] {
      for (int i = 0; i < kEach; ++i) q.send({s, i});
    });
  }
  for (auto& t : senders) t.join();
  auto last = get_within(fut);
  ASSERT_EQ(last.size(), size_t(kSenders)) << "a sender's values came out of order";
  for (int v : last) EXPECT_EQ(v, kEach - 1);
  rt.stop();
}

TEST(UnboundedQueue, LastHandleGoneEndsWaiters) {
  Loop loop;
  // An optional lets the test destroy the last handle at a chosen moment, while the task is still
  // waiting.
  std::optional<UnboundedQueue<int>> q(std::in_place);
  // The receiving task keeps only the queue's state, through recv().
  auto recv = q->recv();
  auto task = spawn_task(loop.ex(), std::move(recv));
  loop.settle();
  q.reset();
  loop.settle();
  // No value can come any more, so the task has to end with an error instead of waiting on.
  auto r = loop.join(task);
  ASSERT_FALSE(r.ok());
}

TEST(UnboundedQueue, ShutdownFreesTasksStillWaiting) {
  // Tasks that still wait when their loop goes away are destroyed with it
  // (LeakSanitizer would report the frames, their queue and its values).
  auto alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = alive;
  {
    Loop loop;
    UnboundedQueue<std::shared_ptr<int>> q;
    Notify n;
    // Queues a copy, so the int has two owners: the queue and, after the move below, the task's
    // capture.
    q.send(alive);
    spawn_task(loop.ex(), [q, n, keep = std::move(alive)]() -> awaitable<void> {
      for (;;) {
        // The first pass takes the queued value and drops it, then stops in notified(), which
        // nobody signals. From there only the capture keeps the int alive, so watch expires only
        // if the waiting task is really destroyed.
        co_await q.recv();
        co_await n.notified();
      }
    });
    loop.settle();
  }
  EXPECT_TRUE(watch.expired());
}

// --- Broadcast --------------------------------------------------------------

TEST(Broadcast, EverySubscriberGetsEveryValue) {
  Loop loop;
  Broadcast<int> b(8);
  EXPECT_EQ(b.send(0), 0u);  // nobody listens: dropped
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  EXPECT_EQ(b.receiver_count(), 2u);
  EXPECT_EQ(b.send(1), 2u);
  EXPECT_EQ(b.send(2), 2u);
  std::vector<int> got1, got2;
  // The receivers are captured by reference, since a copy would be one more subscriber with a
  // cursor of its own. Each loop reads 1 and 2 from the buffer, then waits for 3.
  spawn_task(loop.ex(), [&r1, &got1]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) got1.push_back(*(co_await r1.recv()).value);
  });
  spawn_task(loop.ex(), [&r2, &got2]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) got2.push_back(*(co_await r2.recv()).value);
  });
  loop.settle();
  b.send(3);
  loop.settle();
  EXPECT_EQ(got1, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(got2, (std::vector<int>{1, 2, 3}));
  // A late subscriber sees only what comes after it.
  auto late = b.subscribe();
  EXPECT_EQ(late.try_recv(), std::nullopt);
  b.send(4);
  auto v = late.try_recv();
  // The outer optional says that something was there to read, the inner one that it was a value
  // and not a lag report or the end.
  ASSERT_TRUE(v && v->value);
  EXPECT_EQ(*v->value, 4);
}

TEST(Broadcast, LagIsReportedAsACount) {
  Broadcast<int> b(2);
  auto r = b.subscribe();
  // With room for 2, the five sends 0 to 4 leave only 3 and 4. The first read reports the three
  // lost values as a count without a value, and the next two reads give 3 and 4.
  for (int i = 0; i < 5; ++i) b.send(i);
  struct Step {
    std::optional<int> value;
    uint64_t lagged;
  } expected[] = {{std::nullopt, 3}, {3, 0}, {4, 0}};
  for (const auto& e : expected) {
    auto got = r.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, e.value);
    EXPECT_EQ(got->lagged, e.lagged);
  }
  EXPECT_EQ(r.try_recv(), std::nullopt);
  // A receiver that keeps up loses nothing.
  b.send(5);
  // Two unread values just fill the buffer of 2, so nothing is overwritten and no lag is reported.
  b.send(6);
  EXPECT_EQ(r.try_recv()->value, 5);
  EXPECT_EQ(r.try_recv()->value, 6);
}

TEST(Broadcast, CloseDrainsThenEnds) {
  Loop loop;
  Broadcast<std::string> b(4);
  auto r = b.subscribe();
  b.send("x");
  b.close();
  // After close() a send reaches nobody and returns 0, although r is still subscribed.
  EXPECT_EQ(b.send("y"), 0u);
  std::vector<BroadcastRecv<std::string>> got;
  spawn_task(loop.ex(), [&r, &got]() -> awaitable<void> {
    // The first recv() gives "x", queued before the close; the second gives the end.
    for (int i = 0; i < 2; ++i) got.push_back(co_await r.recv());
  });
  loop.settle();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, "x");
  EXPECT_TRUE(got[1].closed());
}

TEST(Broadcast, ReceiversCountCopiesAndDrops) {
  Broadcast<int> b(4);
  {
    auto r = b.subscribe();
    b.send(1);
    auto copy = r;  // same position, its own cursor
    EXPECT_EQ(b.receiver_count(), 2u);
    // Both reads give 1, so reading through the copy does not move the original's cursor.
    EXPECT_EQ(copy.try_recv()->value, 1);
    EXPECT_EQ(r.try_recv()->value, 1);
    // A move hands the subscription over instead of adding one, so the count stays at 2.
    auto moved = std::move(copy);
    EXPECT_EQ(b.receiver_count(), 2u);
  }
  EXPECT_EQ(b.receiver_count(), 0u);
  EXPECT_EQ(b.send(2), 0u);
}

// A receiver that outlives its channel holds the last reference to the
// shared state; dropping it, replacing it or overwriting it must not unlock
// a mutex that has already gone with the state (ThreadSanitizer reports that;
// AddressSanitizer cannot see into the mutex calls). From another thread too.
TEST(Broadcast, ReceiverOutlivingTheChannelReleasesSafely) {
  std::optional<Broadcast<int>::Receiver> dropped, replaced, moved_over;
  {
    Broadcast<int> b(2);
    dropped.emplace(b.subscribe());
    replaced.emplace(b.subscribe());
    moved_over.emplace(b.subscribe());
    b.send(1);
  }
  // The value buffered before the channel went can still be read.
  EXPECT_EQ(dropped->try_recv()->value, 1);
  dropped.reset();
  *replaced = Broadcast<int>::Receiver();
  // A default-made receiver has no channel and reports closed at once.
  EXPECT_TRUE(replaced->try_recv()->closed());
  Broadcast<int> other(1);
  *moved_over = other.subscribe();
  EXPECT_EQ(other.receiver_count(), 1u);
  // The lambda owns the receiver, so its subscription ends on the new thread. join() makes sure
  // that has happened before the count is read.
  std::thread([r = std::move(*moved_over)]() mutable { r = {}; }).join();
  EXPECT_EQ(other.receiver_count(), 0u);
}

TEST(Broadcast, WaitingReceiverIsWoken) {
  Loop loop;
  Broadcast<int> b(1);
  auto r = b.subscribe();
  std::optional<int> got;
  spawn_task(loop.ex(), [&r, &got]() -> awaitable<void> { got = (co_await r.recv()).value; });
  loop.settle();
  EXPECT_FALSE(got);
  b.send(9);
  loop.settle();
  EXPECT_EQ(got, 9);
}

// --- Watch ------------------------------------------------------------------

TEST(Watch, ChangedCoalescesAndCloses) {
  Loop loop;
  Watch<int> w(1);
  // A new subscriber counts the current value as seen, so has_changed() is false although get()
  // gives 1.
  auto r = w.subscribe();
  EXPECT_FALSE(r.has_changed());
  EXPECT_EQ(r.get(), 1);
  std::vector<int> seen;
  bool ended = false;
  spawn_task(loop.ex(), [&]() -> awaitable<void> {
    while (co_await r.changed()) seen.push_back(r.get());
    ended = true;
  });
  loop.settle();
  EXPECT_TRUE(seen.empty());
  w.set(2);
  w.set(3);  // only the newest counts
  loop.settle();
  EXPECT_EQ(seen, std::vector<int>{3});
  w.modify([](int& v) { v += 10; });
  loop.settle();
  EXPECT_EQ(seen, (std::vector<int>{3, 13}));
  EXPECT_EQ(w.get(), 13);
  // The version counts writes, not wake-ups: two set() calls and one modify() make 3, though the
  // reader woke only twice.
  EXPECT_EQ(w.version(), 3u);
  // Makes changed() return false, which is what ends the reader's loop.
  w.close();
  loop.settle();
  EXPECT_TRUE(ended);
}

TEST(Watch, ChangeBeforeWaitIsNotMissed) {
  Loop loop;
  Watch<std::string> w("a");
  auto r = w.subscribe();
  w.set("b");  // before anybody waits
  EXPECT_TRUE(r.has_changed());
  bool changed = false;
  // The change is already there, so changed() returns true without a further set(). It also marks
  // "b" as seen, which is why has_changed() is false afterwards.
  spawn_task(loop.ex(), [&]() -> awaitable<void> { changed = co_await r.changed(); });
  loop.settle();
  EXPECT_TRUE(changed);
  EXPECT_FALSE(r.has_changed());
}

// --- OneShot ----------------------------------------------------------------

TEST(OneShot, SendOnceRecvOnce) {
  Loop loop;
  // A unique_ptr shows that the value is moved through and need not be copyable.
  OneShot<std::unique_ptr<int>> o;
  std::optional<std::unique_ptr<int>> got;
  spawn_task(loop.ex(), [o, &got]() -> awaitable<void> { got = co_await o.recv(); });
  loop.settle();
  EXPECT_FALSE(got);
  EXPECT_TRUE(o.send(std::make_unique<int>(5)));
  EXPECT_FALSE(o.send(std::make_unique<int>(6)));  // first send wins
  loop.settle();
  // Checks two things: that recv() gave a value, and that the pointer in it is not null.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 5);
  EXPECT_TRUE(o.is_sent());

  OneShot<int> closed;
  // Nested as in the queue test: the outer level says that recv() returned, the inner nullopt that
  // it was closed without a value.
  std::optional<std::optional<int>> none;
  spawn_task(loop.ex(), [closed, &none]() -> awaitable<void> { none = co_await closed.recv(); });
  loop.settle();
  closed.close();
  loop.settle();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(closed.send(1));
}

}  // namespace
}  // namespace halvik::base
