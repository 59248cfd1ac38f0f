#pragma once

// What a run of the services uses of PC control and of the installer: the
// game watcher, the virtual monitor, the bot browser and the installer's
// completion check. Each is an interface so that the real components can be
// put behind it; `system_pc_side` gives what this system has: a game watcher
// that finds no game, no virtual monitor, no bot browser program and no
// installed component.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/settings.hpp"

namespace halvik::services {

class GameWatcher {
 public:
  virtual ~GameWatcher() = default;
  // Whether the first scan found a registered or launcher game.
  virtual bool first_scan_found() = 0;
  virtual bool is_game_mode_on() = 0;
  virtual bool game_detected() = 0;
  // The current game as a JSON object, or null.
  virtual base::Json game_status_json() = 0;
  // Sets the stop flag and joins the watcher thread: blocks the caller.
  virtual void stop() = 0;
};

// The virtual monitor's placement.
struct MonitorPlacement {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 1280;
  uint32_t height = 720;
};

struct BrowserConfig {
  std::filesystem::path chrome_exe;
  std::filesystem::path profile_dir;
  std::optional<MonitorPlacement> monitor;
};

class BotBrowser {
 public:
  virtual ~BotBrowser() = default;
  virtual uint16_t devtools_port() = 0;
  // Whether the Chrome process still runs.
  virtual bool running() = 0;
  // Closes Chrome over DevTools, kills it after 5 s; logs, never fails.
  virtual boost::asio::awaitable<void> stop() = 0;
};

class PcSide {
 public:
  virtual ~PcSide() = default;
  virtual std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings& game) = 0;
  virtual Result<MonitorPlacement> virtual_monitor_on() = 0;
  // A failure is only logged.
  virtual void virtual_monitor_off() = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
      BrowserConfig config) = 0;
  // Whether an installer component ("browser", "settings", ...) is installed.
  virtual bool is_step_done(const std::filesystem::path& data_dir, const std::string& id) = 0;
};

std::shared_ptr<PcSide> system_pc_side();

// runtime/chrome/chrome-win64/chrome.exe and browser/profile in the data folder.
std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir);

}  // namespace halvik::services
