#pragma once

// A single-threaded loop that tests drive step by step, and a bounded wait
// for futures, shared by the tests of the asynchronous primitives.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async.hpp"
#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/timer.hpp"

namespace halvik::base::testing_async {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A single-threaded loop driven step by step from the test.
struct Loop {
  boost::asio::io_context io;
  boost::asio::any_io_executor ex() { return io.get_executor(); }
  // Runs every handler that is ready, until none is.
  void settle() {
    for (int i = 0; i < 1000 && io.poll() > 0; ++i) {
    }
    io.restart();
  }
  template <class T>
  Result<T> join(const TaskHandle<T>& task) {
    std::optional<Result<T>> out;
    spawn_task(ex(), [task, &out]() -> awaitable<void> { out.emplace(co_await task.join()); });
    settle();
    if (!out) return Error("join did not finish");
    return std::move(*out);
  }
};

// Waits for a future without hanging the test run on a lost wake-up.
template <class T>
T get_within(std::future<T>& f, std::chrono::seconds limit = 60s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out: a wake-up was lost";
    std::abort();
  }
  return f.get();
}

}  // namespace halvik::base::testing_async
