#pragma once

// block_on: the one way a thread outside the runtime (the window's event
// loop thread, main() during start-up and shut-down) waits for a coroutine
// of the runtime. It runs the coroutine that make() returns on `ex` and
// blocks the calling thread until it has ended, returning its value (an
// exception it ends with is rethrown here).
//
// Why the wait is safe: the coroutine runs on the runtime's own threads, and
// the waiting thread runs none of the runtime's handlers, so nothing the
// coroutine needs waits for the blocked thread. Two conditions keep that
// true, and the caller owns them:
//   - never call it from a thread of the runtime (it would wait for work
//     only it could run; that is checked and asserts where it can be seen);
//   - the coroutine must not wait for the calling thread (for the window's
//     event loop, say, through a post to it): that thread is blocked.
// The runtime must be running (started, not yet stopped).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cassert>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace halvik::base {

template <class F, class A = std::invoke_result_t<F&>>
typename A::value_type block_on(const boost::asio::any_io_executor& ex, F make) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    assert(!io->running_in_this_thread() && "block_on from a thread of the runtime");
    (void)io;
  }
  // On a strand of its own, as every task: the branches of a `||` in the
  // coroutine must not run at once on two threads of the runtime (a group
  // that completes on one thread resumes the coroutine there while another
  // is still starting the group's last branch).
  const asio::any_io_executor strand = asio::make_strand(ex);
  using T = typename A::value_type;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(make), asio::use_future).get();
  } else {
    std::optional<T> value;
    auto body = [&value, make = std::move(make)]() mutable -> asio::awaitable<void> {
      value.emplace(co_await make());
    };
    asio::co_spawn(strand, std::move(body), asio::use_future).get();
    return std::move(*value);
  }
}

}  // namespace halvik::base
