#pragma once

// The fake voice worker program started as the application starts the real
// worker, with the worker link to it, for the tests and benchmarks that run
// a road over loopback:
//
//   testing::FakeWorkerLink worker(executor);
//   HALVIK_TRY(worker.start(config));   // the process and the link's client
//   ... worker.take_events() to their reader (the Discord core) ...
//   worker.connect();                   // the link task, as the services start it
//   ... worker.client() ...
//   worker.stop();                      // while the executor still runs
//
// Header only and free of GoogleTest, so that the benchmarks use it too.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/task_scope.hpp"
#include "worker/worker_client.hpp"
#include "worker/worker_process.hpp"
#include "worker/worker_start.hpp"

namespace halvik::testing {

// The fake worker program beside the running program (where the benchmarks
// and tests are built), else the one $HALVIK_FAKE_VOICE_WORKER names.
inline Result<std::string> fake_worker_program_near_self() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && std::filesystem::exists(self.parent_path() / "fake_voice_worker")) {
    return (self.parent_path() / "fake_voice_worker").string();
  }
  if (const char* env = std::getenv("HALVIK_FAKE_VOICE_WORKER")) return std::string(env);
  return Error("fake_voice_worker not found (set HALVIK_FAKE_VOICE_WORKER)");
}

// A configuration that starts the fake worker `program` on the fake folder
// `dir` (which holds its script.json and gets its record), its output lines
// dropped.
inline worker::WorkerProcess fake_worker_process(const std::string& program,
                                                 const std::filesystem::path& dir) {
  auto p = worker::new_worker_process(program, dir, {"--fake-dir", dir.string()});
  p.line_sink = [](std::string_view) {};
  return p;
}

class FakeWorkerLink {
 public:
  explicit FakeWorkerLink(boost::asio::any_io_executor executor)
      : executor_(executor), scope_(executor) {}
  ~FakeWorkerLink() { (void)stop(); }
  FakeWorkerLink(const FakeWorkerLink&) = delete;
  FakeWorkerLink& operator=(const FakeWorkerLink&) = delete;

  // Prepares and starts the worker process of `config` and makes the link's
  // client; no link task runs yet. The error is the preparation's.
  Result<void> start(worker::WorkerProcess config) {
    HALVIK_TRY_ASSIGN(worker::WorkerProcess prepared,
                      worker::prepare_worker_process(std::move(config)));
    process_.emplace(std::move(prepared));
    process_events_.emplace(worker::subscribe_process_events(*process_));
    worker::start_worker_process(*process_, executor_);
    worker::WorkerClientConfig link;
    link.url = worker::worker_url(*process_);
    link.token = process_->run_token;
    link.verify_listener = worker::worker_listener_check(*process_);
    auto started = worker::start_worker_client(std::move(link));
    client_ = started.client;
    events_.emplace(std::move(started.events));
    return Ok();
  }

  // The link's events, once, for their reader.
  worker::WorkerEventReceiver take_events() {
    worker::WorkerEventReceiver events = std::move(*events_);
    events_.reset();
    return events;
  }

  // Starts the link when the worker is first ready: the services' task
  // "worker link start" in a scope of the services' kind, which then holds
  // the link itself.
  void connect() {
    connected_ = true;
    scope_.spawn("worker link start",
                 [e = std::move(*process_events_), c = client_, s = &scope_]() mutable {
                   return worker::worker_link_task(std::move(e), c, *s);
                 });
    process_events_.reset();
  }

  const worker::WorkerClientRef& client() const { return client_; }
  worker::WorkerProcess& process() { return *process_; }

  // Ends the link, its tasks and the worker process (the whole process
  // group), in the services' order, waiting at most `limit` for each; true
  // when everything ended in time. Needs the executor running; again, it
  // does nothing.
  bool stop(std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (stopped_) return true;
    stopped_ = true;
    bool ended = true;
    if (client_) worker::stop_worker_client(*client_);
    if (connected_) ended = wait(scope_.close(), limit) && ended;
    if (process_) ended = wait(worker::stop_worker_process(*process_), limit) && ended;
    return ended;
  }

 private:
  bool wait(boost::asio::awaitable<void> task, std::chrono::seconds limit) {
    auto done = boost::asio::co_spawn(executor_, std::move(task), boost::asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }

  boost::asio::any_io_executor executor_;
  base::TaskScope scope_;
  std::optional<worker::WorkerProcess> process_;
  std::optional<worker::WorkerProcessEvents> process_events_;
  worker::WorkerClientRef client_;
  std::optional<worker::WorkerEventReceiver> events_;
  bool connected_ = false;
  bool stopped_ = false;
};

}  // namespace halvik::testing
