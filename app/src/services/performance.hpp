#pragma once

// The performance-stage task: while the services run, it moves the engine
// between the normal stage, a reduced gaming stage and a pause, so that a
// game played on the same PC gets the graphics card. The decision of each
// pass is the pure function `performance_step`; the task around it sleeps,
// notifies the voice worker and runs the engine's stage switch.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "engine/orvane.hpp"

namespace halvik::base {
class Clock;
}
namespace halvik::worker {
class LlmNotifier;
}

namespace halvik::services {

using engine::PerformanceStage;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kPerformanceCheck{500};
inline constexpr std::chrono::seconds kSwitchRetryDelay{60};
inline constexpr std::chrono::seconds kIdleWait{120};

// The notice the voice worker gives before a switch to `stage` (none for Paused).
std::optional<std::string> stage_notice(PerformanceStage stage);

struct FailureMemory {
  std::optional<PerformanceStage> stage;
  uint32_t count = 0;
  std::optional<Instant> retry_at;
};

struct PerformanceLoop {
  PerformanceStage current = PerformanceStage::normal;
  PerformanceStage game_stage = PerformanceStage::normal;
  std::optional<Instant> game_gone_since;
  PerformanceStage last_wanted = PerformanceStage::normal;
  FailureMemory failure;
};

// One pass of the loop at `now`: updates the loop state and answers the stage
// to switch to, or none when nothing is to be done.
std::optional<PerformanceStage> performance_step(PerformanceLoop& loop, Instant now,
                                                 bool game_detected, bool pause_in_game,
                                                 std::chrono::seconds revert);

// After a switch to `wanted` that failed; `now` is read after the way back.
void note_switch_failure(PerformanceLoop& loop, PerformanceStage wanted, Instant now,
                         std::chrono::nanoseconds retry_delay);

struct PerformanceInputs {
  core::Settings settings;
  std::chrono::nanoseconds retry_delay = kSwitchRetryDelay;
  engine::LlmEngineRef engine;
  std::shared_ptr<worker::LlmNotifier> notifier;
  std::function<bool()> game_detected;
  const base::Clock* clock = nullptr;  // null: the system clock
  // The engine's stage switch; empty: engine::apply_stage.
  std::function<boost::asio::awaitable<Result<PerformanceStage>>(PerformanceStage, bool, bool)>
      apply_stage;
};

// Runs until aborted; ends at once when llm.url is set.
boost::asio::awaitable<void> performance_task(PerformanceInputs inputs);

}  // namespace halvik::services
