#pragma once

// How much of the model's experts the graphics card takes beside everything
// else on it, and, while a game runs, how much room the game keeps. The
// model's own need without experts is measured once per launch profile and
// card, and kept in config/llm-probe.json.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "engine/orvane.hpp"
#include "install/runner.hpp"

namespace halvik::engine {

// One measurement.
struct Probe {
  uint32_t context = 0;
  uint32_t parallel = 0;
  std::string gpu;  // the card's uuid
  int64_t model_mib = 0;
  double staging_gib = 0;
  bool operator==(const Probe&) const = default;
};

struct Placement {
  double experts_gib = 0;
  int64_t game_room_mib = 0;
  bool no_room = false;
  bool operator==(const Placement&) const = default;
};

inline constexpr int64_t kSafetyMarginMib = 3508;
inline constexpr int64_t kWorkerAllowanceMib = 1300;
inline constexpr double kExpertMinimumGib = 2.0;
inline constexpr double kDefaultStagingGib = 1.1;

// The first card from nvidia-smi's "uuid, used, total" output.
std::optional<GpuMemory> parse_gpu_memory(std::string_view output);
// Runs nvidia-smi (blocking); none when it cannot run or says nothing usable.
std::optional<GpuMemory> gpu_memory();
// The engine's reader on the blocking pool; none without a reader or when it
// throws.
boost::asio::awaitable<std::optional<GpuMemory>> gpu_memory_async(LlmEngineRef engine);

// config/llm-probe.json of the data folder.
std::filesystem::path probe_path(const std::filesystem::path& data_dir);
// {"context", "gpu", "modelMib", "parallel", "stagingGib"}.
base::Json probe_json(const Probe& probe);
// An entry of the probe file: that object, or an array of the five values
// in the order context, parallel, gpu, modelMib, stagingGib.
std::optional<Probe> probe_from_json(const base::Json& entry);

// The staging buffer of the last "<x> GiB staging" line; 1.1 without one.
double parse_staging_gib(std::string_view log);

// The placement on a card of `total_mib` of which others hold `held_mib`,
// keeping `reserve_mib` for a game.
Placement placement_for(int64_t total_mib, int64_t held_mib, const Probe& probe,
                        int64_t reserve_mib);

// The extra settings of the next launch for the stage, or NoRoom.
using PlacementResult = std::variant<std::vector<std::string>, NoRoom>;

boost::asio::awaitable<Result<PlacementResult>> start_with_placement(LlmEngineRef engine,
                                                                     core::Settings settings,
                                                                     install::StepContext job,
                                                                     std::string base_url,
                                                                     PerformanceStage stage);

}  // namespace halvik::engine
