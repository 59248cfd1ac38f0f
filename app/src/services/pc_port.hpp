#pragma once

// What a run of the services uses of PC control and of the installer: the
// game watcher, the virtual monitor, the bot browser and the installer's
// completion check. Each is an interface so that tests can put fakes behind
// it; `system_pc_side` gives the real ones: the game watcher with its
// watcher thread (pc/game.hpp), the virtual monitor through the display
// system (which on a system without the display driver model answers that
// the driver is not there), and the bot browser with its filtering proxy
// (pc/browser.hpp). This system runs its own Chromium as the bot browser:
// the installer's browser component counts as installed when that program
// is there; the other components when their markers say so.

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
#include "pc/browser.hpp"
#include "pc/game.hpp"

namespace halvik::pc {
class DisplaySystem;
}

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
  // The address (with its token) through which the voice worker reaches
  // the browser's DevTools.
  virtual std::string cdp_url() = 0;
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

// What the real PC side uses; tests shorten the times or give their own
// probes and display system.
struct PcSideOptions {
  // The browser program run in place of the installed one.
  std::filesystem::path browser_program = "/usr/bin/chromium";
  pc::BrowserOptions browser;
  // The game watcher's probes; the system's when empty.
  std::function<std::unique_ptr<pc::GameProbes>()> game_probes;
  pc::WatcherTiming watcher_timing;
  // The display system of the virtual monitor; the system's when null.
  // Must outlive the PC side.
  pc::DisplaySystem* display = nullptr;
};

std::shared_ptr<PcSide> system_pc_side(PcSideOptions options = {});

// runtime/chrome/chrome-win64/chrome.exe and browser/profile in the data folder.
std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir);

}  // namespace halvik::services
