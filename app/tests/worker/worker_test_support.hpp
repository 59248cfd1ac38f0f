#pragma once

// Helpers of the worker tests: a client whose session is "live" without a
// socket, event draining, log capture and running coroutines to their end.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "core/logs.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker::testing {

// One Logger for the whole test program, ring only.
inline core::Logger& test_logger() {
  static std::shared_ptr<core::Logger> logger = [] {
    auto l = core::new_logger(std::nullopt);
    core::install_logger(l);
    return core::installed_logger();
  }();
  return *logger;
}

// Lines logged since the capture was made.
class LogCapture {
 public:
  LogCapture() {
    test_logger().inspect([&](const core::Logger::View& v) {
      start_ = v.ring.empty() ? 0 : v.ring.back().seq + 1;
      return 0;
    });
  }
  std::vector<core::LogEntry> entries() const {
    return test_logger().inspect([&](const core::Logger::View& v) {
      std::vector<core::LogEntry> out;
      for (const auto& e : v.ring) {
        if (e.seq >= start_) out.push_back(e);
      }
      return out;
    });
  }
  // "LEVEL text" of each line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      out.push_back(std::string(core::log_level_name(e.level)) + " " + e.text);
    }
    return out;
  }

 private:
  uint64_t start_ = 0;
};

// An io_context run by a few threads for the duration of a test.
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
  boost::asio::io_context& context() { return io_; }

  // Runs the coroutine to its end (waiting at most `limit` of real time), on
  // a strand of its own as the application runs its tasks: its steps, and
  // the branches of the `a || b` waits it makes, never run at the same time
  // (Boost cannot cancel a branch safely from another thread while that
  // branch ends).
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto f =
        boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(a), boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `cond` until it holds or `limit` of real time has passed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

inline std::vector<WorkerEvent> drain(const WorkerEventReceiver& events) {
  std::vector<WorkerEvent> out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

// A client that behaves as if a session had gone live: its outgoing queue is
// a queue the test reads.
struct LiveClient {
  base::FakeClock clock;
  WorkerClientRef client;
  std::optional<WorkerEventReceiver> events;
  base::UnboundedQueue<WsMessage> wire;

  explicit LiveClient(WorkerClientConfig config = {}) {
    auto started = start_worker_client(std::move(config), clock);
    client = started.client;
    events.emplace(std::move(started.events));
  }
  void go_live(HelloOk hello = {true, true, Json::object()}) {
    client->link.with([&](LinkState& l) {
      l.outgoing = wire;
      client->status.set(WorkerStatus{hello.stt_ready, hello.tts_ready, hello.stt});
    });
  }
  void go_away() { on_disconnected(*client); }
  // The texts queued so far.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = wire.try_recv()) out.push_back(m->data);
    return out;
  }
  std::vector<WorkerEvent> take_events() { return drain(*events); }
};

}  // namespace halvik::worker::testing
