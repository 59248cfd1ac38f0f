/*
 * Checks who gets an AsyncMutex next, what an aborted waiter or a guard that outlives its mutex
 * leaves behind, and when Notify keeps a notification. The step-by-step tests drive one Loop,
 * where settle() brings the tasks to their next wait before the test acts. The last two tests use
 * a multi-threaded Runtime, so that notifying and starting to wait can really race.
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

// --- AsyncMutex -------------------------------------------------------------

TEST(AsyncMutex, ExclusiveAcrossWaitsAndFair) {
  Loop loop;
  FakeClock clock;
  AsyncMutex m;
  std::vector<std::string> log;
  // The name is a parameter by value, so the coroutine frame owns it across the waits. The rest is
  // captured by reference, so this lambda and those locals must outlive the tasks.
  auto worker = [&](std::string name) -> awaitable<void> {
    auto guard = co_await m.lock();
    log.push_back(name + "+");
    co_await sleep_for(clock, 1s);  // holds the lock across a wait
    log.push_back(name + "-");
  };
  for (auto name : {"a", "b", "c"}) spawn_task(loop.ex(), [&worker, name] { return worker(name); });
  loop.settle();
  EXPECT_TRUE(m.is_locked());
  // The sleeps run one after another, not side by side. Each advance ends the holder's sleep, and
  // within the same settle() the next worker takes the lock and starts its own second, so three
  // workers need three steps.
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    loop.settle();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockAndAbortedWaiter) {
  Loop loop;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  // Spawned before next, so it stands ahead of it in line when it is aborted.
  auto blocked = spawn_task(loop.ex(), [m]() -> awaitable<void> { co_await m.lock(); });
  bool got = false;
  auto next = spawn_task(loop.ex(), [m, &got]() -> awaitable<void> {
    auto g = co_await m.lock();
    got = true;
  });
  loop.settle();
  blocked.abort();
  loop.settle();
  EXPECT_EQ(loop.join(blocked).error(), "aborted");
  held->unlock();  // goes to the next live waiter, not the aborted one
  loop.settle();
  EXPECT_TRUE(got);
  // The guard in next ended with its coroutine, so the lock is free again.
  EXPECT_FALSE(m.is_locked());
  AsyncMutex::Guard g = std::move(*m.try_lock());
  AsyncMutex::Guard moved = std::move(g);
  // A move passes ownership on and leaves the source without it, so the lock is released once.
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_TRUE(m.is_locked());
}

// A guard that outlives its mutex holds the last reference to the shared
// state; unlocking it must not unlock a std::mutex that has already gone with
// the state (ThreadSanitizer reports that; AddressSanitizer cannot see it).
TEST(AsyncMutex, GuardOutlivingTheMutexUnlocksSafely) {
  std::optional<AsyncMutex::Guard> unlocked, dropped, overwritten, on_thread;
  {
    AsyncMutex m;
    unlocked = m.try_lock();
    ASSERT_TRUE(unlocked);
  }
  unlocked->unlock();
  EXPECT_FALSE(unlocked->owns_lock());
  // Each pass makes its own mutex and destroys it at the end of the pass, leaving three guards
  // with separate states to be released in three different ways.
  for (auto* g : {&dropped, &overwritten, &on_thread}) {
    AsyncMutex m;
    *g = m.try_lock();
    ASSERT_TRUE(*g);
  }
  dropped.reset();
  *overwritten = AsyncMutex::Guard();
  EXPECT_FALSE(overwritten->owns_lock());
  std::thread([g = std::move(*on_thread)]() mutable { g.unlock(); }).join();
}

// --- Notify -----------------------------------------------------------------

TEST(Notify, StoresOnePermit) {
  Loop loop;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  int woke = 0;
  spawn_task(loop.ex(), [n, &woke]() -> awaitable<void> {
    co_await n.notified();
    ++woke;
    co_await n.notified();
    ++woke;
  });
  loop.settle();
  // The stored permit lets the first notified() through; the second finds none and waits.
  EXPECT_EQ(woke, 1);
  n.notify_one();
  loop.settle();
  EXPECT_EQ(woke, 2);
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  Loop loop;
  Notify n;
  int woke = 0;
  for (int i = 0; i < 3; ++i) {
    spawn_task(loop.ex(), [n, &woke]() -> awaitable<void> {
      co_await n.notified();
      ++woke;
    });
  }
  loop.settle();
  // All three must be waiting by now, since notify_waiters() keeps nothing for a task that comes
  // later.
  EXPECT_EQ(n.waiter_count(), 3u);
  n.notify_waiters();
  loop.settle();
  EXPECT_EQ(woke, 3);
  n.notify_waiters();  // nobody waits: no permit kept
  bool early = false;
  spawn_task(loop.ex(), [n, &early]() -> awaitable<void> {
    co_await n.notified();
    early = true;
  });
  loop.settle();
  EXPECT_FALSE(early);
  // Shows that the task was really waiting, and not merely never started.
  n.notify_one();
  loop.settle();
  EXPECT_TRUE(early);
}

TEST(Notify, NoLostWakeupsAcrossThreads) {
  // Two tasks on a multi-threaded runtime hand a turn back and forth; a single
  // lost notification would stop the game.
  Runtime rt;
  rt.start(4);
  Notify ping, pong;
  std::atomic<int> turns{0};
  constexpr int kRounds = 20000;
  std::promise<void> done;
  auto fut = done.get_future();
  // Ping and pong are copied as handles to shared state; turns and done stay references to the
  // test's locals.
  spawn_task(rt.executor(), [&, ping, pong]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      // The other task may not be waiting yet, and then the permit is stored. One permit is
      // enough, because the next ping is sent only after the pong for this one.
      ping.notify_one();
      co_await pong.notified();
      ++turns;
    }
    done.set_value();
  });
  spawn_task(rt.executor(), [&, ping, pong]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await ping.notified();
      pong.notify_one();
    }
  });
  get_within(fut);
  EXPECT_EQ(turns.load(), kRounds);
  rt.stop();
}

TEST(Notify, FromAPlainThread) {
  Runtime rt;
  rt.start(2);
  Notify n;
  std::atomic<int> count{0};
  constexpr int kTimes = 2000;
  std::promise<void> done;
  auto fut = done.get_future();
  UnboundedQueue<int> acks;
  spawn_task(rt.executor(), [&, n, acks]() -> awaitable<void> {
    for (int i = 0; i < kTimes; ++i) {
      co_await n.notified();
      ++count;
      acks.send(i);
    }
    done.set_value();
  });
  // Permits do not add up, so 2000 calls in a row could merge into fewer wake-ups. Waiting for an
  // ack after each call makes the count exact.
  for (int i = 0; i < kTimes; ++i) {
    n.notify_one();
    while (!acks.try_recv()) std::this_thread::yield();
  }
  get_within(fut);
  EXPECT_EQ(count.load(), kTimes);
  rt.stop();
}

}  // namespace
}  // namespace halvik::base
