#pragma once

// Helpers of the worker tests: a client whose session is "live" without a
// socket, event draining, log capture and running coroutines to their end.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/logs.hpp"
#include "testing/core/log_capture.hpp"
#include "testing/io_threads.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker::testing {

using ::halvik::testing::eventually;
using ::halvik::testing::IoThreads;
using ::halvik::testing::test_logger;

// The lines logged since the capture was made, each as "LEVEL text".
class LogCapture : public ::halvik::testing::LogCapture {
 public:
  LogCapture() : ::halvik::testing::LogCapture(Form::without_tab) {}
};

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
