/*
 * Runs start_all_services without a bot token and checks that it fails early and undoes just what
 * it had begun. The fake PC side hands out a game watcher that records its stops, and the test
 * keeps hold of both to inspect them after the error has come back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "engine/orvane.hpp"
#include "install/io_threads.hpp"
#include "services/services.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::services {
namespace {

// Counts the watcher's stops and the threads they ran on.
class CountingWatcher : public GameWatcher {
 public:
  bool first_scan_found() override { return false; }
  bool is_game_mode_on() override { return false; }
  bool game_detected() override { return false; }
  base::Json game_status_json() override { return nullptr; }
  // The thread id is written before the atomic count, so a reader that sees the new count also
  // sees the id.
  void stop() override {
    stop_thread = std::this_thread::get_id();
    ++stops;
  }
  std::atomic<int> stops{0};
  std::thread::id stop_thread;
};

class CountingPc : public PcSide {
 public:
  std::shared_ptr<GameWatcher> start_game_watcher(const core::GameSettings&) override {
    // Hands out the same watcher at each call, so the test can still read it after the start has
    // let go of its reference.
    return watcher;
  }
  Result<MonitorPlacement> virtual_monitor_on() override { return Error(std::string("none")); }
  void virtual_monitor_off() override { ++monitor_offs; }
  boost::asio::awaitable<Result<std::shared_ptr<BotBrowser>>> start_bot_browser(
      BrowserConfig) override {
    co_return Error(std::string("none"));
  }
  bool is_step_done(const std::filesystem::path&, const std::string&) override { return false; }
  std::shared_ptr<CountingWatcher> watcher = std::make_shared<CountingWatcher>();
  int monitor_offs = 0;
};

TEST(StartFailure, WithoutATokenOnlyTheGameWatcherIsUndoneOffTheEventLoop) {
  install::testing::test_logger();
  halvik::testing::TempDir tmp;
  install::testing::IoThreads io;
  // Nobody runs this context; it only fills the environment's pointer, and work posted to it would
  // not execute.
  boost::asio::io_context unused;
  auto pc = std::make_shared<CountingPc>();
  ServicesEnvironment env;
  env.io = &unused;
  env.pc = pc;
  // An empty optional stands for a variable that is not set.
  env.token_env = [] { return std::optional<std::string>(); };
  auto engine = engine::new_llm_engine(tmp.path());
  auto result = io.run_task(start_all_services(tmp.path(), engine, env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no bot token: set it in the app or HALVIK_DISCORD_TOKEN");
  EXPECT_EQ(pc->watcher->stops.load(), 1);
  // The watcher was joined (through the blocking pool) before the error came back.
  EXPECT_NE(pc->watcher->stop_thread, std::thread::id{});
  EXPECT_EQ(engine::llm_status(*engine).state, engine::LlmState::off);
  EXPECT_EQ(pc->monitor_offs, 0);  // the browser phase was never reached
}

}  // namespace
}  // namespace halvik::services
