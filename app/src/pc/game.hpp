#pragma once

// Whether the user is playing a game, so that the local language model can
// step back meanwhile. A watcher thread samples the foreground window every
// 2 seconds and classifies its program by fixed rules; a recognised game
// stays current for as long as its process runs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/settings.hpp"

namespace halvik::pc {

// Whether `name` (a lower-cased program file name) is on `list`: an entry
// matches when, trimmed and lower-cased, it equals the name with or without
// ".exe" appended.
bool program_name_matches(std::string_view name, const std::vector<std::string>& list);

// The last component of a path (split at "\" and "/"), lower-cased.
std::string program_file_name(std::string_view path);

// The pieces of a path between "\" and "/", empty ones left out.
std::vector<std::string> path_components(std::string_view path);

struct GameReason {
  enum class Kind { fullscreen, borderless, launcher, registered } kind = Kind::registered;
  std::string launcher;  // for launcher: "Battle.net", "Steam", "Epic" or "Riot"
  bool operator==(const GameReason&) const = default;
};
base::Json game_reason_json(const GameReason& reason);
// Fullscreen, Borderless, Registered or Launcher("Steam").
std::string game_reason_log(const GameReason& reason);

struct BattleNetEntry {
  std::string folder;
  std::string name;
  std::string launcher = "Battle.net";
  bool operator==(const BattleNetEntry&) const = default;
};

std::optional<BattleNetEntry> battle_net_entry(std::string_view display_name,
                                               std::string_view publisher,
                                               std::string_view uninstall_string,
                                               std::string_view install_location);

struct LauncherGame {
  std::string launcher;
  std::string game;
  bool operator==(const LauncherGame&) const = default;
};
std::optional<LauncherGame> launcher_game_folder(std::string_view path,
                                                 const std::vector<BattleNetEntry>& entries);
std::string game_display_name(std::string_view path, const std::vector<BattleNetEntry>& entries);

// One look at the foreground window.
struct ForegroundSample {
  std::optional<std::string> path;  // the program file of the window's process
  uint32_t pid = 0;
  bool covers_monitor = false;
  bool frameless = false;
  double gpu_3d = 0;  // percent
  bool d3d_fullscreen = false;
  std::vector<BattleNetEntry> entries;
};

std::optional<GameReason> classify_program(const ForegroundSample& sample, bool fullscreen,
                                           const core::GameSettings& settings,
                                           const std::vector<BattleNetEntry>& entries);

struct CurrentGame {
  GameReason reason;
  std::string name;
  uint32_t pid = 0;
  bool operator==(const CurrentGame&) const = default;
};

enum class GameUpdateKind { on, off, unchanged };
struct GameUpdate {
  GameUpdateKind kind = GameUpdateKind::unchanged;
  std::optional<CurrentGame> game;  // the new game for on
};

// What the watcher asks of the system; the real one looks at the X server's
// active window and /proc, a test gives its own.
class GameProbes {
 public:
  virtual ~GameProbes() = default;
  virtual ForegroundSample sample_foreground() = 0;
  virtual bool is_process_running(uint32_t pid) = 0;
  virtual std::vector<std::string> running_process_paths() = 0;
  // A fresh set for a new thread (its own GPU query and launcher scan).
  virtual std::unique_ptr<GameProbes> open() = 0;
};
std::unique_ptr<GameProbes> system_game_probes();

GameUpdate update_game_state(std::optional<CurrentGame>& current, const ForegroundSample& sample,
                             const core::GameSettings& settings, GameProbes& probes);

class GameWatcher {
 public:
  GameWatcher() = default;
  ~GameWatcher();  // stops and joins like stop_game_watcher
  GameWatcher(const GameWatcher&) = delete;
  GameWatcher& operator=(const GameWatcher&) = delete;

  struct Shared {
    std::mutex mutex;
    std::optional<CurrentGame> current;
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::mutex thread_mutex;
  std::optional<std::thread> thread;
  bool started_with_game = false;
};

// The sleep between samples, in 100 ms steps (20 steps); tests shorten it.
struct WatcherTiming {
  int steps = 20;
  std::chrono::milliseconds step{100};
};

std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings& settings);
std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings& settings,
                                                std::unique_ptr<GameProbes> probes,
                                                WatcherTiming timing = {});
bool is_game_mode_on(GameWatcher& watcher);
base::Json game_status_json(GameWatcher& watcher);
void stop_game_watcher(GameWatcher& watcher);

}  // namespace halvik::pc
