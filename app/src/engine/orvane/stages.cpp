// Bringing the engine up for a performance stage, or pausing it.

// g++ 12 pairs the coroutine frames' allocation (Asio's operator new) with
// the free() inside Asio's inlined operator delete and warns of a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "core/log.hpp"
#include "engine/orvane.hpp"
#include "engine/placement.hpp"
#include "install/runtime_layout.hpp"

namespace halvik::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Brings the model server up for a performance stage or stops it for a pause, and records the
// outcome in the engine's status. The first start and later stage changes share one path, which
// either waits for an outside address or makes a managed start. The managed start checks the port,
// finds a placement, launches, confirms who answers and then watches that process. A lack of room
// is a result, not an error, and a stage change turns it into a pause.
constexpr auto kStagesTag = "llm";
constexpr auto kNotInstalled =
    "Orvane가 설치되어 있지 않습니다. 마법사의 모델 단계에서 설치해 주세요";
constexpr auto kPausedNote = "게임 중 일시정지";

bool engine_program_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The managed start: placement, launch, and the clean-up stop of a failure.
asio::awaitable<Result<StageStart>> start_managed(LlmEngineRef engine, core::Settings settings,
                                                  PerformanceStage stage) {
  // The launch replaces a server of ours: its end is no crash.
  forget_server(*engine);
  const uint16_t port = settings.llm.port;
  auto look = [engine, port] { return check_port_before_launch(*engine, port); };
  Result<void> free = co_await base::run_blocking(std::move(look));
  if (!free) {
    // Nothing of ours listens on any port now: a later stop asks nobody.
    engine->port.set(0);
    co_return Error(free.error());
  }
  // The job shares the engine's cancel flag, so cancel() reaches the placement and the launch
  // through it.
  install::StepContext job = install::single_step_job(engine->context, "llm", engine->cancel);
  job.clock = engine->clock;
  // From here on llm_status shows this job's progress, until the job is taken back below.
  engine->job.set(job);
  // Set before anything is launched, because the clean-up stop reads the port from the engine.
  engine->port.set(port);
  const std::string base_url = fmt::format("http://127.0.0.1:{}/v1", settings.llm.port);
  const LaunchProfile profile = launch_profile(settings, stage);

  // Outcomes are collected instead of returned at once, so that each of them passes the job reset
  // and the clean-up below.
  std::optional<Result<StageStart>> result;
  Result<PlacementResult> placed =
      co_await start_with_placement(engine, settings, job, base_url, stage);
  if (!placed) {
    result.emplace(Error(placed.error()));
  } else if (std::holds_alternative<NoRoom>(*placed)) {
    // This counts as a success, so the clean-up stop below is skipped; apply_stage does the
    // stopping.
    result.emplace(StageStart(NoRoom{}));
  } else {
    std::vector<std::string> extra = std::get<std::vector<std::string>>(std::move(*placed));
    Result<std::string> model =
        co_await launch_engine(engine, settings, job, base_url, profile, std::move(extra));
    if (model) {
      // What answered must be the server this launch started, not another
      // program on the same port.
      auto who = [engine, port] { return engine_server_on_port(*engine, port); };
      Result<int> server = co_await base::run_blocking(std::move(who));
      if (server) {
        // The watch starts only once the process is known to be of our installation. It also
        // outdates an earlier watch.
        co_await watch_server(engine, *server);
        result.emplace(StageStart(LlmEndpoint{base_url, std::move(*model)}));
      } else {
        result.emplace(Error(server.error()));
      }
    } else {
      result.emplace(Error(model.error()));
    }
  }
  // Cleared before the stop; otherwise the status would go on showing the note of a job that is
  // over.
  engine->job.set(std::nullopt);

  if (!*result) {
    const std::string e = result->error();
    Result<void> stopped = co_await stop_server_on_port(engine);
    if (!stopped) {
      // A clean-up that fails after a cancel replaces the cancel, so the status ends as failed and
      // not as off. After another error both texts are kept, as "start error (stop error)".
      if (e == "cancelled") {
        result.emplace(Error(stopped.error()));
      } else {
        result.emplace(Error(fmt::format("{} ({})", e, stopped.error())));
      }
    }
  }
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<Result<StageStart>> start_for_stage(LlmEngineRef engine, core::Settings settings,
                                                    PerformanceStage stage) {
  // Clears what the last start left behind. The managed mark set here later decides whether
  // stop_llm runs the stop command.
  engine->status.with([&](LlmStatus& s) {
    s.note.reset();
    s.percent.reset();
    s.managed = !settings.llm.url.has_value();
    s.state = LlmState::starting;
  });

  std::optional<Result<StageStart>> result;
  // A cancel that came before the start ends it before anything is asked or launched.
  if (engine->cancel->load()) {
    result.emplace(Error("cancelled"));
  } else if (settings.llm.url) {
    // An outside server is only waited for; it gets no placement, launch or watch.
    const std::string url = *settings.llm.url;
    Result<std::string> model =
        co_await wait_for_model(url, kOutsideWait, engine->cancel, engine_clock(*engine));
    if (model) {
      result.emplace(StageStart(LlmEndpoint{url, std::move(*model)}));
    } else {
      result.emplace(Error(model.error()));
    }
  } else if (!engine_program_exists(engine->command_path)) {
    result.emplace(Error(kNotInstalled));
  } else {
    Result<StageStart> started = co_await start_managed(engine, settings, stage);
    result.emplace(std::move(started));
  }

  // Null for an error and for a lack of room alike. It points into result, which therefore must
  // not be moved or replaced before the last line.
  const LlmEndpoint* endpoint = *result ? std::get_if<LlmEndpoint>(&result->value()) : nullptr;
  // The gaming pool is sized from this count, so it is taken at a normal start only. A log without
  // a count leaves the earlier value.
  if (endpoint != nullptr && stage == PerformanceStage::normal && engine->gpu_reader &&
      *engine->gpu_reader) {
    const std::string log = read_engine_log_tail(install::orvane_dir(engine->context.data_dir));
    if (auto threads = parse_cpu_threads(log)) engine->cpu_threads.set(*threads);
  }
  if (endpoint != nullptr) {
    // The one nesting of the engine's locks: the game room, then the
    // performance status.
    engine->game_room_mib.with([&](std::optional<int64_t>& room) {
      // The exchange empties the game room as it is read, so one measurement goes into one start's
      // performance status only.
      engine->performance.set(PerformanceStatus{stage, std::exchange(room, std::nullopt)});
    });
    core::log(core::LogLevel::info, kStagesTag,
              fmt::format("ready: {} model={}", endpoint->base_url, endpoint->model_id));
    set_llm_state(*engine, LlmState::ready, std::nullopt);
  } else if (!*result) {
    const std::string& e = result->error();
    // A cancelled start is no failure: the state goes to off without a note.
    if (e == "cancelled") {
      set_llm_state(*engine, LlmState::off, std::nullopt);
    } else {
      core::log(core::LogLevel::error, kStagesTag, fmt::format("did not start: {}", e));
      set_llm_state(*engine, LlmState::failed, e);
    }
  }
  // With no room neither branch above ran, so the state is still starting; the pause in
  // apply_stage then settles it.
  co_return std::move(*result);
}

asio::awaitable<Result<LlmEndpoint>> start_llm(LlmEngineRef engine, core::Settings settings) {
  // Drops the baseline, stage and worker mark of an earlier run before the normal start.
  engine->normal_baseline_mib.set(std::nullopt);
  engine->performance.set(PerformanceStatus{PerformanceStage::normal, std::nullopt});
  engine->worker_ready.store(false);
  HALVIK_CO_TRY_ASSIGN(StageStart started,
                       co_await start_for_stage(engine, settings, PerformanceStage::normal));
  if (auto* endpoint = std::get_if<LlmEndpoint>(&started)) co_return std::move(*endpoint);
  // Only the gaming placement finds no room.
  co_return Error("no room for the engine on the graphics card");
}

asio::awaitable<Result<PerformanceStage>> apply_stage(LlmEngineRef engine, core::Settings settings,
                                                      PerformanceStage stage, bool worker_ready,
                                                      bool game_running) {
  // An outside server is not ours to move or pause, so normal is reported whatever stage was asked
  // for.
  if (settings.llm.url) co_return PerformanceStage::normal;
  engine->worker_ready.store(worker_ready);
  engine->game_running.store(game_running);

  bool pause = stage == PerformanceStage::paused;
  if (!pause) {
    // An error returns from here without a pause; only a lack of room goes on to the stop below.
    HALVIK_CO_TRY_ASSIGN(StageStart started, co_await start_for_stage(engine, settings, stage));
    if (std::holds_alternative<LlmEndpoint>(started)) co_return stage;
    pause = true;
  }
  // The port may still be 0 after a start that found it taken, and the stop would then skip its
  // check.
  engine->port.set(settings.llm.port);
  // A failed stop returns here, with its failed state and the old performance status left in
  // place.
  HALVIK_CO_TRY(co_await stop_llm(engine));
  engine->performance.set(PerformanceStatus{PerformanceStage::paused, std::nullopt});
  // Comes after stop_llm, which sets off without a note and would wipe this one.
  set_llm_state(*engine, LlmState::off, std::string(kPausedNote));
  co_return PerformanceStage::paused;
}

}  // namespace halvik::engine
