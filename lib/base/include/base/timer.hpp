#pragma once

// Asynchronous sleeps on a Clock. On the system clock they are real timers;
// on a FakeClock they complete only when FakeClock::advance passes their
// deadline. Both honour cancellation of the awaiting coroutine (an aborted
// task ends its sleep at once with boost::asio::error::operation_aborted).
// The clock must outlive every sleep on it.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/clock.hpp"

namespace halvik::base {

// Sleeps for `d` of the clock's steady time (returns at once for d <= 0).
boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds d);

// Sleeps until the clock's steady time reaches `deadline`.
boost::asio::awaitable<void> sleep_until(const Clock& clock,
                                         std::chrono::steady_clock::time_point deadline);

// Sleeps until the clock's wall time reaches `wall_deadline`. The distance is
// measured once, at the call, and then waited as steady time: a later jump of
// the wall clock does not move the wake-up.
boost::asio::awaitable<void> sleep_until_wall(const Clock& clock,
                                              std::chrono::system_clock::time_point wall_deadline);

}  // namespace halvik::base
