/*
 * Lets a coroutine sleep against a Clock, so the same code runs on real time and on a FakeClock
 * moved by hand. sleep_for and sleep_until_wall turn their argument into a steady deadline and end
 * in sleep_until, which picks the path: a waiter registered with the fake clock, or a steady_timer
 * for the distance left. The clock is held by reference across the wait, so it must outlive the
 * sleep.
 */
#include "base/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_wait.hpp"

namespace halvik::base {
namespace {

struct FakeSleep : detail::SyncState {
  bool due = false;
};

// Forgets the clock waiter when the sleep ends in any way (also by abort).
class WaiterGuard {
 public:
  WaiterGuard(FakeClock& clock, FakeClock::WaiterId id) : clock_(clock), id_(id) {}
  ~WaiterGuard() { clock_.remove_waiter(id_); }
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;

 private:
  FakeClock& clock_;
  FakeClock::WaiterId id_;
};

boost::asio::awaitable<void> fake_sleep_until(FakeClock& clock,
                                              std::chrono::steady_clock::time_point deadline) {
  // Shared, because the callback held by the clock and this suspended coroutine both use it.
  auto s = std::make_shared<FakeSleep>();
  auto id = clock.add_waiter(deadline, [s] {
    std::lock_guard lock(s->mu);
    s->due = true;
    s->waiters.wake_all();
  });
  WaiterGuard guard(clock, id);
  auto wait = detail::suspend(s, s->waiters, [&s] { return s->due; });
  co_await std::move(wait);
}

}  // namespace

boost::asio::awaitable<void> sleep_until(const Clock& clock,
                                         std::chrono::steady_clock::time_point deadline) {
  if (FakeClock* fake = clock.as_fake()) {
    co_await fake_sleep_until(*fake, deadline);
    co_return;
  }
  // A real clock (or one of its own kind): wait the distance on a real timer.
  auto distance = deadline - clock.now();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // A deadline already passed becomes a zero wait: 5 s behind now gives -5 s, and the timer gets
  // 0.
  timer.expires_after(distance.count() > 0 ? distance : std::chrono::steady_clock::duration(0));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds d) {
  co_await sleep_until(
      clock, clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               d.count() > 0 ? d : std::chrono::nanoseconds(0)));
}

boost::asio::awaitable<void> sleep_until_wall(const Clock& clock,
                                              std::chrono::system_clock::time_point wall_deadline) {
  // The wall distance is measured once, so a later step of the wall clock does not move the
  // wake-up.
  auto distance = wall_deadline - clock.wall_now();
  co_await sleep_for(clock, std::chrono::duration_cast<std::chrono::nanoseconds>(distance));
}

}  // namespace halvik::base
