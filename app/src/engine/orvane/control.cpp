// Waiting for the engine's model, launching the engine and stopping it.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"
#include "engine/engine_http.hpp"
#include "engine/orvane.hpp"
#include "install/runtime_layout.hpp"

namespace halvik::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the engine's command to launch or stop the model server, and asks the server over HTTP
// whether it is up or gone. A launch runs the command and then polls until a model is named. A
// stop first gives up the server watch, then runs the command under a time limit, and then watches
// the port until it falls silent. The HTTP requests go through run_blocking, so the coroutine
// itself does not block on them.
constexpr auto kTag = "llm";
constexpr auto kPollEvery = 500ms;
constexpr auto kWaitRequestTimeout = 5s;
constexpr auto kStopConnectTimeout = 10s;
constexpr auto kStopRequestTimeout = 12s;
// A stop command that worked gets the long window to close the port; after a failed one a short
// look is enough to see whether anything is left.
constexpr auto kWatchAfterStop = 15s;
constexpr auto kWatchAfterFailedStop = 2s;
constexpr auto kWatchEvery = 300ms;

std::string local_base_url(uint16_t port) { return fmt::format("http://127.0.0.1:{}/v1", port); }

// The id of the first model in a GET /models body; none when there is none.
std::optional<std::string> model_id_of(const std::string& body) {
  // Anything but an object with a non-empty data array whose first item has a string id gives
  // none, which the caller takes as not ready yet.
  auto parsed = base::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array() || data->empty()) return std::nullopt;
  const auto& first = (*data)[0];
  if (!first.is_object()) return std::nullopt;
  auto id = first.find("id");
  if (id == first.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool command_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

asio::awaitable<Result<std::string>> wait_for_model(std::string base_url,
                                                    std::chrono::seconds limit,
                                                    install::CancelFlag cancel,
                                                    const base::Clock& clock) {
  HALVIK_CO_TRY_ASSIGN(auto made, HttpClient::make(kWaitRequestTimeout));
  // The request closure shares the client, so it stays alive for a request still running when the
  // coroutine is gone.
  auto client = std::make_shared<HttpClient>(std::move(made));
  const std::string url = base_url + "/models";
  const auto deadline = clock.now() + limit;
  for (;;) {
    // Looked at once per round, so a cancel during a request or a sleep takes effect at the start
    // of the next round.
    if (cancel && cancel->load()) co_return Error("cancelled");
    auto ask = [client, url]() -> std::optional<std::string> {
      HttpOutcome outcome = client->get(url);
      if (auto* reply = std::get_if<HttpReply>(&outcome)) return model_id_of(reply->body);
      return std::nullopt;
    };
    std::optional<std::string> id = co_await base::run_blocking(std::move(ask));
    if (id) co_return std::move(*id);
    // Checked after the request: even a limit of zero gets one try, and an id that arrives late
    // still wins over the deadline.
    if (clock.now() >= deadline) {
      co_return Error(
          fmt::format("대화 모델이 {}초 안에 준비되지 않았습니다 ({})", limit.count(), base_url));
    }
    co_await base::sleep_for(clock, kPollEvery);
  }
}

asio::awaitable<Result<std::string>> launch_engine(LlmEngineRef engine, core::Settings settings,
                                                   install::StepContext job, std::string base_url,
                                                   LaunchProfile profile,
                                                   std::vector<std::string> extra_settings) {
  std::vector<std::string> args = launch_args(*engine, settings, profile, extra_settings);
  const fs::path folder = install::orvane_dir(engine->context.data_dir);
  const fs::path command = engine->command_path;
  // A failed command returns here, so nobody waits for a model that was not launched.
  HALVIK_CO_TRY(co_await install::run_step_command(job, command, std::move(args), folder));
  Result<std::string> model = co_await wait_for_model(std::move(base_url), kLaunchWait,
                                                      engine->cancel, engine_clock(*engine));
  co_return model;
}

// The flag is set only after the whole sleep; a timer aborted before that leaves the command
// alone.
asio::awaitable<void> stop_timer(std::chrono::nanoseconds limit, install::CancelFlag flag,
                                 const base::Clock& clock) {
  co_await base::sleep_for(clock, limit);
  flag->store(true);
}

asio::awaitable<Result<void>> stop_engine_server(LlmEngineRef engine, uint16_t port) {
  // The server's end from here on is asked for.
  forget_server(*engine);
  // Without the program there is nothing to run, and the stop counts as done.
  if (!command_exists(engine->command_path)) co_return Ok();
  const base::Clock& clock = engine_clock(*engine);
  auto ex = co_await asio::this_coro::executor;

  // A flag of its own, not the engine's: a stop that follows a cancelled start would otherwise
  // find its flag already set.
  install::CancelFlag flag = install::new_cancel_flag();
  install::StepContext job = install::single_step_job(engine->context, "llm", flag);
  job.clock = engine->clock;
  const std::chrono::nanoseconds limit = engine->command_limit;
  base::TaskHandle<void> timer =
      base::spawn_task(ex, [limit, flag, &clock] { return stop_timer(limit, flag, clock); });
  // Also when this stop is itself abandoned: the timer goes with it.
  struct AbortOnExit {
    const base::TaskHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_timer{timer};
  const fs::path program = engine->command_path;
  const fs::path folder = install::orvane_dir(engine->context.data_dir);
  std::vector<std::string> args = {"launch", "--stop"};
  Result<void> command = co_await install::run_step_command(job, program, std::move(args), folder);
  // The timer is ended and awaited before the result is judged, so it does not run on beside the
  // port check.
  timer.abort();
  (void)co_await timer.join();
  // Here the flag is set by the timer, so a cancelled command means the limit ran out, and the
  // error says so.
  if (!command && command.error() == "cancelled") {
    command = Error(fmt::format("{}초 안에 끝나지 않았습니다", engine->command_limit.count()));
  }

  const std::string base_url = local_base_url(port);
  bool answers = false;
  // Port 0 means there is no port to ask: answers stays false, and even a failed command ends as
  // stopped.
  if (port != 0) {
    auto made = HttpClient::make(kStopRequestTimeout, kStopConnectTimeout);
    if (!made) {
      // Without a client the port cannot be shown to be closed, so it counts as still answering.
      answers = true;
    } else {
      auto client = std::make_shared<HttpClient>(std::move(*made));
      const std::string url = base_url + "/models";
      const auto window_end = clock.now() + (command ? kWatchAfterStop : kWatchAfterFailedStop);
      for (;;) {
        auto ask = [client, url] {
          HttpOutcome outcome = client->get(url);
          if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
            // Only a failed connection counts as silence; any other failure is taken as a sign
            // that something is still there.
            return failure->kind != HttpFailure::Kind::connect_failed;
          }
          return true;
        };
        answers = co_await base::run_blocking(std::move(ask));
        // The first silent try ends the watch early; otherwise the last answer before the end of
        // the window decides.
        if (!answers || clock.now() >= window_end) break;
        co_await base::sleep_for(clock, kWatchEvery);
      }
    }
  }

  // The port has the last word: a command that worked is still an error while something answers.
  if (command) {
    if (!answers) {
      core::log(core::LogLevel::info, kTag, "stopped");
      co_return Ok();
    }
    co_return Error(fmt::format("Orvane를 껐지만 {}가 아직 닫히지 않았습니다", base_url));
  }
  // Silence after a failed command is the wanted end, so the failure is only logged.
  if (!answers) {
    core::log(core::LogLevel::warn, kTag,
              fmt::format("stop command failed but nothing answers: {}", command.error()));
    co_return Ok();
  }
  co_return Error(fmt::format("Orvane를 끄지 못했습니다: {}", command.error()));
}

asio::awaitable<Result<void>> stop_server_on_port(LlmEngineRef engine) {
  // Read before the engine reference is moved into the next call.
  const uint16_t port = engine->port.get();
  Result<void> stopped = co_await stop_engine_server(std::move(engine), port);
  co_return stopped;
}

asio::awaitable<Result<void>> stop_llm(LlmEngineRef engine) {
  const bool managed = engine->status.get().managed;
  // A server outside our management is left running; only the state shown here goes to off.
  if (!managed) {
    set_llm_state(*engine, LlmState::off, std::nullopt);
    co_return Ok();
  }
  Result<void> stopped = co_await stop_server_on_port(engine);
  if (!stopped) {
    core::log(core::LogLevel::error, kTag, stopped.error());
    // The failed stop stays visible in the status, and the same text goes to the caller.
    set_llm_state(*engine, LlmState::failed, stopped.error());
    co_return Error(stopped.error());
  }
  set_llm_state(*engine, LlmState::off, std::nullopt);
  co_return Ok();
}

}  // namespace halvik::engine
