/*
 * Polls for a game twice a second and moves the engine to the stage that fits. performance_task
 * feeds each pass to performance_step, which keeps its memory in a PerformanceLoop; when that
 * answers a stage, the task warns the voice worker, waits for its answers to end, switches the
 * engine and reports the outcome. A failed switch goes back to the stage in loop.current and is
 * recorded by note_switch_failure, whose record performance_step reads to hold back the next try.
 */
#include "services/performance.hpp"

#include "base/clock.hpp"
#include "base/timer.hpp"
#include "core/logs.hpp"
#include "worker/worker_client.hpp"

namespace halvik::services {

namespace asio = boost::asio;
using core::LogLevel;

std::optional<std::string> stage_notice(PerformanceStage stage) {
  switch (stage) {
    case PerformanceStage::normal:
      return "잠깐만요, 평소 모드로 돌아가는 중이에요";
    case PerformanceStage::gaming:
      return "잠깐만요, 게임 모드로 바꾸는 중이에요";
    case PerformanceStage::paused:
      return std::nullopt;
  }
  // Reached only by a value outside the enumerators.
  return std::nullopt;
}

// A game takes effect at once, its end only after `revert`. With revert at 10 s and the game first
// missed at second 100, passes up to second 109.5 keep the game stage and the one at 110 asks for
// normal; a game seen in between clears the timer.
std::optional<PerformanceStage> performance_step(PerformanceLoop& loop, Instant now,
                                                 bool game_detected, bool pause_in_game,
                                                 std::chrono::seconds revert) {
  PerformanceStage wanted;
  if (game_detected) {
    wanted = pause_in_game ? PerformanceStage::paused : PerformanceStage::gaming;
    loop.game_stage = wanted;
    loop.game_gone_since.reset();
  } else if (loop.game_stage == PerformanceStage::normal) {
    wanted = PerformanceStage::normal;
  } else {
    if (!loop.game_gone_since) loop.game_gone_since = now;
    auto gone = now - *loop.game_gone_since;
    // A `now` before the stored time counts as no time gone.
    if (gone < std::chrono::nanoseconds::zero()) gone = std::chrono::nanoseconds::zero();
    if (gone >= revert) {
      wanted = PerformanceStage::normal;
      loop.game_stage = PerformanceStage::normal;
      loop.game_gone_since.reset();
    } else {
      wanted = loop.game_stage;
    }
  }
  // Failures are remembered for one wanted stage only: a new wish starts with a count of zero and
  // may be tried at once.
  if (wanted != loop.last_wanted) {
    loop.failure = FailureMemory{};
    loop.last_wanted = wanted;
  }
  if (wanted == loop.current) return std::nullopt;
  // The first two failures wait for retry_at; after the third the stage is not tried again until
  // the wanted stage has changed.
  if (loop.failure.stage == wanted &&
      (loop.failure.count > 2 || (loop.failure.retry_at && now < *loop.failure.retry_at))) {
    return std::nullopt;
  }
  return wanted;
}

void note_switch_failure(PerformanceLoop& loop, PerformanceStage wanted, Instant now,
                         std::chrono::nanoseconds retry_delay) {
  if (loop.failure.stage == wanted) {
    ++loop.failure.count;
  } else {
    loop.failure.stage = wanted;
    loop.failure.count = 1;
  }
  loop.failure.retry_at = now + retry_delay;
}

namespace {

void report(worker::LlmNotifier& notifier, PerformanceStage stage) {
  if (stage == PerformanceStage::paused) {
    notifier.notify_llm_state("paused", false);
  } else {
    notifier.notify_llm_state("ready", stage == PerformanceStage::gaming);
  }
}

}  // namespace

asio::awaitable<void> performance_task(PerformanceInputs in) {
  if (in.settings.llm.url) co_return;
  const base::Clock& clock = in.clock ? *in.clock : base::system_clock();
  if (!in.apply_stage) {
    in.apply_stage = [engine = in.engine, settings = in.settings](
                         PerformanceStage stage, bool ready,
                         bool game) -> asio::awaitable<Result<PerformanceStage>> {
      return engine::apply_stage(engine, settings, stage, ready, game);
    };
  }
  const auto revert = std::chrono::seconds(in.settings.game.revert_seconds);
  PerformanceLoop loop;
  for (;;) {
    co_await base::sleep_for(clock, kPerformanceCheck);
    // A server that ended by itself: the worker hears of it as of any other
    // change of the engine.
    if (in.engine && engine::take_server_exit(*in.engine)) {
      in.notifier->notify_llm_state("failed", false);
    }
    const Instant now = clock.now();
    const bool game = in.game_detected ? in.game_detected() : false;
    auto wanted = performance_step(loop, now, game, in.settings.game.pause_in_game, revert);
    if (!wanted) continue;

    core::log(LogLevel::info, "perf",
              "performance stage: " + std::string(engine::stage_name(*wanted)));
    uint64_t id = in.notifier->notify_llm_switching(stage_notice(*wanted));
    bool idle = co_await in.notifier->wait_llm_idle(id, kIdleWait);
    if (!idle) {
      core::log(LogLevel::warn, "perf",
                "Warning: the brain did not finish its answers in 2 minutes; switching anyway");
    }
    // Read again here, since the wait above can take two minutes and the game or the worker may
    // have changed meanwhile.
    bool ready = in.notifier->worker_ready();
    bool detected = in.game_detected ? in.game_detected() : false;
    Result<PerformanceStage> applied = co_await in.apply_stage(*wanted, ready, detected);
    if (applied) {
      // Keeps what was asked for, not what apply_stage answered: if the two differ, storing the
      // answer would make the next pass switch again.
      loop.current = *wanted;
      loop.failure = FailureMemory{};
      report(*in.notifier, *applied);
      continue;
    }
    core::log(LogLevel::error, "perf",
              "the LLM did not start in the " + std::string(engine::stage_name(*wanted)) +
                  " stage: " + applied.error() + "; going back to " +
                  std::string(engine::stage_name(loop.current)));
    ready = in.notifier->worker_ready();
    detected = in.game_detected ? in.game_detected() : false;
    Result<PerformanceStage> back = co_await in.apply_stage(loop.current, ready, detected);
    PerformanceStage reported;
    if (back) {
      reported = *back;
    } else {
      core::log(LogLevel::error, "perf",
                "the LLM did not come back in the " +
                    std::string(engine::stage_name(loop.current)) +
                    " stage either: " + back.error());
      // Neither stage runs, so the loop counts as paused; a wanted stage other than paused is
      // tried again within the retry limits of performance_step.
      loop.current = PerformanceStage::paused;
      reported = PerformanceStage::paused;
    }
    note_switch_failure(loop, *wanted, clock.now(), in.retry_delay);
    report(*in.notifier, reported);
  }
}

}  // namespace halvik::services
