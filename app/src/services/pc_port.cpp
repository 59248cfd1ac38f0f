/*
 * Adapts the free functions of pc/ and the installer's component checks to the interfaces that a
 * run of the services holds. SystemPcSide starts a watcher or a browser and wraps the handle it
 * gets in a RealGameWatcher or RealBotBrowser, whose methods hand each call on with that handle.
 * The PcSideOptions given to system_pc_side are kept as long as the object lives and decide at
 * each call which probes, display system and browser program are used.
 */
#include "services/pc_port.hpp"

#include <system_error>
#include <utility>

#include "core/logs.hpp"
#include "core/settings.hpp"
#include "install/components.hpp"
#include "install/installer.hpp"
#include "pc/vdisplay.hpp"

namespace halvik::services {

namespace {

class RealGameWatcher : public GameWatcher {
 public:
  explicit RealGameWatcher(std::shared_ptr<pc::GameWatcher> watcher)
      : watcher_(std::move(watcher)) {}
  bool first_scan_found() override { return watcher_->started_with_game; }
  bool is_game_mode_on() override { return pc::is_game_mode_on(*watcher_); }
  bool game_detected() override { return pc::is_game_mode_on(*watcher_); }
  base::Json game_status_json() override { return pc::game_status_json(*watcher_); }
  void stop() override { pc::stop_game_watcher(*watcher_); }

 private:
  std::shared_ptr<pc::GameWatcher> watcher_;
};

class RealBotBrowser : public BotBrowser {
 public:
  RealBotBrowser(std::shared_ptr<pc::BotBrowser> browser, pc::BrowserOptions options)
      : browser_(std::move(browser)), options_(std::move(options)) {}
  std::string cdp_url() override { return pc::cdp_url(*browser_); }
  bool running() override { return pc::bot_browser_running(*browser_); }
  boost::asio::awaitable<void> stop() override {
    // The awaitable is lazy: this object must still exist when the wait on it begins. From then on
    // the handle and the options are locals of the coroutine, so the members are not read again.
    std::shared_ptr<pc::BotBrowser> browser = browser_;
    pc::BrowserOptions options = options_;
    auto stopping = pc::stop_bot_browser(std::move(browser), std::move(options));
    co_await std::move(stopping);
  }

 private:
  std::shared_ptr<pc::BotBrowser> browser_;
  pc::BrowserOptions options_;
};

class SystemPcSide : public PcSide {
 public:
  explicit SystemPcSide(PcSideOptions options) : options_(std::move(options)) {}

  std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings& game) override {
    // The factory is called for each start, so that every watcher owns probes of its own.
    auto probes = options_.game_probes ? options_.game_probes() : pc::system_game_probes();
    auto watcher = pc::start_game_watcher(game, std::move(probes), options_.watcher_timing);
    return std::make_shared<RealGameWatcher>(std::move(watcher));
  }

  Result<MonitorPlacement> virtual_monitor_on() override {
    HALVIK_TRY_ASSIGN(pc::DisplayRect rect, pc::virtual_monitor_on(display()));
    return MonitorPlacement{rect.x, rect.y, rect.width, rect.height};
  }

  void virtual_monitor_off() override { pc::virtual_monitor_off(display()); }

  boost::asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
      BrowserConfig config) override {
    // Everything of this object is copied before the first wait.
    std::filesystem::path program = options_.browser_program;
    pc::BrowserOptions options = options_.browser;
    std::optional<pc::MonitorRect> monitor;
    if (config.monitor) {
      monitor = pc::MonitorRect{config.monitor->x, config.monitor->y, config.monitor->width,
                                config.monitor->height};
    }
    // The program comes from the options, not from config.chrome_exe. The options are copied into
    // the start, since the same ones are moved into the RealBotBrowser below for its stop.
    auto starting = pc::start_bot_browser(std::move(program), config.profile_dir, monitor, options);
    auto started = co_await std::move(starting);
    if (!started) co_return Error(started.error());
    std::shared_ptr<BotBrowser> browser =
        std::make_shared<RealBotBrowser>(std::move(*started), std::move(options));
    co_return browser;
  }

  // Whether the installer's markers count the component as installed (the
  // browser component: whether this system's browser program is there).
  bool is_step_done(const std::filesystem::path& data_dir, const std::string& id) override {
    install::InstallSources sources = install::install_sources();
    // Set before component_list builds the components, so that the browser's check looks for the
    // program that start_bot_browser would run.
    sources.browser_program = options_.browser_program;
    const std::filesystem::path python_src = core::default_settings().voice_worker.cwd;
    for (const auto& component : install::component_list(sources)) {
      if (component->id() == id) return install::is_step_done(data_dir, python_src, *component);
    }
    // An id that no component has counts as not installed.
    return false;
  }

 private:
  pc::DisplaySystem& display() {
    return options_.display ? *options_.display : pc::system_display_system();
  }

  PcSideOptions options_;
};

}  // namespace

std::shared_ptr<PcSide> system_pc_side(PcSideOptions options) {
  return std::make_shared<SystemPcSide>(std::move(options));
}

// Only composes the path: /data gives /data/browser/profile, and nothing is created on disk.
std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "browser" / "profile";
}

}  // namespace halvik::services
