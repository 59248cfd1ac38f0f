/*
 * Checks that run_on_strand runs a coroutine on a given strand and brings its value, exception or
 * abort back to the awaiting coroutine. The first group of tests waits until the operation reports
 * through a OneShot that it has started, cancels it, and reads from Seen where the cancellation
 * arrived. The second lets operations end by themselves, with a value, nothing or an exception,
 * and checks where the awaiter resumes. The last races the end of many operations against their
 * cancellation on four threads, and needs both outcomes to turn up.
 */
#include "base/run_on_strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "async_loop.hpp"
#include "base/block_on.hpp"

namespace halvik::base::run_on_strand_test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using testing_async::get_within;
using Strand = asio::strand<asio::any_io_executor>;

// What the operation on the strand saw of its cancellation.
struct Seen {
  // Atomic because the strand's threads write these flags and the test's own thread reads them.
  std::atomic<bool> ran_on_strand{false};
  std::atomic<bool> aborted{false};
  std::atomic<bool> aborted_on_strand{false};
};

// Waits (on `strand`) until it is cancelled; then returns `value` when
// `swallow`, else lets operation_aborted out.
awaitable<int> wait_for_cancel(Strand strand, std::shared_ptr<Seen> seen, OneShot<bool> started,
                               bool swallow, int value) {
  seen->ran_on_strand = strand.running_in_this_thread();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The deadline is the latest time there is, so only a cancellation ends the wait.
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  // Sent before the wait, since nothing after the co_await runs until the cancellation has come.
  started.send(true);
  try {
    co_await forever.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    // use_awaitable turns the timer's aborted wait into this exception. The strand is checked
    // again here because the coroutine has been suspended and resumed since the first check.
    seen->aborted = e.code() == asio::error::operation_aborted;
    seen->aborted_on_strand = strand.running_in_this_thread();
    if (!swallow) throw;
  }
  // Reached without another co_await: in a cancelled Asio coroutine the next one would throw by
  // default.
  co_return value;
}

// Gives the void form of run_on_strand something to cancel; swallow is false, so the abort leaves
// as an exception.
awaitable<void> wait_for_cancel_void(Strand strand, std::shared_ptr<Seen> seen,
                                     OneShot<bool> started) {
  auto wait = wait_for_cancel(std::move(strand), std::move(seen), std::move(started), false, 0);
  co_await std::move(wait);
}

awaitable<bool> wait_until_started(OneShot<bool> started) {
  auto got = co_await started.recv();
  co_return got.value_or(false);
}

// --- Cancellation reaches the operation on its strand ------------------------

enum class CancelSource { task_abort, parallel_group };
// Whether the operation turns its abort into a normal return or throws it on; run_on_strand has to
// pass either end back to the awaiter.
enum class ChildEnd { returns_after_abort, lets_abort_out };

struct CancelCase {
  // Becomes the suffix of the test's name, so it has to be unique and free of spaces.
  const char* name;
  CancelSource source;
  ChildEnd end;
  bool awaiter_on_child_strand;  // the awaiting coroutine runs on the same strand
};

class RunOnStrandCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RunOnStrandCancel, ReachesTheOperationOnItsStrand) {
  const CancelCase& c = GetParam();
  Runtime rt;
  rt.start(3);
  Strand strand = asio::make_strand(rt.executor());
  auto seen = std::make_shared<Seen>();
  // Its copies share one channel: the operation sends on one and the test waits on another.
  OneShot<bool> started;
  const bool swallow = c.end == ChildEnd::returns_after_abort;

  if (c.source == CancelSource::task_abort) {
    // The task's signal is emitted from this thread's abort(); the awaiting
    // coroutine forwards it.
    std::promise<int> got;
    auto got_value = got.get_future();
    auto task = spawn_task(rt.executor(), [&]() -> awaitable<void> {
      auto call = run_on_strand(strand, wait_for_cancel(strand, seen, started, swallow, 7));
      int v = co_await std::move(call);
      got.set_value(v);
    });
    // Aborting before the operation has started could end the task without it ever reaching the
    // strand, and the checks on seen would fail.
    auto ready = block_on(rt.executor(), [&] { return wait_until_started(started); });
    ASSERT_TRUE(ready);
    task.abort();
    Result<void> joined = block_on(rt.executor(), [&] { return task.join(); });
    if (swallow) {
      // The value still comes through after the abort: the operation returned 7, so the task ends
      // normally and join() reports success.
      EXPECT_TRUE(joined.ok()) << joined.error();
      EXPECT_EQ(get_within(got_value), 7);
    } else {
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error(), "aborted");
    }
  } else {
    // The losing branch of `||` is cancelled by the group.
    asio::any_io_executor awaiter_ex =
        c.awaiter_on_child_strand ? asio::any_io_executor(strand)
                                  : asio::any_io_executor(asio::make_strand(rt.executor()));
    auto winner = block_on(awaiter_ex, [&]() -> awaitable<std::size_t> {
      if (swallow) {
        auto call = run_on_strand(strand, wait_for_cancel(strand, seen, started, true, 7));
        // wait_until_started ends as soon as the operation reports itself, so the group cancels
        // the operation and index 1 wins, even if the operation then returns 7. The group
        // completes only after both branches have, so seen is final when block_on returns.
        auto race = std::move(call) || wait_until_started(started);
        auto r = co_await std::move(race);
        co_return r.index();
      }
      auto call = run_on_strand(strand, wait_for_cancel_void(strand, seen, started));
      auto race = std::move(call) || wait_until_started(started);
      auto r = co_await std::move(race);
      co_return r.index();
    });
    EXPECT_EQ(winner, 1u);
  }
  EXPECT_TRUE(seen->ran_on_strand);
  EXPECT_TRUE(seen->aborted);
  EXPECT_TRUE(seen->aborted_on_strand);
  rt.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RunOnStrandCancel,
    ::testing::Values(CancelCase{"AbortedTaskChildReturns", CancelSource::task_abort,
                                 ChildEnd::returns_after_abort, false},
                      CancelCase{"AbortedTaskChildThrows", CancelSource::task_abort,
                                 ChildEnd::lets_abort_out, false},
                      CancelCase{"GroupChildReturns", CancelSource::parallel_group,
                                 ChildEnd::returns_after_abort, false},
                      CancelCase{"GroupChildThrows", CancelSource::parallel_group,
                                 ChildEnd::lets_abort_out, false},
                      CancelCase{"GroupOnTheChildsStrand", CancelSource::parallel_group,
                                 ChildEnd::lets_abort_out, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Values, void and exceptions without a cancellation ----------------------

struct OutcomeCase {
  const char* name;
  bool void_form;
  bool throws;
};

class RunOnStrandOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RunOnStrandOutcome, ComesOutOnTheAwaitersExecutor) {
  const OutcomeCase& c = GetParam();
  Runtime rt;
  rt.start(2);
  Strand strand = asio::make_strand(rt.executor());
  Strand awaiter = asio::make_strand(rt.executor());
  std::atomic<bool> child_on_strand{false};
  auto child = [&](bool throws) -> awaitable<int> {
    child_on_strand = strand.running_in_this_thread();
    co_await asio::post(asio::use_awaitable);  // a real step on the strand
    if (throws) throw std::runtime_error("broke");
    co_return 42;
  };
  auto child_void = [&](bool throws) -> awaitable<void> {
    auto inner = child(throws);
    co_await std::move(inner);
  };

  struct Out {
    int value = 0;
    std::string error;
    bool resumed_on_awaiter = false;
  };
  Out out = block_on(awaiter, [&]() -> awaitable<Out> {
    Out o;
    try {
      if (c.void_form) {
        auto call = run_on_strand(strand, child_void(c.throws));
        co_await std::move(call);
        // Marks that the void call returned: a 0 would mean that this line wasn't reached.
        o.value = -1;
      } else {
        auto call = run_on_strand(strand, child(c.throws));
        o.value = co_await std::move(call);
      }
    } catch (const std::runtime_error& e) {
      // Only runtime_error is caught, so the exception has to cross the strands with its type and
      // text intact.
      o.error = e.what();
    }
    // Read after the try block, so it covers a return and a throw alike.
    o.resumed_on_awaiter = awaiter.running_in_this_thread();
    co_return o;
  });
  EXPECT_TRUE(child_on_strand);
  EXPECT_TRUE(out.resumed_on_awaiter);
  if (c.throws) {
    EXPECT_EQ(out.error, "broke");
  } else {
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.value, c.void_form ? -1 : 42);
  }
  rt.stop();
}

INSTANTIATE_TEST_SUITE_P(Forms, RunOnStrandOutcome,
                         ::testing::Values(OutcomeCase{"Value", false, false},
                                           OutcomeCase{"ValueThrows", false, true},
                                           OutcomeCase{"Void", true, false},
                                           OutcomeCase{"VoidThrows", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- An operation that ends just as the cancellation arrives -------------------
//
// Many lanes run rounds at once on four threads. In each round the operation
// takes a few steps on its strand and ends while the cancellation is on its way
// to it: the awaiting coroutine may resume (and let go of its wait) before the
// cancellation reaches the strand. Every round must end cleanly, with the
// operation's value or its abort.

constexpr int kLanes = 16;
// Gives 16 * 250 = 4000 rounds for each RaceKind.
constexpr int kRoundsPerLane = 250;

// Each post gives up the strand and queues the coroutine again, so steps sets how long the
// operation takes; with 0 it ends without suspending.
awaitable<int> steps_then_value(int steps, int value) {
  for (int i = 0; i < steps; ++i) co_await asio::post(asio::use_awaitable);
  co_return value;
}

awaitable<void> steps_then_nothing(int steps) {
  auto inner = steps_then_value(steps, 0);
  co_await std::move(inner);
}

awaitable<bool> steps_then_true(int steps) {
  for (int i = 0; i < steps; ++i) co_await asio::post(asio::use_awaitable);
  co_return true;
}

struct RaceCount {
  std::atomic<int> rounds{0};
  std::atomic<int> child_won{0};
  std::atomic<int> child_lost{0};
};

// One lane of `||` races: the group cancels whichever branch is still going.
awaitable<void> group_lane(asio::any_io_executor ex, int lane, RaceCount& count) {
  Strand strand = asio::make_strand(ex);
  for (int round = 0; round < kRoundsPerLane; ++round) {
    // child_steps changes each round and other_steps every fourth, so 16 rounds meet all 16 pairs;
    // lane 1 in round 5 has (5 + 1) % 4 = 2 and (1 + 1) % 4 = 2. Odd and even lanes swap which
    // child_steps fall on even rounds, so across the lanes the value form and the void form both
    // meet 0 to 3 steps.
    const int child_steps = (round + lane) % 4;
    const int other_steps = (round / 4 + lane) % 4;
    if (round % 2 == 0) {
      auto call = run_on_strand(strand, steps_then_value(child_steps, round));
      auto race = std::move(call) || steps_then_true(other_steps);
      auto r = co_await std::move(race);
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), round);
        ++count.child_won;
      } else {
        ++count.child_lost;
      }
    } else {
      auto call = run_on_strand(strand, steps_then_nothing(child_steps));
      auto race = std::move(call) || steps_then_true(other_steps);
      auto r = co_await std::move(race);
      ++(r.index() == 0 ? count.child_won : count.child_lost);
    }
    // An exception out of the race skips this line and the rest of the lane, so the final total
    // would fall short.
    ++count.rounds;
  }
}

// One lane of task aborts: the task's signal is emitted (from the lane's
// strand, through abort()) while the operation ends on its own strand.
awaitable<void> abort_lane(asio::any_io_executor ex, int lane, RaceCount& count) {
  Strand strand = asio::make_strand(ex);
  for (int round = 0; round < kRoundsPerLane; ++round) {
    const int child_steps = (round + lane) % 4;
    const int abort_steps = (round / 4 + lane) % 4;
    auto task = spawn_task(ex, [strand, child_steps, round]() -> awaitable<int> {
      auto call = run_on_strand(strand, steps_then_value(child_steps, round));
      int v = co_await std::move(call);
      co_return v;
    });
    // Delays the abort by 0 to 3 turns of the lane's own strand, so that it can land before,
    // during or after the operation's end.
    for (int i = 0; i < abort_steps; ++i) co_await asio::post(asio::use_awaitable);
    task.abort();
    // Waits for the task to end before the next round uses the same strand. A value or "aborted"
    // are the only results accepted.
    Result<int> r = co_await task.join();
    if (r.ok()) {
      EXPECT_EQ(*r, round);
      ++count.child_won;
    } else {
      EXPECT_EQ(r.error(), "aborted");
      ++count.child_lost;
    }
    ++count.rounds;
  }
}

enum class RaceKind { group, task_abort };

class RunOnStrandRace : public ::testing::TestWithParam<RaceKind> {};

TEST_P(RunOnStrandRace, EveryRoundEndsCleanly) {
  Runtime rt;
  rt.start(4);
  RaceCount count;
  std::vector<std::future<void>> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    // The lane runs on its own strand, while the function it runs makes another one for the
    // operations from the runtime's executor, so the two sides can run at the same time.
    asio::any_io_executor lane_ex = asio::make_strand(rt.executor());
    if (GetParam() == RaceKind::group) {
      lanes.push_back(
          asio::co_spawn(lane_ex, group_lane(rt.executor(), lane, count), asio::use_future));
    } else {
      lanes.push_back(
          asio::co_spawn(lane_ex, abort_lane(rt.executor(), lane, count), asio::use_future));
    }
  }
  // Waits for the lanes while count is still alive, since they hold it by reference.
  for (auto& f : lanes) get_within(f, std::chrono::seconds(120));
  EXPECT_EQ(count.rounds, kLanes * kRoundsPerLane);
  // Both ends of the race happened: the rounds did meet the window.
  EXPECT_GT(count.child_won, 0);
  EXPECT_GT(count.child_lost, 0);
  rt.stop();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunOnStrandRace,
                         ::testing::Values(RaceKind::group, RaceKind::task_abort),
                         [](const auto& info) {
                           return std::string(info.param == RaceKind::group ? "ParallelGroup"
                                                                            : "TaskAbort");
                         });

}  // namespace
}  // namespace halvik::base::run_on_strand_test
