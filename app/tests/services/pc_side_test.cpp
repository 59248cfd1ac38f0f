// The real PC side of a services run: the game watcher with its thread, the
// virtual monitor through this system's display layer, and the bot browser
// with Chromium behind the filtering proxy.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/block_on.hpp"
#include "base/runtime.hpp"
#include "core/data_dir.hpp"
#include "core/settings.hpp"
#include "engine/engine_fixture.hpp"
#include "install/components.hpp"
#include "install/io_threads.hpp"
#include "install/runtime_layout.hpp"
#include "pc/browser.hpp"
#include "pc/vdisplay.hpp"
#include "services/pc_port.hpp"
#include "services/services.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::services {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* kChromium = "/usr/bin/chromium";

// What the watcher's probes saw: how often the watcher thread sampled, and
// whether the thread's own probes have been destroyed (its loop ended).
struct ProbeLog {
  std::atomic<int> thread_samples{0};
  std::atomic<bool> thread_probes_gone{false};
  std::mutex mu;
  std::condition_variable sampled;

  void count_sample() {
    {
      std::lock_guard lock(mu);
      ++thread_samples;
    }
    sampled.notify_all();
  }
  // Waits (at most 10 s) until the watcher thread has sampled `n` times.
  bool wait_samples(int n) {
    std::unique_lock lock(mu);
    return sampled.wait_for(lock, std::chrono::seconds(10),
                            [&] { return thread_samples.load() >= n; });
  }
};

// A desktop whose foreground program is always the same one (a registered
// game unless told otherwise).
class GameProbes : public pc::GameProbes {
 public:
  GameProbes(std::shared_ptr<ProbeLog> log, bool for_thread,
             std::string program = "/games/Starfall/starfall.exe")
      : log_(std::move(log)), for_thread_(for_thread), program_(std::move(program)) {}
  ~GameProbes() override {
    if (for_thread_) log_->thread_probes_gone = true;
  }
  pc::ForegroundSample sample_foreground() override {
    if (for_thread_) log_->count_sample();
    pc::ForegroundSample s;
    s.path = program_;
    s.pid = 4242;
    return s;
  }
  bool is_process_running(uint32_t) override { return true; }
  std::vector<std::string> running_process_paths() override { return {program_}; }
  std::unique_ptr<pc::GameProbes> open() override {
    return std::make_unique<GameProbes>(log_, true, program_);
  }

 private:
  std::shared_ptr<ProbeLog> log_;
  bool for_thread_;
  std::string program_;
};

TEST(RealPcSide, GameWatcherRunsItsThreadAndItsStopJoinsIt) {
  install::testing::test_logger();
  auto log = std::make_shared<ProbeLog>();
  PcSideOptions options;
  options.game_probes = [log] { return std::make_unique<GameProbes>(log, false); };
  options.watcher_timing = {1, std::chrono::milliseconds(1)};
  auto pc = system_pc_side(options);
  core::GameSettings settings;
  settings.games = {"starfall.exe"};
  auto watcher = pc->start_game_watcher(settings);
  EXPECT_TRUE(watcher->first_scan_found());
  EXPECT_TRUE(watcher->is_game_mode_on());
  EXPECT_TRUE(watcher->game_detected());
  const Json status = watcher->game_status_json();
  EXPECT_EQ(status["name"], "starfall");
  EXPECT_EQ(status["reason"], pc::game_reason_json(pc::GameReason{}));
  // The watcher thread samples on its own.
  EXPECT_TRUE(log->wait_samples(2));
  watcher->stop();
  // Joined: the thread has ended and released its probes.
  EXPECT_TRUE(log->thread_probes_gone.load());
  const int samples = log->thread_samples.load();
  watcher->stop();  // a second stop is harmless
  EXPECT_EQ(log->thread_samples.load(), samples);
}

TEST(RealPcSide, GameWatcherOffStartsNoThread) {
  auto log = std::make_shared<ProbeLog>();
  PcSideOptions options;
  options.game_probes = [log] { return std::make_unique<GameProbes>(log, false); };
  auto pc = system_pc_side(options);
  core::GameSettings settings;
  settings.games = {"starfall.exe"};
  settings.detect = false;
  auto watcher = pc->start_game_watcher(settings);
  EXPECT_FALSE(watcher->first_scan_found());
  EXPECT_FALSE(watcher->is_game_mode_on());
  EXPECT_EQ(watcher->game_status_json(), Json(nullptr));
  watcher->stop();
  EXPECT_EQ(log->thread_samples.load(), 0);
}

TEST(RealPcSide, NoVirtualMonitorWithoutTheDisplayDriver) {
  auto pc = system_pc_side();
  ASSERT_FALSE(pc::system_display_system().supported());
  auto monitor = pc->virtual_monitor_on();
  ASSERT_FALSE(monitor);
  EXPECT_EQ(monitor.error(), "가상 모니터 드라이버가 설치되지 않았습니다");
  pc->virtual_monitor_off();  // nothing to turn off; never fails
}

TEST(RealPcSide, TheBrowserComponentIsTheBrowserProgramAndTheOthersTheirMarkers) {
  halvik::testing::TempDir dir;
  const fs::path program = dir.path() / "chromium";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
  struct Case {
    fs::path program;
    std::string id;
    bool done;
  };
  const std::vector<Case> cases = {
      {program, "browser", true},     {dir.path() / "missing", "browser", false},
      {dir.path(), "browser", false},  // a folder is no program
      {program, "settings", false},   {program, "worker", false},
  };
  for (const auto& c : cases) {
    PcSideOptions options;
    options.browser_program = c.program;
    EXPECT_EQ(system_pc_side(options)->is_step_done(dir.path(), c.id), c.done)
        << c.program << " " << c.id;
  }
  // The settings step counts once its marker holds its fingerprint, so the
  // run hands the runtime's environment to the voice worker.
  const fs::path data = dir.path() / "data";
  const fs::path src = core::default_settings().voice_worker.cwd;
  for (const auto& component : install::component_list()) {
    if (component->id() != "settings") continue;
    ASSERT_TRUE(core::write_atomic(install::done_marker_path(data, "settings"),
                                   component->fingerprint(data, src)));
  }
  EXPECT_TRUE(system_pc_side()->is_step_done(data, "settings"));
  ASSERT_TRUE(core::write_atomic(install::done_marker_path(data, "settings"), "other"));
  EXPECT_FALSE(system_pc_side()->is_step_done(data, "settings"));
}

class RealPcSideChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no chromium";
    install::testing::test_logger();
    runtime_.start(2);
  }
  template <class F>
  auto run(F make) {
    return base::block_on(runtime_.executor(), std::move(make));
  }
  base::Runtime runtime_{2};
  halvik::testing::TempDir dir_;
};

TEST_F(RealPcSideChromium, StartsChromiumHeadlessAndStopsItThroughBrowserClose) {
  install::testing::LogCapture capture;
  PcSideOptions options;
  options.browser_program = kChromium;
  // Long enough that only Browser.close ends it: the kill would come after.
  options.browser.exit_limit = std::chrono::seconds(60);
  auto pc = system_pc_side(options);
  BrowserConfig config{dir_.path() / "runtime" / "chrome" / "chrome-win64" / "chrome.exe",
                       dir_.path() / "browser" / "profile", std::nullopt};
  auto started = run([&] { return pc->start_bot_browser(config); });
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<BotBrowser> browser = *started;
  EXPECT_TRUE(browser->running());
  const std::string cdp = browser->cdp_url();
  ASSERT_TRUE(cdp.starts_with("http://127.0.0.1:")) << cdp;
  auto version = run([cdp] { return pc::devtools_version(cdp); });
  ASSERT_TRUE(version);
  EXPECT_TRUE((*version)["webSocketDebuggerUrl"].is_string());

  run([&] { return browser->stop(); });
  EXPECT_FALSE(browser->running());
  auto after = run([cdp] { return pc::devtools_version(cdp, std::chrono::milliseconds(500)); });
  EXPECT_FALSE(after);
  bool stopped = false, killed = false;
  for (const auto& line : capture.lines()) {
    stopped = stopped || line.find("bot browser stopped") != std::string::npos;
    killed = killed || line.find("killing it") != std::string::npos;
  }
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(killed);
  run([&] { return browser->stop(); });  // a second stop finds nothing to stop
}

TEST_F(RealPcSideChromium, AMissingBrowserProgramFailsTheStart) {
  PcSideOptions options;
  options.browser_program = dir_.path() / "no-such-chromium";
  auto pc = system_pc_side(options);
  BrowserConfig config{kChromium, dir_.path() / "profile", std::nullopt};
  auto started = run([&] { return pc->start_bot_browser(config); });
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("Chrome을 실행하지 못했습니다"), std::string::npos)
      << started.error();
}

// A services start with the real PC side that gets past the bot browser and
// then fails: what it started of the PC side is stopped on the way out.
class ServicesWithTheRealPcSide : public engine::testing::EngineFixture {};

TEST_F(ServicesWithTheRealPcSide, AStartFailingAfterTheBrowserClosesItAndJoinsTheWatcher) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << "no chromium";
  install::testing::LogCapture capture;
  const Json written{{"llm", {{"port", port}}},
                     {"features", {{"browser", true}}},
                     {"game", {{"detect", true}, {"games", {"starfall.exe"}}}}};
  fs::create_directories(core::settings_path(data).parent_path());
  std::ofstream(core::settings_path(data), std::ios::binary) << written.dump(2);
  // A folder where the collection settings go: the start fails there, after
  // the browser phase and before the voice worker.
  fs::create_directories(data / "config" / "collect.json" / "in the way");

  auto log = std::make_shared<ProbeLog>();
  PcSideOptions options;
  options.browser_program = kChromium;
  options.browser.exit_limit = std::chrono::seconds(60);
  options.game_probes = [log] {
    return std::make_unique<GameProbes>(log, false, "/usr/bin/editor");
  };
  options.watcher_timing = {1, std::chrono::milliseconds(1)};
  boost::asio::io_context unused;
  ServicesEnvironment env;
  env.io = &unused;
  env.pc = system_pc_side(options);
  env.token_env = [] { return std::optional<std::string>("token-of-the-test"); };

  auto result = run(start_all_services(data, engine, env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("could not write the collection settings: ", 0), 0u)
      << result.error();
  bool ready = false, stopped = false, killed = false;
  for (const auto& line : capture.lines()) {
    ready = ready || line.find("bot browser ready") != std::string::npos;
    stopped = stopped || line.find("bot browser stopped") != std::string::npos;
    killed = killed || line.find("killing it") != std::string::npos;
  }
  EXPECT_TRUE(ready);
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(killed);
  // The watcher thread ran and was joined before the error came back.
  EXPECT_GE(log->thread_samples.load(), 1);
  EXPECT_TRUE(log->thread_probes_gone.load());
  EXPECT_EQ(engine::llm_status(*engine).state, engine::LlmState::off);
}

}  // namespace
}  // namespace halvik::services
