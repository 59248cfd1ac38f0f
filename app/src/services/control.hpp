#pragma once

// The services controller: the one object through which the application
// starts, stops and watches the services. It keeps the run state, the time
// of the last accepted start, the last error, the handle of the running
// services and the dashboard record of the current run, and it makes sure
// that at most one run exists and that a start and a stop never overlap.
//
// It does not know how the services are started: it talks to a
// ServiceLauncher (the start sequence and the engine handle) and to the
// RunningServices handle of one started run. The dashboard record belongs to
// the administration layer and is reached through RunRecord.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "conversation/events.hpp"

namespace halvik::base {
class Clock;
class AsyncMutex;
}  // namespace halvik::base

namespace halvik::engine {
struct SystemSource;
}

namespace halvik::services {

enum class ServiceRunState : uint8_t { kStopped, kStarting, kRunning, kStopping, kFailed };

// "Stopped", "Starting", "Running", "Stopping", "Failed" (the messages' form).
std::string_view run_state_label(ServiceRunState state);
// "stopped", "starting", "running", "stopping", "failed" (the JSON form).
std::string_view run_state_name(ServiceRunState state);

using ServiceEvents = base::ChannelReceiver<conversation::ConversationEvent>;
using ServiceEventSender = base::ChannelSender<conversation::ConversationEvent>;

// The dashboard data of one run, behind its own mutex; made by the
// administration layer.
class RunRecord {
 public:
  virtual ~RunRecord() = default;
  // Applies one event of the services' event queue at `now`. Never waits.
  virtual void apply(const conversation::ConversationEvent& event,
                     std::chrono::steady_clock::time_point now) = 0;
  // The dashboard snapshot at `now` (with an empty missed list).
  virtual base::Json snapshot(std::chrono::steady_clock::time_point now) = 0;
};
using RunRecordFactory = std::function<std::shared_ptr<RunRecord>()>;

// One started run.
class RunningServices {
 public:
  virtual ~RunningServices() = default;
  // The stop sequence; the error is the engine stop's text.
  virtual boost::asio::awaitable<Result<void>> stop() = 0;
  // The services status report at `now`.
  virtual base::Json status(std::chrono::steady_clock::time_point now) = 0;
  // Passes a speech speed to the voice worker link at once.
  virtual void set_tts_speed(double speed) = 0;
};

struct StartedRun {
  std::shared_ptr<RunningServices> run;
  ServiceEvents events;
};

class ServiceLauncher {
 public:
  virtual ~ServiceLauncher() = default;
  // The whole start sequence.
  virtual boost::asio::awaitable<Result<StartedRun>> start() = 0;
  // Every stored secret value, for masking error texts.
  virtual std::vector<std::string> secret_values() = 0;
  virtual void clear_cancel() = 0;
  // Makes an engine start in progress (or about to begin) give up.
  virtual void cancel() = 0;
  // The engine status {managed, note, percent, state}.
  virtual base::Json llm_status() = 0;
  // Stops an engine whose status is failed; otherwise succeeds at once.
  virtual boost::asio::awaitable<Result<void>> cleanup() = 0;
};

// What the administration commands use of the controller.
class ServicesControl {
 public:
  virtual ~ServicesControl() = default;
  virtual ServiceRunState run_state() const = 0;
  // Unix seconds (millisecond precision) of the last accepted start.
  virtual std::optional<double> started_at() const = 0;
  // Remembers the speed for later starts and passes it to a run at once;
  // true when a run existed.
  virtual bool set_tts_speed(double speed) = 0;
  // Begins a start and returns at once, or "cannot start while {}".
  virtual Result<void> start_services() = 0;
  // Cancels a start in progress or stops the running services.
  virtual boost::asio::awaitable<Result<void>> stop_services() = 0;
  // The dashboard object.
  virtual boost::asio::awaitable<base::Json> dashboard_status() = 0;
  // Clears what a failed run left (the engine of a failed run); on success
  // the state becomes Stopped and the last error is cleared.
  virtual boost::asio::awaitable<Result<void>> clear_failed_run() = 0;
  // The last error, if any.
  virtual std::optional<std::string> last_error() const = 0;
};

struct ControllerOptions {
  boost::asio::any_io_executor executor;
  const base::Clock* clock = nullptr;  // null: the system clock
  RunRecordFactory new_run_record;
  // Memory and graphics cards for the status report.
  std::shared_ptr<const engine::SystemSource> system;
};

class ServicesController : public ServicesControl,
                           public std::enable_shared_from_this<ServicesController> {
 public:
  ServicesController(std::unique_ptr<ServiceLauncher> launcher, ControllerOptions options);
  ~ServicesController() override;

  ServiceRunState run_state() const override;
  std::optional<double> started_at() const override;
  bool set_tts_speed(double speed) override;
  Result<void> start_services() override;
  boost::asio::awaitable<Result<void>> stop_services() override;
  boost::asio::awaitable<base::Json> dashboard_status() override;
  boost::asio::awaitable<Result<void>> clear_failed_run() override;
  std::optional<std::string> last_error() const override;

  // The start guard: Starting from Stopped or Failed.
  Result<void> begin_start();
  // Waits for the start task of the last accepted start to end (tests and
  // the application's shut-down).
  boost::asio::awaitable<void> wait_start_task();

  ServiceLauncher& launcher() { return *launcher_; }

 private:
  static boost::asio::awaitable<void> start_task(std::shared_ptr<ServicesController> self);
  static boost::asio::awaitable<void> services_event_task(ServiceEvents events,
                                                          std::shared_ptr<RunRecord> record,
                                                          const base::Clock* clock);
  std::string mask(const std::string& text);
  const base::Clock& clock() const;

  std::unique_ptr<ServiceLauncher> launcher_;
  ControllerOptions options_;

  mutable std::mutex mu_;
  std::optional<double> speed_;
  std::optional<double> started_at_;
  std::optional<std::string> last_error_;
  std::shared_ptr<RunRecord> record_;
  std::shared_ptr<RunningServices> running_;
  base::TaskHandle<void> events_task_;
  base::TaskHandle<void> start_task_;
  bool stop_requested_ = false;
  ServiceRunState state_ = ServiceRunState::kStopped;

  // The system facts cache: (time taken, facts), under an asynchronous mutex.
  struct FactsCache;
  std::unique_ptr<FactsCache> facts_;
};

std::shared_ptr<ServicesController> new_services_controller(
    std::unique_ptr<ServiceLauncher> launcher, ControllerOptions options);

}  // namespace halvik::services
