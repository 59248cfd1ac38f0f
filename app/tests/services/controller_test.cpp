/*
 * Drives a services controller through start, stop, failure and clean-up, with a fake launcher and
 * fake runs in place of real services. The fixture and the launcher share one struct: a test
 * starts the controller, stores an outcome in the struct and notifies, and the launcher's
 * suspended start() then hands that outcome back. Since a start ends asynchronously, tests wait
 * for the start task before they check the state it leaves. The fakes count the calls they get, so
 * a test can also check that a run was stopped exactly once.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "base/notify.hpp"
#include "base/oneshot.hpp"
#include "engine/system.hpp"
#include "install/io_threads.hpp"
#include "services/control.hpp"

namespace halvik::services {
namespace {

namespace asio = boost::asio;
using base::Json;
using install::testing::IoThreads;
using install::testing::LogCapture;

// A run whose stop answers what the test says.
class FakeRun : public RunningServices {
 public:
  explicit FakeRun(Result<void> stop_result) : stop_result_(std::move(stop_result)) {}
  asio::awaitable<Result<void>> stop() override {
    // An asio::awaitable starts lazily, so this counts stops that were awaited, not mere calls of
    // stop().
    ++stops;
    co_return stop_result_;
  }
  Json status(std::chrono::steady_clock::time_point) override {
    return Json{{"worker", Json{{"connected", false}}},
                {"voiceMembers", Json::array()},
                {"missed", Json::array()},
                {"browser", Json{{"state", "off"}, {"note", nullptr}}}};
  }
  // Keeps the speeds in the order they arrive, so a test can tell the one delivered at the start
  // from a later change.
  void set_tts_speed(double speed) override { speeds.push_back(speed); }
  int stops = 0;
  std::vector<double> speeds;

 private:
  Result<void> stop_result_;
};

// A launcher whose start waits until the test releases it.
class FakeLauncher : public ServiceLauncher {
 public:
  struct Shared {
    // Guards the fields the launcher reads or changes. The wait on release happens without it, so
    // a suspended start() does not block cancel().
    std::mutex mu;
    // Must be filled before release is notified, because start() dereferences it without a check.
    std::optional<Result<StartedRun>> outcome;
    base::Notify release;
    int cancels = 0;
    int clears = 0;
    std::string llm_state = "off";
    Result<void> cleanup = Ok();
  };
  explicit FakeLauncher(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  asio::awaitable<Result<StartedRun>> start() override {
    // This copy lives in the coroutine frame and keeps the shared state alive while the start is
    // suspended, even if the launcher is gone by then.
    auto s = s_;
    co_await s->release.notified();
    // Locked only after the wait: a std::mutex held across a suspension would block the other
    // methods and might be unlocked on a different thread.
    std::lock_guard lock(s->mu);
    // Moves the value out but leaves the optional engaged, so a test must store a fresh outcome
    // for every start.
    co_return std::move(*s->outcome);
  }
  // The text that the tests put into error messages to see it replaced by [비밀값].
  std::vector<std::string> secret_values() override { return {"topsecret-value"}; }
  void clear_cancel() override {
    std::lock_guard lock(s_->mu);
    ++s_->clears;
  }
  void cancel() override {
    std::lock_guard lock(s_->mu);
    ++s_->cancels;
  }
  Json llm_status() override {
    std::lock_guard lock(s_->mu);
    return Json{
        {"state", s_->llm_state}, {"managed", true}, {"percent", nullptr}, {"note", nullptr}};
  }
  asio::awaitable<Result<void>> cleanup() override {
    std::lock_guard lock(s_->mu);
    co_return s_->cleanup;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    install::testing::test_logger();
    ControllerOptions options;
    options.executor = io.executor();
    auto probe = std::make_shared<engine::SystemSource>();
    probe->memory = [] { return engine::MemoryInfo{1000, 2000}; };
    // Counts the queries and answers with no output. It captures the fixture, so the probe must
    // not be called after the fixture is gone.
    probe->nvidia_smi = [this](const std::vector<std::string>&, std::chrono::milliseconds) {
      ++gpu_queries;
      return std::optional<std::string>();
    };
    options.system = probe;
    controller = new_services_controller(std::make_unique<FakeLauncher>(shared), options);
  }

  // Ends a pending start. The outcome is stored before the notification because start() reads it
  // on waking, and the lock is dropped first so that start() can take it. The wait at the end lets
  // callers check the final state at once.
  void finish_start(Result<StartedRun> outcome) {
    {
      std::lock_guard lock(shared->mu);
      shared->outcome = std::move(outcome);
    }
    shared->release.notify_one();
    // The coroutine uses the closure's captured pointer. The closure is a temporary, but it lasts
    // until run_task has returned, because both are in the same full expression.
    io.run_task([this]() -> asio::awaitable<bool> {
      co_await controller->wait_start_task();
      co_return true;
    }());
  }
  StartedRun run_with(std::shared_ptr<FakeRun> run) {
    return StartedRun{std::move(run), ServiceEvents{}};
  }
  Result<void> stop() { return io.run_task(controller->stop_services()); }

  // Members are destroyed in reverse order, so the controller goes before io, whose executor it
  // was given.
  IoThreads io;
  std::shared_ptr<FakeLauncher::Shared> shared = std::make_shared<FakeLauncher::Shared>();
  std::atomic<int> gpu_queries{0};
  std::shared_ptr<ServicesController> controller;
};

// Walks one run through Stopped, Starting, Running and back to Stopped, trying a request that each
// of the first three states must refuse.
TEST_F(ControllerTest, RefusesInEveryStateThatDoesNotAllowIt) {
  EXPECT_EQ(controller->run_state(), ServiceRunState::kStopped);
  EXPECT_EQ(stop().error(), "cannot stop while Stopped");

  ASSERT_TRUE(controller->start_services());
  // The state stays Starting for as long as the test likes, because the fake start() waits for
  // release.
  EXPECT_EQ(controller->run_state(), ServiceRunState::kStarting);
  EXPECT_EQ(controller->start_services().error(), "cannot start while Starting");

  auto run = std::make_shared<FakeRun>(Ok());
  finish_start(run_with(run));
  EXPECT_EQ(controller->run_state(), ServiceRunState::kRunning);
  EXPECT_EQ(controller->start_services().error(), "cannot start while Running");

  ASSERT_TRUE(stop());
  EXPECT_EQ(run->stops, 1);
  EXPECT_EQ(controller->run_state(), ServiceRunState::kStopped);
  // A stop keeps the time of the last start.
  EXPECT_TRUE(controller->started_at().has_value());
}

// The launcher's error contains a secret value, which must be masked in last_error(), in the
// dashboard and in the log line alike.
TEST_F(ControllerTest, AFailedStartIsMaskedKeptAndAllowsANewStart) {
  LogCapture logs;
  ASSERT_TRUE(controller->start_services());
  finish_start(Error(std::string("could not reach Discord: bad topsecret-value")));
  EXPECT_EQ(controller->run_state(), ServiceRunState::kFailed);
  EXPECT_EQ(controller->last_error(), "could not reach Discord: bad [비밀값]");
  EXPECT_EQ(stop().error(), "cannot stop while Failed");
  auto dash = io.run_task(controller->dashboard_status());
  EXPECT_EQ(dash["state"], "failed");
  EXPECT_EQ(dash["error"], "could not reach Discord: bad [비밀값]");

  // A failed run refuses a stop but accepts a new start, which drops the old error at once, before
  // its own outcome is known.
  ASSERT_TRUE(controller->start_services());
  EXPECT_EQ(controller->last_error(), std::nullopt);
  finish_start(Error(std::string("again")));
  bool logged = false;
  for (const auto& l : logs.lines()) {
    logged =
        logged || l.find("the services did not start: could not reach Discord: bad [비밀값]") !=
                      std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// The same "cancelled" error ends in two ways: with the engine state "off" the controller comes to
// rest as Stopped without an error, with "failed" it ends Failed and keeps the text. If the start
// succeeds in spite of the cancel, the result of stopping that run decides.
TEST_F(ControllerTest, AStopWhileStartingCancelsTheStart) {
  struct Case {
    const char* name;
    bool started;
    Result<void> stop_result;
    std::string llm_state;
    ServiceRunState end;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"cancelled in the engine step", false, Ok(), "off", ServiceRunState::kStopped, std::nullopt},
      {"failed with the engine failed", false, Ok(), "failed", ServiceRunState::kFailed,
       "cancelled"},
      {"started, stopped cleanly", true, Ok(), "ready", ServiceRunState::kStopped, std::nullopt},
      {"started, stop failed", true, Error(std::string("engine stuck")), "ready",
       ServiceRunState::kFailed, "engine stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared->llm_state = c.llm_state;
    ASSERT_TRUE(controller->start_services());
    // Success here means only that the stop was accepted; the state settles when the start ends.
    ASSERT_TRUE(stop());  // succeeds at once
    EXPECT_EQ(controller->run_state(), ServiceRunState::kStarting);
    auto run = std::make_shared<FakeRun>(c.stop_result);
    if (c.started) {
      finish_start(run_with(run));
      // A run that came up after the cancel must still be stopped, or it would keep running
      // unnoticed.
      EXPECT_EQ(run->stops, 1);
    } else {
      finish_start(Error(std::string("cancelled")));
    }
    EXPECT_EQ(controller->run_state(), c.end);
    EXPECT_EQ(controller->last_error(), c.error);
  }
  // The shared counters add up over the whole table: four cases with one stop and one start each
  // give four cancels and four clears.
  EXPECT_EQ(shared->cancels, 4);
  EXPECT_EQ(shared->clears, 4);
}

// A stop races the end of a start, landing at every moment from before the
// start's result to after the state has become Running: it is never lost,
// whichever state it finds.
TEST_F(ControllerTest, AStopRacingTheEndOfAStartIsNeverLost) {
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(controller->start_services());
    auto run = std::make_shared<FakeRun>(Ok());
    {
      std::lock_guard lock(shared->mu);
      shared->outcome = run_with(run);
    }
    // A meeting point for both threads: each adds one and spins until it reads 2, so they leave it
    // at nearly the same moment.
    std::atomic<int> ready{0};
    Result<void> stopped = Ok();
    std::thread stopper([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      // A spin of a different length each round moves the stop across the
      // end of the start.
      std::atomic<int> spins{0};
      // The length runs from 0 to 96 * 20 = 1920 steps and then repeats, so round 97 spins 0 times
      // again. Over 4000 rounds each length comes up at least 41 times.
      while (spins.fetch_add(1, std::memory_order_relaxed) < (round % 97) * 20) {
      }
      stopped = stop();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    shared->release.notify_one();
    // The join makes `stopped` readable here without a lock. The start task is still awaited
    // afterwards, because a stop that finds the state Starting returns before the run has ended.
    stopper.join();
    io.run_task([this]() -> asio::awaitable<bool> {
      co_await controller->wait_start_task();
      co_return true;
    }());
    ASSERT_TRUE(stopped) << "round " << round << ": " << stopped.error();
    ASSERT_EQ(controller->run_state(), ServiceRunState::kStopped) << "round " << round;
    // Exactly one: 0 would be a lost stop, 2 a run stopped by both paths.
    ASSERT_EQ(run->stops, 1) << "round " << round;
  }
}

TEST_F(ControllerTest, TheRememberedSpeedReachesTheNextRun) {
  // Returns false because no run is there to take the speed; the value is still kept and is the
  // first one the next run receives.
  EXPECT_FALSE(controller->set_tts_speed(1.25));
  ASSERT_TRUE(controller->start_services());
  auto run = std::make_shared<FakeRun>(Ok());
  finish_start(run_with(run));
  EXPECT_EQ(run->speeds, std::vector<double>{1.25});
  EXPECT_TRUE(controller->set_tts_speed(1.5));
  EXPECT_EQ(run->speeds, (std::vector<double>{1.25, 1.5}));
}

TEST_F(ControllerTest, AFailedStopEndsFailedWithTheMaskedError) {
  ASSERT_TRUE(controller->start_services());
  finish_start(run_with(std::make_shared<FakeRun>(Error(std::string("stop topsecret-value")))));
  EXPECT_EQ(stop().error(), "stop [비밀값]");
  EXPECT_EQ(controller->run_state(), ServiceRunState::kFailed);

  // The clean-up of the failed run brings it to rest.
  shared->cleanup = Error(std::string("no topsecret-value"));
  // A failed clean-up leaves the state Failed, so it can be tried again; only a successful one
  // leads to Stopped and clears the error.
  EXPECT_EQ(io.run_task(controller->clear_failed_run()).error(), "no [비밀값]");
  EXPECT_EQ(controller->run_state(), ServiceRunState::kFailed);
  shared->cleanup = Ok();
  ASSERT_TRUE(io.run_task(controller->clear_failed_run()));
  EXPECT_EQ(controller->run_state(), ServiceRunState::kStopped);
  EXPECT_EQ(controller->last_error(), std::nullopt);
}

// Without a run, the fields that a run would supply are null, empty or "off", while the engine and
// memory figures still come from the launcher and the probe.
TEST_F(ControllerTest, TheDashboardBeforeTheFirstStart) {
  auto dash = io.run_task(controller->dashboard_status());
  EXPECT_EQ(dash["state"], "stopped");
  EXPECT_EQ(dash["error"], nullptr);
  EXPECT_EQ(dash["worker"], nullptr);
  EXPECT_EQ(dash["voiceMembers"], Json::array());
  EXPECT_EQ(dash["missed"], Json::array());
  EXPECT_EQ(dash["browser"], (Json{{"state", "off"}, {"note", nullptr}}));
  EXPECT_EQ(dash["game"], nullptr);
  EXPECT_EQ(dash["performance"], nullptr);
  EXPECT_EQ(dash["llm"]["state"], "off");
  EXPECT_EQ(dash["system"]["ramUsedMb"], 1000);
  EXPECT_EQ(dash["system"]["ramTotalMb"], 2000);
}

TEST_F(ControllerTest, SystemFactsAreQueriedAtMostOnceASecond) {
  (void)io.run_task(controller->dashboard_status());
  (void)io.run_task(controller->dashboard_status());
  // Both dashboards were built in quick succession, so the second must reuse the facts gathered
  // for the first.
  EXPECT_EQ(gpu_queries.load(), 1);
}

}  // namespace
}  // namespace halvik::services
