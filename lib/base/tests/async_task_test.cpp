/*
 * Checks how tasks end and how they wait: results and errors through join(), abort during a wait,
 * sleeps on the fake and the real clock, run_blocking and the life of a Runtime. On the fake clock
 * the tests alternate advance(), which makes sleepers due, with settle(), which runs them. Where a
 * real timer or a pool thread has to finish first, they call loop.io.run(), because settle() only
 * polls and would return too early.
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

// --- TaskHandle -------------------------------------------------------------

TEST(TaskHandle, ValueErrorAndJoinOnce) {
  Loop loop;
  auto ok = spawn_task(loop.ex(), []() -> awaitable<std::string> { co_return "done"; });
  auto thrown = spawn_task(loop.ex(), []() -> awaitable<int> {
    throw std::runtime_error("broke");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call instead of ending the task.
    co_return 1;
  });
  auto nothing = spawn_task(loop.ex(), []() -> awaitable<void> { co_return; });
  loop.settle();
  EXPECT_TRUE(ok.is_finished());
  auto r = loop.join(ok);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done");
  // A result can be taken once; a second join gives an error instead of the value.
  EXPECT_EQ(loop.join(ok).error(), "task already joined");
  EXPECT_EQ(loop.join(thrown).error(), "broke");
  EXPECT_TRUE(loop.join(nothing).ok());
  ok.abort();  // after the end: nothing happens
  EXPECT_EQ(loop.join(TaskHandle<int>()).error(), "no task");
}

TEST(TaskHandle, AbortTaskWaitingOnFakeTimer) {
  Loop loop;
  FakeClock clock;
  bool after_sleep = false;
  auto task = spawn_task(loop.ex(), [&]() -> awaitable<void> {
    co_await sleep_for(clock, 1h);
    after_sleep = true;
  });
  // Runs the task into its sleep first, so that the abort hits a registered waiter.
  loop.settle();
  EXPECT_EQ(clock.waiter_count(), 1u);
  // The abort unwinds the suspended sleep, and WaiterGuard in timer.cpp takes the waiter off the
  // clock. So the count goes from 1 to 0, and advancing past the deadline later wakes nobody.
  task.abort();
  loop.settle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(loop.join(task).error(), "aborted");
  EXPECT_FALSE(after_sleep);
  EXPECT_EQ(clock.waiter_count(), 0u);  // the clock forgot the sleeper
  clock.advance(2h);
  loop.settle();
  EXPECT_FALSE(after_sleep);
}

TEST(TaskHandle, AbortTaskWaitingOnRealTimerFromAnotherThread) {
  Runtime rt;
  rt.start(2);
  // Shared with the task, so the promise lives until set_value() has returned there, whatever the
  // test thread does meanwhile.
  auto started = std::make_shared<std::promise<void>>();
  auto fut = started->get_future();
  auto task = spawn_task(rt.executor(), [started]() -> awaitable<void> {
    started->set_value();
    co_await sleep_for(system_clock(), 1h);
  });
  get_within(fut);
  auto t0 = std::chrono::steady_clock::now();
  task.abort();
  // There is no Loop to join on here, so a second task joins and hands the result to this thread.
  std::promise<Result<void>> joined;
  auto jf = joined.get_future();
  spawn_task(rt.executor(),
             [task, &joined]() -> awaitable<void> { joined.set_value(co_await task.join()); });
  auto r = get_within(jf);
  // Far below the hour of sleep, so the task cannot have ended by its timer, and with wide room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "aborted");
  rt.stop();
}

TEST(TaskHandle, AbortedTaskUnwindsItsLocals) {
  Loop loop;
  UnboundedQueue<int> q;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // The move leaves the test without an owner. Only the capture and the local copy in the frame
  // keep the int alive.
  auto task = spawn_task(loop.ex(), [q, alive = std::move(alive)]() -> awaitable<void> {
    auto local = alive;
    co_await q.recv();
  });
  loop.settle();
  EXPECT_FALSE(watch.expired());
  task.abort();
  loop.settle();
  // The handle task still exists here, so holding a handle does not keep the ended task's locals
  // or captures alive.
  EXPECT_TRUE(watch.expired());
}

// --- Timers on the fake clock ----------------------------------------------------

TEST(Timer, FakeClockWakesExactlyAtTheDeadline) {
  Loop loop;
  FakeClock clock;
  std::vector<int> order;
  // Started out of order on purpose: the wake-up order must follow the deadlines, not the order of
  // spawning.
  for (int secs : {3, 1, 2}) {
    spawn_task(loop.ex(), [&clock, &order, secs]() -> awaitable<void> {
      co_await sleep_for(clock, std::chrono::seconds(secs));
      order.push_back(secs);
    });
  }
  loop.settle();
  clock.advance(999ms);
  loop.settle();
  EXPECT_TRUE(order.empty());
  clock.advance(1ms);
  loop.settle();
  EXPECT_EQ(order, std::vector<int>{1});
  // Moves the clock from 1 s to 6 s, past the deadlines at 2 s and 3 s in one step; the earlier
  // one must still wake first.
  clock.advance(5s);
  loop.settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, ZeroNegativeAndWallDeadlines) {
  Loop loop;
  FakeClock clock;
  int done = 0;
  spawn_task(loop.ex(), [&]() -> awaitable<void> {
    // This sleep and the next two have deadlines at or before now, so done reaches 1 before the
    // clock is moved at all.
    co_await sleep_for(clock, 0s);
    co_await sleep_for(clock, -5s);
    co_await sleep_until(clock, clock.now() - 1s);
    ++done;
    co_await sleep_until_wall(clock, clock.wall_now() + 10min);
    ++done;
  });
  loop.settle();
  EXPECT_EQ(done, 1);
  clock.advance(10min);
  loop.settle();
  EXPECT_EQ(done, 2);
}

TEST(Timer, RealClockSleeps) {
  Loop loop;
  bool done = false;
  // Taken before the spawn, so the measured time covers the whole sleep.
  auto t0 = std::chrono::steady_clock::now();
  spawn_task(loop.ex(), [&]() -> awaitable<void> {
    co_await sleep_for(system_clock(), 20ms);
    done = true;
  });
  loop.io.run();
  EXPECT_TRUE(done);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

// --- Runtime and run_blocking ---------------------------------------------------

TEST(RunBlocking, RunsOffTheLoopAndResumesOnIt) {
  Loop loop;
  // The test thread itself calls loop.io.run(), so its id is the loop's id.
  auto loop_thread = std::this_thread::get_id();
  std::thread::id work_thread, resumed_thread;
  int value = 0;
  spawn_task(loop.ex(), [&]() -> awaitable<void> {
    value = co_await run_blocking([&work_thread] {
      work_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_thread = std::this_thread::get_id();
  });
  loop.io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(work_thread, loop_thread);
  EXPECT_EQ(resumed_thread, loop_thread);
}

TEST(RunBlocking, ExceptionsAndMoveOnlyWork) {
  Loop loop;
  std::optional<Result<int>> as_result;
  std::string plain_error;
  int moved = 0;
  spawn_task(loop.ex(), [&]() -> awaitable<void> {
    // The function returns a Result, so its exception comes back as an error in that Result and
    // nothing is thrown here.
    as_result = co_await run_blocking([]() -> Result<int> { throw std::runtime_error("disk"); });
    try {
      // A plain int has no room for an error, so the exception is thrown again at the co_await,
      // with its type kept.
      co_await run_blocking([]() -> int { throw std::logic_error("plain"); });
    } catch (const std::logic_error& e) {
      plain_error = e.what();
    }
    // A lambda that owns what it captures is named first (see blocking.hpp).
    auto owning = [p = std::make_unique<int>(9)] { return *p; };
    moved = co_await run_blocking(std::move(owning));
    // Capturing the awaiting coroutine's locals by reference is fine: it
    // resumes only after the function has returned.
    std::string local = "on the pool";
    co_await run_blocking([&local] { local += " and back"; });
    plain_error += " / " + local;
    // Owned values as arguments of a capture-less function.
    auto shared = std::make_shared<int>(4);
    // Adds 4 * 10 = 40 to the 9 from above.
    moved +=
        co_await run_blocking([](std::shared_ptr<int>& v, int k) { return *v * k; }, shared, 10);
    // A count of 1 means that only the local pointer is left, which brings the sum to 50.
    moved += static_cast<int>(shared.use_count());  // the work's copy is gone
  });
  loop.io.run();
  ASSERT_TRUE(as_result);
  ASSERT_FALSE(as_result->ok());
  EXPECT_EQ(as_result->error(), "disk");
  EXPECT_EQ(plain_error, "plain / on the pool and back");
  EXPECT_EQ(moved, 9 + 40 + 1);
}

TEST(Runtime, StartStopAndBlockingPool) {
  Runtime rt(2);
  EXPECT_FALSE(rt.running());
  rt.start(3);
  // A second start while running must be accepted and change nothing the test can see.
  rt.start(3);  // once
  EXPECT_TRUE(rt.running());
  std::promise<std::pair<std::thread::id, std::thread::id>> p;
  auto f = p.get_future();
  spawn_task(rt.executor(), [&p]() -> awaitable<void> {
    // The id is taken inside the work, so it names the pool thread; the one in the next line is
    // read after the coroutine has resumed on the runtime.
    auto pool_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    p.set_value({pool_thread, std::this_thread::get_id()});
  });
  auto [pool_thread, loop_thread] = get_within(f);
  EXPECT_NE(pool_thread, loop_thread);
  std::promise<bool> on_pool;
  auto of = on_pool.get_future();
  boost::asio::post(rt.blocking_executor(), [&] { on_pool.set_value(true); });
  EXPECT_TRUE(get_within(of));
  rt.stop();
  // Stopping twice must be harmless.
  rt.stop();
  EXPECT_FALSE(rt.running());
  // It can start again.
  rt.start(1);
  std::promise<int> again;
  auto af = again.get_future();
  boost::asio::post(rt.executor(), [&] { again.set_value(1); });
  // Arrives only if the restarted runtime really runs handlers, which running() alone would not
  // show.
  EXPECT_EQ(get_within(af), 1);
}

}  // namespace
}  // namespace halvik::base
