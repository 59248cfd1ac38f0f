#pragma once

// Bounds on the clock for network operations (not a public header: it pulls
// in Asio's awaitable operators).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <utility>

#include "base/clock.hpp"
#include "base/timer.hpp"
#include "net/error.hpp"

namespace halvik::net::detail {

inline const base::Clock& clock_or_system(const base::Clock* clock) {
  return clock != nullptr ? *clock : base::system_clock();
}

// Sleeps `limit` and then calls `expire`; ends early (with an exception)
// when cancelled.
inline boost::asio::awaitable<void> expire_after(const base::Clock& clock,
                                                 std::chrono::nanoseconds limit,
                                                 std::function<void()> expire) {
  co_await base::sleep_for(clock, limit);
  expire();
}

// Runs `op`. When `limit` of `clock` passes first, `expire` is called (it
// must make `op` end soon, e.g. by closing its socket) and the result is
// `timeout`. A limit of zero leaves `op` unbounded.
//
// (Each awaitable is named before it is awaited, and results are
// initialised from a co_await, never assigned: see base/blocking.hpp.)
template <class T>
boost::asio::awaitable<Result<T>> within(const base::Clock& clock, std::chrono::nanoseconds limit,
                                         boost::asio::awaitable<Result<T>> op,
                                         std::function<void()> expire, Error timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (limit.count() <= 0) {
    auto result = co_await std::move(op);
    co_return result;
  }
  auto deadline = expire_after(clock, limit, std::move(expire));
  auto race = std::move(op) || std::move(deadline);
  auto which = co_await std::move(race);
  if (which.index() == 1) co_return timeout;
  Result<T> result = std::move(std::get<0>(which));
  co_return result;
}

}  // namespace halvik::net::detail
