#pragma once

// The Orvane engine: the outside language-model server that the installer
// puts into the data folder. `LlmEngine` is the one handle through which the
// application launches it for a performance stage (measuring and placing it
// on the graphics card first), waits until it answers with a model, stops
// it, and keeps its status for the dashboard. An outside server named by
// llm.url takes its place when set: then the application only waits for it.
//
// Every operation that runs the engine's command goes through the install
// runner under the log tag "llm", in the engine's folder, with the child
// environment. The asynchronous operations run as tasks (on a strand, as
// base::spawn_task makes them).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"
#include "install/runner.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::engine {

// A value behind a lock of its own, held only for one copy or store.
template <class T>
using Locked = base::Guarded<T>;

enum class PerformanceStage { normal, gaming, paused };

// "normal", "gaming", "paused".
std::string_view stage_key(PerformanceStage stage);
// "Normal", "Gaming", "Paused" (as the placement log line names them).
std::string_view stage_name(PerformanceStage stage);

enum class LlmState { off, starting, ready, failed };

// "off", "starting", "ready", "failed".
std::string_view llm_state_key(LlmState state);

struct LlmStatus {
  LlmState state = LlmState::off;
  bool managed = false;
  std::optional<double> percent;
  std::optional<std::string> note;
  bool operator==(const LlmStatus&) const = default;
};

struct PerformanceStatus {
  PerformanceStage stage = PerformanceStage::normal;
  std::optional<int64_t> game_room_mib;
  bool operator==(const PerformanceStatus&) const = default;
};

// The first card's memory as nvidia-smi reports it.
struct GpuMemory {
  std::string uuid;
  int64_t used_mib = 0;
  int64_t total_mib = 0;
  bool operator==(const GpuMemory&) const = default;
};

using GpuReader = std::function<std::optional<GpuMemory>()>;

// The watch over the server process of the last managed start.
struct ServerWatch;
std::shared_ptr<ServerWatch> new_server_watch();

struct LlmEngine {
  install::InstallContext context;  // only the data folder is filled in
  std::filesystem::path command_path;
  std::chrono::seconds command_limit{120};  // one stop command
  install::CancelFlag cancel = install::new_cancel_flag();
  Locked<LlmStatus> status;
  Locked<std::optional<install::StepContext>> job;  // while a start runs
  std::shared_ptr<GpuReader> gpu_reader;
  Locked<std::optional<int64_t>> normal_baseline_mib;
  Locked<std::optional<int64_t>> game_room_mib;
  Locked<PerformanceStatus> performance;
  Locked<uint16_t> port;
  Locked<std::optional<uint32_t>> cpu_threads;
  std::atomic<bool> game_running{false};
  std::atomic<bool> worker_ready{false};
  std::shared_ptr<ServerWatch> server_watch = new_server_watch();

  // Where time comes from (null: the system clock); the engine's commands
  // run on it too.
  const base::Clock* clock = nullptr;
  // Logical processors of the machine; 0 when it cannot tell.
  std::function<unsigned()> logical_processors;
};

using LlmEngineRef = std::shared_ptr<LlmEngine>;

// A new handle for the data folder: everything off and empty, the GPU read
// through nvidia-smi (gpu_memory).
LlmEngineRef new_llm_engine(const std::filesystem::path& data_dir);

const base::Clock& engine_clock(const LlmEngine& engine);

void cancel(LlmEngine& engine);
void clear_cancel(LlmEngine& engine);
void set_game_running(LlmEngine& engine, bool running);

// ---- command line

struct LaunchProfile {
  std::string vision = "off";  // "off", "cpu" or "gpu"
  uint32_t context = 0;
  uint32_t parallel = 1;
  bool operator==(const LaunchProfile&) const = default;
};

inline constexpr uint32_t kGamingContextMax = 16384;

LaunchProfile launch_profile(const core::Settings& settings, PerformanceStage stage);
// "32768/2", or "32768/2/vision" when the vision runs on the card.
std::string profile_label(const LaunchProfile& profile);
// "launch" ... "--no-tui", then "--set" and each extra setting.
std::vector<std::string> launch_args(const LlmEngine& engine, const core::Settings& settings,
                                     const LaunchProfile& profile,
                                     const std::vector<std::string>& extra_settings);
// "expert-vram=<gib>", "prefill=2048".
std::vector<std::string> expert_settings(double gib);
// Appends "pool-workers=<n>" in the gaming stage.
void pool_workers_setting(PerformanceStage stage, const LlmEngine& engine,
                          std::vector<std::string>& settings);

// The last 400000 bytes of the newest *.engine.log at most five folder
// levels below `folder` (symbolic links not entered), as UTF-8 text; empty
// without one.
std::string read_engine_log_tail(const std::filesystem::path& folder);
// The CPU thread count of the last "<n> CPU threads" line.
std::optional<uint32_t> parse_cpu_threads(std::string_view log);

// ---- status

// Stores the state; for starting the stored note stays, otherwise `note`
// replaces it. The percent is left alone.
void set_llm_state(LlmEngine& engine, LlmState state, std::optional<std::string> note);
// The status, with the note and percent of the launch job while one runs.
LlmStatus llm_status(LlmEngine& engine);
// {"managed", "note", "percent", "state"}.
base::Json llm_status_json(const LlmStatus& status);
// {"gameRoomMib", "stage"}.
base::Json performance_status_json(LlmEngine& engine);
// The progress a line of the engine's output shows: "45%", "1.5 of 3 GB".
std::optional<double> parse_progress_percent(std::string_view line);

// ---- readiness, launch and stop

inline constexpr std::chrono::seconds kLaunchWait{1800};
inline constexpr std::chrono::seconds kOutsideWait{30};

// Polls GET {base}/models every 500 ms until it names a model (its id) or
// the limit has passed. Errors: "cancelled", "대화 모델이 {}초 안에 준비되지
// 않았습니다 ({})", or the HTTP client's text.
boost::asio::awaitable<Result<std::string>> wait_for_model(std::string base_url,
                                                           std::chrono::seconds limit,
                                                           install::CancelFlag cancel,
                                                           const base::Clock& clock);

// Runs the launch command in `job`, then waits for the model (1800 s).
boost::asio::awaitable<Result<std::string>> launch_engine(
    LlmEngineRef engine, core::Settings settings, install::StepContext job, std::string base_url,
    LaunchProfile profile, std::vector<std::string> extra_settings);

// Sleeps for `limit`, then sets `flag`.
boost::asio::awaitable<void> stop_timer(std::chrono::nanoseconds limit, install::CancelFlag flag,
                                        const base::Clock& clock);

// Runs "launch --stop" (killed after the command limit) and watches the port
// until nothing answers there.
boost::asio::awaitable<Result<void>> stop_engine_server(LlmEngineRef engine, uint16_t port);
// stop_engine_server on the port of the last start (0 before any).
boost::asio::awaitable<Result<void>> stop_server_on_port(LlmEngineRef engine);
// Stops a managed engine and sets the state off, or failed with the error.
boost::asio::awaitable<Result<void>> stop_llm(LlmEngineRef engine);

// ---- the server process

// The note of an engine whose server ended without being asked to.
inline constexpr const char* kServerExitedNote = "대화 모델이 예기치 않게 종료되었습니다";

// The failure of a launch onto a port that another program listens on.
std::string port_in_use_text(uint16_t port);
// Before a launch: nothing listens on the port, or only a server of this
// engine's own installation (which the launch replaces); otherwise the
// port text.
Result<void> check_port_before_launch(const LlmEngine& engine, uint16_t port);
// After the model answered: the process of this engine's installation that
// listens on the port, or why what listens there is not the engine.
Result<int> engine_server_on_port(const LlmEngine& engine, uint16_t port);
// Watches the server process `pid` from now on: when it ends before a stop
// or the next launch, the status becomes failed with kServerExitedNote, a
// warning is logged and take_server_exit answers true once.
boost::asio::awaitable<void> watch_server(LlmEngineRef engine, int pid);
// Ends the watch: the end of the server that follows is asked for.
void forget_server(LlmEngine& engine);
// Whether the watched server ended unasked since the last call.
bool take_server_exit(LlmEngine& engine);

// ---- stages

// Where the engine answers and with which model.
struct LlmEndpoint {
  std::string base_url;
  std::string model_id;
  bool operator==(const LlmEndpoint&) const = default;
};

// The game leaves the engine no room on the card: pause instead.
struct NoRoom {};

using StageStart = std::variant<LlmEndpoint, NoRoom>;

boost::asio::awaitable<Result<StageStart>> start_for_stage(LlmEngineRef engine,
                                                           core::Settings settings,
                                                           PerformanceStage stage);
// The service start: the normal stage, from a fresh stage memory.
boost::asio::awaitable<Result<LlmEndpoint>> start_llm(LlmEngineRef engine, core::Settings settings);
// The performance-stage task's switch; answers the stage now in effect.
boost::asio::awaitable<Result<PerformanceStage>> apply_stage(LlmEngineRef engine,
                                                             core::Settings settings,
                                                             PerformanceStage stage,
                                                             bool worker_ready, bool game_running);

// ---- brain settings

// config/brain.json of the data folder.
std::filesystem::path brain_settings_path(const std::filesystem::path& data_dir);
// The voice worker's brain settings as written (pretty, final "\n").
std::string brain_settings_text(const std::filesystem::path& data_dir, const std::string& base_url,
                                const std::string& model_id, const core::Settings& settings);
// Writes them with write_atomic; the path, or the write's error text.
Result<std::filesystem::path> write_brain_settings(const std::filesystem::path& data_dir,
                                                   const std::string& base_url,
                                                   const std::string& model_id,
                                                   const core::Settings& settings);

}  // namespace halvik::engine
