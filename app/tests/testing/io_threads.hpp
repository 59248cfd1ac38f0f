#pragma once

// An io_context run by a few threads for the length of a test, and a wait
// for a condition that another thread makes true.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.hpp"
#include "base/testing/eventually.hpp"

namespace halvik::testing {

class IoThreads {
 public:
  explicit IoThreads(int n = 2) : guard_(io_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }

  // Runs the coroutine to its end (waiting at most `limit` of real time), on
  // a strand of its own as the application runs its tasks: its steps, and
  // the branches of the `a || b` waits it makes, never run at the same time
  // (Boost cannot cancel a branch safely from another thread while that
  // branch ends). An exception that ends it comes out here.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto f =
        boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future);
    return finished(std::move(f), limit);
  }

  // Runs the coroutine as a base task (spawn_task) to its end, waiting at
  // most `limit` of real time; a task that ends in an error throws its text.
  template <class T>
  T run_task(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto task = base::spawn_task(io_.get_executor(), std::move(a));
    auto f = boost::asio::co_spawn(io_, joined(std::move(task)), boost::asio::use_future);
    return std::move(*finished(std::move(f), limit));
  }

 private:
  template <class T>
  static T finished(std::future<T> f, std::chrono::seconds limit) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }

  // Through an optional: the future needs a value type with a default.
  template <class T>
  static boost::asio::awaitable<std::optional<T>> joined(base::TaskHandle<T> task) {
    Result<T> r = co_await task.join();
    if (!r) throw std::runtime_error(r.error());
    co_return std::move(*r);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using base::testing::eventually;

}  // namespace halvik::testing
