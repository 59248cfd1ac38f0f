#pragma once

// Helpers of the worker tests: a client whose session is "live" without a
// socket, event draining, log capture and running coroutines to their end.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/logs.hpp"
#include "testing/io_threads.hpp"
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

using ::halvik::testing::eventually;
using ::halvik::testing::IoThreads;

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
