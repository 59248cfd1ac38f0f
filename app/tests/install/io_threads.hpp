#pragma once

// An io_context run by a few threads for the length of a test, and the one
// ring-only Logger of the test program.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "core/logs.hpp"

namespace halvik::install::testing {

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
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine as a task (on a strand of its own, as the application
  // runs its tasks) to its end, waiting at most `limit` of real time.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto task = base::spawn_task(io_.get_executor(), std::move(a));
    auto f = boost::asio::co_spawn(io_, joined(std::move(task)), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return std::move(*f.get());
  }

 private:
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

inline core::Logger& test_logger() {
  static std::shared_ptr<core::Logger> logger = [] {
    core::install_logger(core::new_logger(std::nullopt));
    return core::installed_logger();
  }();
  return *logger;
}

// "LEVEL [tab] text" of the lines logged since the capture was made.
class LogCapture {
 public:
  LogCapture() {
    test_logger().inspect([&](const core::Logger::View& v) {
      start_ = v.ring.empty() ? 0 : v.ring.back().seq + 1;
      return 0;
    });
  }
  std::vector<std::string> lines() const {
    return test_logger().inspect([&](const core::Logger::View& v) {
      std::vector<std::string> out;
      for (const auto& e : v.ring) {
        if (e.seq < start_) continue;
        out.push_back(std::string(core::log_level_name(e.level)) + " [" + e.tab + "] " + e.text);
      }
      return out;
    });
  }

 private:
  uint64_t start_ = 0;
};

// Polls `cond` until it holds or `limit` of real time has passed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace halvik::install::testing
