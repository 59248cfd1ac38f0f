#include "services/pc_port.hpp"

#include "core/logs.hpp"

namespace halvik::services {

namespace {

// This system has no game watcher: no program is ever taken for a game.
class NoGameWatcher : public GameWatcher {
 public:
  bool first_scan_found() override { return false; }
  bool is_game_mode_on() override { return false; }
  bool game_detected() override { return false; }
  base::Json game_status_json() override { return nullptr; }
  void stop() override {}
};

class SystemPcSide : public PcSide {
 public:
  std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings&) override {
    return std::make_shared<NoGameWatcher>();
  }
  Result<MonitorPlacement> virtual_monitor_on() override {
    return Error("the virtual display driver is not available on this system");
  }
  void virtual_monitor_off() override {}
  boost::asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
      BrowserConfig) override {
    co_return Error("the bot browser is not available on this system");
  }
  bool is_step_done(const std::filesystem::path&, const std::string&) override { return false; }
};

}  // namespace

std::shared_ptr<PcSide> system_pc_side() { return std::make_shared<SystemPcSide>(); }

std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "browser" / "profile";
}

}  // namespace halvik::services
