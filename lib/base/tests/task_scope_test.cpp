#include "base/task_scope.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_loop.hpp"
#include "base/block_on.hpp"
#include "base/testing/eventually.hpp"

namespace halvik::base {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using testing::eventually;
using testing_async::get_within;
using testing_async::Loop;

// Closes `scope` on the loop and reports whether the close completed.
bool close_on(Loop& loop, TaskScope& scope) {
  bool closed = false;
  spawn_task(loop.ex(), [&scope, &closed]() -> awaitable<void> {
    co_await scope.close();
    closed = true;
  });
  loop.settle();
  return closed;
}

// Sets its flag when destroyed: shows when a child's captures are gone.
struct Flag {
  std::atomic<bool>* gone;
  ~Flag() { *gone = true; }
};

TEST(TaskScope, CloseCancelsEveryChildAndAwaitsItsEnd) {
  Loop loop;
  FakeClock clock;
  TaskScope scope(loop.ex());
  std::vector<std::string> log;
  std::atomic<bool> captures_gone = false;
  auto flag = std::make_shared<Flag>(&captures_gone);
  ASSERT_TRUE(scope.spawn("sleeper", [&clock, &log, flag]() -> awaitable<void> {
    struct Unwind {
      std::vector<std::string>& log;
      ~Unwind() { log.push_back("sleeper unwound"); }
    } unwind{log};
    co_await sleep_for(clock, 1h);
    log.push_back("sleeper woke");
  }));
  flag.reset();
  Notify never;
  ASSERT_TRUE(scope.spawn("waiter", [never]() -> awaitable<void> { co_await never.notified(); }));
  ASSERT_TRUE(scope.spawn("quick", [&log]() -> awaitable<void> {
    log.push_back("quick ran");
    co_return;
  }));
  loop.settle();
  // A child that ended by itself has left; the others are listed in start order.
  EXPECT_EQ(scope.children(), (std::vector<std::string>{"sleeper", "waiter"}));
  EXPECT_FALSE(captures_gone);

  EXPECT_TRUE(close_on(loop, scope));
  EXPECT_TRUE(scope.children().empty());
  EXPECT_EQ(log, (std::vector<std::string>{"quick ran", "sleeper unwound"}));
  EXPECT_TRUE(captures_gone);  // before close() completed, not after
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(TaskScope, RefusesChildrenOnceClosingAndClosesAgain) {
  Loop loop;
  TaskScope scope(loop.ex());
  EXPECT_FALSE(scope.closing());
  EXPECT_TRUE(close_on(loop, scope));  // nothing to wait for
  EXPECT_TRUE(scope.closing());
  bool ran = false;
  EXPECT_FALSE(scope.spawn("late", [&ran]() -> awaitable<void> {
    ran = true;
    co_return;
  }));
  loop.settle();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(close_on(loop, scope));
}

TEST(TaskScope, CloseWaitsForAChildThatFinishesItsCurrentStep) {
  // A child inside blocking work is cancelled at its next wait: close() ends
  // only after the blocking step has returned and the child has unwound.
  Runtime rt(2);
  rt.start(2);
  TaskScope scope(rt.executor());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> after_step = false;
  std::atomic<bool> unwound = false;
  scope.spawn("blocking", [&]() -> awaitable<void> {
    struct Unwind {
      std::atomic<bool>& flag;
      ~Unwind() { flag = true; }
    } unwind{unwound};
    auto step = [&entered, released] {
      entered.set_value();
      released.wait();
    };
    co_await run_blocking(std::move(step));
    after_step = true;
    Notify never;
    co_await never.notified();
  });
  entered.get_future().wait();
  std::atomic<bool> closed = false;
  std::atomic<bool> unwound_when_closed = false;
  auto closer = spawn_task(rt.executor(),
                           [&scope, &closed, &unwound, &unwound_when_closed]() -> awaitable<void> {
                             co_await scope.close();
                             unwound_when_closed = unwound.load();
                             closed = true;
                           });
  // The close has begun (it takes no more children) and waits for the step.
  EXPECT_TRUE(eventually([&scope] { return scope.closing(); }));
  EXPECT_FALSE(closed);
  release.set_value();
  EXPECT_TRUE(block_on(rt.executor(), [&closer] { return closer.join(); }));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(unwound_when_closed);  // the close ended after the child had
}

TEST(TaskScope, FailuresAreReportedByNameButCancellationIsNot) {
  Loop loop;
  TaskScope scope(loop.ex());
  std::vector<std::string> failures;
  scope.set_failure_handler([&failures](const std::string& name, const std::string& error) {
    failures.push_back(name + ": " + error);
  });
  scope.spawn("broken", []() -> awaitable<void> {
    throw std::runtime_error("no disk");
    co_return;
  });
  FakeClock clock;
  scope.spawn("sleeper", [&clock]() -> awaitable<void> { co_await sleep_for(clock, 1h); });
  loop.settle();
  EXPECT_EQ(failures, std::vector<std::string>{"broken: no disk"});
  EXPECT_EQ(scope.children(), std::vector<std::string>{"sleeper"});
  EXPECT_TRUE(close_on(loop, scope));
  EXPECT_EQ(failures.size(), 1u);
}

TEST(TaskScope, ChildrenStartedFromManyThreadsWhileClosingAllEnd) {
  // Spawns race the close: each child is either refused or cancelled and
  // awaited; none is left running after close() completed.
  Runtime rt(2);
  rt.start(4);
  TaskScope scope(rt.executor());
  std::atomic<int> started = 0;
  std::atomic<int> accepted = 0;
  std::atomic<int> running = 0;
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        bool ok = scope.spawn("child", [&]() -> awaitable<void> {
          ++started;
          ++running;
          struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
          } leave{running};
          Notify never;
          co_await never.notified();
        });
        if (ok) ++accepted;
      }
    });
  }
  // The close comes while the spawners are under way.
  EXPECT_TRUE(eventually([&accepted] { return accepted.load() > 0; }));
  block_on(rt.executor(), [&scope] { return scope.close(); });
  const int accepted_at_close = accepted.load();
  for (auto& t : spawners) t.join();
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(scope.children().empty());
  EXPECT_EQ(accepted.load(), accepted_at_close);  // none after the close
  EXPECT_LE(started, accepted);
}

TEST(TaskScope, ShutdownOfTheContextEndsChildrenThatNeverRan) {
  auto io = std::make_unique<boost::asio::io_context>();
  TaskScope scope(io->get_executor());
  std::atomic<bool> gone = false;
  auto flag = std::make_shared<Flag>(&gone);
  scope.spawn("never run", [flag]() -> awaitable<void> { co_return; });
  flag.reset();
  EXPECT_EQ(scope.children().size(), 1u);
  io.reset();  // destroys the pending child with its captures
  EXPECT_TRUE(gone);
  EXPECT_TRUE(scope.children().empty());
  Loop loop;
  EXPECT_TRUE(close_on(loop, scope));  // nothing left to wait for
}

// An owner that may go without an awaited stop: its destructor cancels its
// children, which hold either a weak reference to it or a strong one.
struct Owner {
  explicit Owner(boost::asio::any_io_executor ex) : tasks(std::move(ex)) {}
  ~Owner() { tasks.cancel(); }
  TaskScope tasks;
};

TEST(TaskScope, ACancelledScopeMayGoAndItsChildrenEndAfterIt) {
  Loop loop;
  FakeClock clock;
  std::vector<std::string> failures;
  std::atomic<bool> sleeper_gone = false;
  std::atomic<bool> waiter_gone = false;
  Notify never;
  auto scope = std::make_unique<TaskScope>(loop.ex());
  scope->set_failure_handler([&failures](const std::string& name, const std::string& error) {
    failures.push_back(name + ": " + error);
  });
  {
    auto flag = std::make_shared<Flag>(&sleeper_gone);
    scope->spawn("sleeper", [&clock, flag]() -> awaitable<void> { co_await sleep_for(clock, 1h); });
  }
  {
    auto flag = std::make_shared<Flag>(&waiter_gone);
    scope->spawn("waiter", [never, flag]() -> awaitable<void> { co_await never.notified(); });
  }
  loop.settle();
  ASSERT_EQ(scope->children().size(), 2u);

  scope->cancel();
  EXPECT_TRUE(scope->closing());
  bool ran = false;
  EXPECT_FALSE(scope->spawn("late", [&ran]() -> awaitable<void> {
    ran = true;
    co_return;
  }));
  // Gone before its children have ended: no assertion, and they end after it.
  scope.reset();
  EXPECT_FALSE(sleeper_gone);
  loop.settle();
  EXPECT_TRUE(sleeper_gone);
  EXPECT_TRUE(waiter_gone);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(failures.empty());  // the cancellation is no failure
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(TaskScope, AnOwnerDestroyedByTheEndOfItsOwnChildCancelsTheOthers) {
  // The last strong reference to the owner is in a child's captures: when
  // that child ends, the owner goes inside the scope's own bookkeeping of
  // the child, and the children holding only a weak reference end too.
  Runtime rt(2);
  rt.start(3);
  std::weak_ptr<Owner> weak;
  std::weak_ptr<int> watchers;  // held by every watcher's captures
  Notify go;
  {
    auto owner = std::make_shared<Owner>(rt.executor());
    weak = owner;
    auto held = std::make_shared<int>(0);
    watchers = held;
    for (int i = 0; i < 3; ++i) {
      owner->tasks.spawn("watcher", [w = weak, held]() -> awaitable<void> {
        Notify never;
        co_await never.notified();
        (void)w.lock();
      });
    }
    owner->tasks.spawn("holder", [owner, go]() -> awaitable<void> { co_await go.notified(); });
  }
  EXPECT_FALSE(weak.expired());
  EXPECT_FALSE(watchers.expired());
  go.notify_one();
  EXPECT_TRUE(eventually([&weak] { return weak.expired(); }));
  EXPECT_TRUE(eventually([&watchers] { return watchers.expired(); }));
}

#ifndef NDEBUG
TEST(TaskScopeDeathTest, DestroyingAnUnclosedScopeWithChildrenAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Loop loop;
        TaskScope scope(loop.ex());
        scope.spawn("left", []() -> awaitable<void> { co_return; });
        loop.settle();
      },
      "must be closed");
  // A scope that never started a child needs no close.
  Loop loop;
  { TaskScope unused(loop.ex()); }
}
#endif

// --- block_on ---------------------------------------------------------------

TEST(BlockOn, ReturnsTheValueOrRethrowsFromAnotherThread) {
  Runtime rt(1);
  rt.start(2);
  const auto caller = std::this_thread::get_id();
  auto where = block_on(
      rt.executor(), []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
  EXPECT_NE(where, caller);
  auto result = block_on(rt.executor(), []() -> awaitable<Result<int>> { co_return 7; });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
  EXPECT_THROW(block_on(rt.executor(),
                        []() -> awaitable<void> {
                          throw std::runtime_error("failed");
                          co_return;
                        }),
               std::runtime_error);
}

// The coroutine runs on a strand of its own, so the branches of a `||` never
// run at once on two of the runtime's threads. Without the strand a group
// that completes on one thread resumes the coroutine there while another
// thread is still starting the group (AddressSanitizer saw the coroutine's
// frame freed under that start).
TEST(BlockOn, RunsOnAStrandSoOperatorsAreSafeOnManyThreads) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(1);
  rt.start(4);
  const bool on_strand = block_on(rt.executor(), []() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    co_return ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
  });
  EXPECT_TRUE(on_strand);
  auto quick = []() -> awaitable<int> { co_return 1; };
  auto posted = []() -> awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 2;
  };
  for (int round = 0; round < 2000; ++round) {
    auto which = block_on(rt.executor(), [&]() -> awaitable<size_t> {
      auto r = co_await (posted() || quick());
      co_return r.index();
    });
    EXPECT_LE(which, 1u);
  }
}

}  // namespace
}  // namespace halvik::base
