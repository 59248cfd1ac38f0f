/*
 * Moves one set of services through its run states: begin_start accepts a start, start_task
 * carries it on to Running, Failed or, after a cancel, Stopped, and stop_services ends a run. mu_
 * guards the state and the fields that go with it, and is released before a launcher or a run is
 * awaited. During a run, services_event_task feeds the events to the same RunRecord that
 * dashboard_status takes its snapshot from. Error texts go through mask before they are stored or
 * logged.
 */
#include "services/control.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "core/log_mask.hpp"
#include "core/logs.hpp"
#include "engine/system.hpp"

namespace halvik::services {

namespace asio = boost::asio;
using base::Json;
using core::LogLevel;

std::string_view run_state_label(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::kStopped:
      return "Stopped";
    case ServiceRunState::kStarting:
      return "Starting";
    case ServiceRunState::kRunning:
      return "Running";
    case ServiceRunState::kStopping:
      return "Stopping";
    case ServiceRunState::kFailed:
      return "Failed";
  }
  // Reached only by a value outside the enumeration. As the switch has no default label, a
  // compiler can warn when a new state is not listed.
  return "Stopped";
}

std::string_view run_state_name(ServiceRunState state) {
  switch (state) {
    case ServiceRunState::kStopped:
      return "stopped";
    case ServiceRunState::kStarting:
      return "starting";
    case ServiceRunState::kRunning:
      return "running";
    case ServiceRunState::kStopping:
      return "stopping";
    case ServiceRunState::kFailed:
      return "failed";
  }
  return "stopped";
}

namespace {

// A record that keeps nothing, for a controller made without a factory.
class EmptyRecord : public RunRecord {
 public:
  void apply(const conversation::ConversationEvent&,
             std::chrono::steady_clock::time_point) override {}
  Json snapshot(std::chrono::steady_clock::time_point) override { return Json::object(); }
};

struct SystemFacts {
  std::chrono::steady_clock::time_point taken;
  Json json;
};

}  // namespace

// The mutex is asynchronous because its holder awaits the graphics card query; other callers are
// suspended meanwhile instead of blocking a thread.
struct ServicesController::FactsCache {
  base::AsyncMutex mutex;
  std::optional<SystemFacts> facts;  // under mutex
};

ServicesController::ServicesController(std::unique_ptr<ServiceLauncher> launcher,
                                       ControllerOptions options)
    : launcher_(std::move(launcher)),
      options_(std::move(options)),
      facts_(std::make_unique<FactsCache>()) {
  if (!options_.new_run_record) {
    options_.new_run_record = [] { return std::make_shared<EmptyRecord>(); };
  }
  if (!options_.system) {
    options_.system = std::make_shared<engine::SystemSource>(engine::real_system_source());
  }
  // A record exists before the first start, so dashboard_status can take a snapshot in any state.
  record_ = options_.new_run_record();
}

// Defined here because destroying the unique_ptr needs the complete FactsCache, which the header
// only declares.
ServicesController::~ServicesController() = default;

// The controller has to be owned by a shared_ptr: start_services calls shared_from_this, which
// throws without one.
std::shared_ptr<ServicesController> new_services_controller(
    std::unique_ptr<ServiceLauncher> launcher, ControllerOptions options) {
  return std::make_shared<ServicesController>(std::move(launcher), std::move(options));
}

const base::Clock& ServicesController::clock() const {
  return options_.clock ? *options_.clock : base::system_clock();
}

ServiceRunState ServicesController::run_state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<double> ServicesController::started_at() const {
  std::lock_guard lock(mu_);
  return started_at_;
}

std::optional<std::string> ServicesController::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

// Does not take mu_, so it can be called with the lock held, as start_task does; locking this
// mutex twice in one thread is not allowed.
std::string ServicesController::mask(const std::string& text) {
  return core::redact(text, launcher_->secret_values());
}

Result<void> ServicesController::begin_start() {
  std::lock_guard lock(mu_);
  if (state_ == ServiceRunState::kStarting || state_ == ServiceRunState::kRunning ||
      state_ == ServiceRunState::kStopping) {
    return Error("cannot start while " + std::string(run_state_label(state_)));
  }
  state_ = ServiceRunState::kStarting;
  last_error_.reset();
  stop_requested_ = false;
  // Whole milliseconds are turned into seconds with a fraction: 1700000000123 becomes
  // 1700000000.123.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall_now().time_since_epoch())
          .count();
  started_at_ = static_cast<double>(ms) / 1000.0;
  // Cleared under the same lock that sets Starting. stop_services cancels under it too, so a stop
  // of this start comes after the clearing and is not wiped out.
  launcher_->clear_cancel();
  return Ok();
}

Result<void> ServicesController::start_services() {
  HALVIK_TRY(begin_start());
  auto self = shared_from_this();
  // The task holds a shared_ptr to the controller, which therefore lives at least until the start
  // has ended. The lock is not held here, since start_task takes it itself.
  auto task = base::spawn_task(options_.executor, [self] { return start_task(self); });
  std::lock_guard lock(mu_);
  start_task_ = std::move(task);
  return Ok();
}

asio::awaitable<void> ServicesController::wait_start_task() {
  base::TaskHandle<void> task;
  {
    std::lock_guard lock(mu_);
    // The handle is copied and joined outside the lock, because start_task needs mu_ to finish.
    // Before the first accepted start the handle is not valid and the wait ends at once.
    task = start_task_;
  }
  if (task.valid()) (void)co_await task.join();
}

asio::awaitable<void> ServicesController::start_task(std::shared_ptr<ServicesController> self) {
  core::log(LogLevel::info, "app", "starting the services");
  Result<StartedRun> started = co_await self->launcher_->start();

  // One hold of the lock from reading "stop requested" to the new state: a
  // stop that comes in between either finds Starting and is seen here, or
  // finds the state this section leaves.
  std::unique_lock lock(self->mu_);
  const bool stop_requested = std::exchange(self->stop_requested_, false);
  // A start that fails after a stop request is not treated as a failure here; the code for
  // cancelled starts below decides that.
  if (!stop_requested && !started) {
    std::string masked = self->mask(started.error());
    core::log(LogLevel::error, "app", "the services did not start: " + masked);
    self->state_ = ServiceRunState::kFailed;
    self->last_error_ = masked;
    co_return;
  }
  if (!stop_requested) {
    // Each run gets a record of its own, so nothing from an earlier run shows in its dashboard.
    auto record = self->options_.new_run_record();
    const base::Clock* clock = &self->clock();
    auto body = [events = std::move(started->events), record, clock]() mutable {
      return services_event_task(std::move(events), record, clock);
    };
    auto events_task = base::spawn_task(self->options_.executor, std::move(body));
    // A speed set while the start was under way found no run and was only remembered. Passing it
    // on under the lock that also publishes running_ leaves no gap in which a new speed could be
    // lost.
    if (self->speed_) started->run->set_tts_speed(*self->speed_);
    self->state_ = ServiceRunState::kRunning;
    self->running_ = started->run;
    self->record_ = std::move(record);
    self->events_task_ = std::move(events_task);
    co_return;
  }
  // The lock is given up for the clean-up, and Stopping keeps both a new start and a second stop
  // out until the final state is set.
  self->state_ = ServiceRunState::kStopping;
  lock.unlock();

  std::optional<std::string> error;
  if (started) {
    // The cancelled run's events are dropped unread.
    { ServiceEvents dropped = std::move(started->events); }
    auto stopped = co_await started->run->stop();
    if (!stopped) error = stopped.error();
  } else {
    // A cancelled start normally ends in an error, which is dropped. It counts only when the
    // engine itself reports the state "failed"; then the controller ends in Failed, not Stopped.
    Json status = self->launcher_->llm_status();
    auto it = status.find("state");
    if (it != status.end() && it->is_string() && *it == "failed") error = started.error();
  }
  lock.lock();
  if (!error) {
    self->state_ = ServiceRunState::kStopped;
    core::log(LogLevel::info, "app", "start cancelled");
  } else {
    std::string masked = self->mask(*error);
    core::log(LogLevel::error, "app", "start cancelled, but: " + masked);
    self->state_ = ServiceRunState::kFailed;
    self->last_error_ = masked;
  }
}

asio::awaitable<void> ServicesController::services_event_task(ServiceEvents events,
                                                              std::shared_ptr<RunRecord> record,
                                                              const base::Clock* clock) {
  for (;;) {
    std::optional<conversation::ConversationEvent> event = co_await events.recv();
    // No event means that the channel has ended. Otherwise the task runs until stop_services
    // aborts it.
    if (!event) co_return;
    record->apply(*event, clock->now());
  }
}

asio::awaitable<Result<void>> ServicesController::stop_services() {
  std::shared_ptr<RunningServices> run;
  {
    std::unique_lock lock(mu_);
    if (state_ == ServiceRunState::kStarting) {
      // The cancel is set under the lock too: set after the start task has
      // ended and a new start has cleared it, it would cancel that start.
      stop_requested_ = true;
      launcher_->cancel();
      // This answers before the start has ended; start_task sees the request and sets the final
      // state. A caller that needs the end has to await wait_start_task.
      co_return Ok();
    }
    if (state_ != ServiceRunState::kRunning) {
      co_return Error("cannot stop while " + std::string(run_state_label(state_)));
    }
    state_ = ServiceRunState::kStopping;
    // With the handle taken out, dashboard_status and set_tts_speed see no run from here on, while
    // the local pointer keeps it alive for the stop.
    run = std::exchange(running_, nullptr);
  }
  Result<void> result = Ok();
  if (run) result = co_await run->stop();
  base::TaskHandle<void> events;
  {
    std::lock_guard lock(mu_);
    events = std::exchange(events_task_, {});
  }
  if (events.valid()) {
    // The event task is ended only after the run has stopped, so events sent during the stop can
    // still be applied. Joining it makes sure it is done before the record is replaced.
    events.abort();
    (void)co_await events.join();
  }
  auto fresh = options_.new_run_record();
  std::unique_lock lock(mu_);
  // The record is replaced after a failed stop as well, so the old run's data goes in either case.
  record_ = std::move(fresh);
  if (result) {
    state_ = ServiceRunState::kStopped;
    lock.unlock();
    core::log(LogLevel::info, "app", "services stopped");
    co_return Ok();
  }
  std::string masked = mask(result.error());
  // From Failed, begin_start accepts a new start, so a failed stop does not lock the controller.
  state_ = ServiceRunState::kFailed;
  last_error_ = masked;
  lock.unlock();
  core::log(LogLevel::error, "app", "the services did not stop cleanly: " + masked);
  co_return Error(masked);
}

bool ServicesController::set_tts_speed(double speed) {
  std::shared_ptr<RunningServices> run;
  {
    std::lock_guard lock(mu_);
    // Stored even without a run, so that start_task can hand it to the next one. The run is called
    // outside the lock through a copied pointer.
    speed_ = speed;
    run = running_;
  }
  if (run) run->set_tts_speed(speed);
  return run != nullptr;
}

asio::awaitable<Result<void>> ServicesController::clear_failed_run() {
  Result<void> cleaned = co_await launcher_->cleanup();
  if (cleaned) {
    {
      std::lock_guard lock(mu_);
      state_ = ServiceRunState::kStopped;
      last_error_.reset();
    }
    core::log(LogLevel::info, "app", "cleared what the failed run left");
    co_return Ok();
  }
  std::string masked = mask(cleaned.error());
  core::log(LogLevel::error, "app", "could not clear what the failed run left: " + masked);
  {
    std::lock_guard lock(mu_);
    // The state stays as it was; only the error text is replaced by the newer one.
    last_error_ = masked;
  }
  co_return Error(masked);
}

asio::awaitable<Json> ServicesController::dashboard_status() {
  const auto now = clock().now();
  ServiceRunState state;
  std::optional<std::string> error;
  std::shared_ptr<RunningServices> run;
  std::shared_ptr<RunRecord> record;
  {
    // All four are read in one hold of the lock, so state, error, run and record belong together.
    // The slower calls below work on these copies.
    std::lock_guard lock(mu_);
    state = state_;
    error = last_error_;
    run = running_;
    record = record_;
  }
  Json status =
      run ? run->status(now)
          : Json{{"worker", nullptr}, {"voiceMembers", Json::array()}, {"missed", Json::array()}};
  // The snapshot is the base, and the members set below overwrite its own of the same name, such
  // as its empty missed list.
  Json out = record->snapshot(now);
  if (!out.is_object()) out = Json::object();
  // A member the status report lacks becomes null, so its key is still present in the answer.
  auto member = [&status](const char* name) {
    auto it = status.find(name);
    return it == status.end() ? Json(nullptr) : *it;
  };
  out["missed"] = member("missed");
  out["worker"] = member("worker");
  out["voiceMembers"] = member("voiceMembers");
  if (auto it = status.find("browser"); it != status.end()) {
    out["browser"] = *it;
  } else {
    out["browser"] = Json{{"state", "off"}, {"note", nullptr}};
  }
  out["state"] = std::string(run_state_name(state));
  out["error"] = error ? Json(*error) : Json(nullptr);

  {
    base::AsyncMutex::Guard guard = co_await facts_->mutex.lock();
    const auto looked = clock().now();
    // Facts are reused for less than a second: taken at 10.0 s, they serve a request at 10.4 s and
    // are read anew at 11.0 s. A clock reading before the time taken also renews them; otherwise
    // they would stay until the clock caught up.
    if (!facts_->facts || looked - facts_->facts->taken >= std::chrono::seconds(1) ||
        looked < facts_->facts->taken) {
      engine::MemoryInfo memory =
          options_.system->memory ? options_.system->memory() : engine::MemoryInfo{};
      std::vector<engine::GpuInfo> gpus = co_await engine::query_gpus(*options_.system);
      Json list = Json::array();
      for (const auto& gpu : gpus) list.push_back(engine::gpu_json(gpu));
      Json facts{{"ramUsedMb", memory.ram_used_mb ? Json(*memory.ram_used_mb) : Json(nullptr)},
                 {"ramTotalMb", memory.ram_total_mb ? Json(*memory.ram_total_mb) : Json(nullptr)},
                 {"gpus", std::move(list)}};
      // The time is read again after the query, so a slow query does not use up the second for
      // which its result is kept.
      facts_->facts = SystemFacts{clock().now(), std::move(facts)};
    }
    out["system"] = facts_->facts->json;
  }
  // The engine status is asked for on each call and is not part of the cached facts.
  out["llm"] = launcher_->llm_status();
  out["game"] = member("game");
  out["performance"] = member("performance");
  out["discordNote"] = member("discordNote");
  co_return out;
}

}  // namespace halvik::services
