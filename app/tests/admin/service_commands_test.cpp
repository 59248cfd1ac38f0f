/*
 * Checks the commands that start, stop and restart the services, and the stop_everything call that
 * halts a running install before the services. A scripted controller takes the place of the real
 * one: a test sets its state and errors, runs a command, then reads the answer and the call
 * counters. Waits run on a test clock that jumps ahead by itself, so limits of 60 and 150 seconds
 * are checked exactly without real waiting. One fixture runs a real install task on a thread of
 * its own, and there the order of shutdown matters.
 */
#include "admin/service_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "base/block_on.hpp"
#include "base/testing/eventually.hpp"
#include "command_fixture.hpp"
#include "install/installer.hpp"

namespace halvik::admin::test {
namespace {

// A controller whose answers the test sets; its state can be made to change
// after a number of reads.
class ScriptedServices : public FakeServices {
 public:
  // The call is counted before the error is looked at, so refused starts count too. Success only
  // reaches kStarting; a test that needs running services sets that state itself.
  Result<void> start_services() override {
    ++starts;
    if (start_error) return Error(*start_error);
    set_state(ServiceRunState::kStarting);
    return Ok();
  }
  // With stop_error set the state stays untouched. Otherwise it becomes state_after_stop, or stays
  // as it is when that is empty.
  boost::asio::awaitable<Result<void>> stop_services() override {
    ++stops;
    if (stop_error) co_return Error(*stop_error);
    if (state_after_stop) set_state(*state_after_stop);
    co_return Ok();
  }
  boost::asio::awaitable<base::Json> dashboard_status() override {
    co_return base::Json{{"state", "running"}};
  }
  boost::asio::awaitable<Result<void>> clear_failed_run() override {
    ++cleanups;
    if (cleanup_error) co_return Error(*cleanup_error);
    set_state(ServiceRunState::kStopped);
    co_return Ok();
  }
  int starts = 0, stops = 0, cleanups = 0;
  std::optional<std::string> start_error, stop_error, cleanup_error;
  std::optional<ServiceRunState> state_after_stop = ServiceRunState::kStopped;
};

class ServiceCommandsTest : public CommandFixture {
 protected:
  void add_dependencies(AdminDependencies& deps) override {
    // Hands out the same object for whatever folder is asked, so the test and the commands share
    // one state and one set of counters.
    deps.services = [this](const std::filesystem::path&) { return scripted_; };
    deps.clock = &clock_;
  }
  std::shared_ptr<ScriptedServices> scripted_ = std::make_shared<ScriptedServices>();
};

TEST_F(ServiceCommandsTest, StartStopAndRestartPassTheControllersAnswers) {
  auto started = run("service_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"ok", true}}));
  scripted_->start_error = "cannot start while Starting";
  EXPECT_EQ(error_of("service_start"), "cannot start while Starting");

  // In each state but running, a restart must be refused by name and without a stop being tried.
  for (auto state : {ServiceRunState::kStopped, ServiceRunState::kStarting,
                     ServiceRunState::kStopping, ServiceRunState::kFailed}) {
    scripted_->set_state(state);
    EXPECT_EQ(error_of("service_restart"),
              "cannot restart while " + std::string(services::run_state_label(state)));
  }
  EXPECT_EQ(scripted_->stops, 0);

  scripted_->set_state(ServiceRunState::kRunning);
  // The error from the refused start is still set and would make the restart fail.
  scripted_->start_error.reset();
  ASSERT_TRUE(run("service_restart"));
  EXPECT_EQ(scripted_->stops, 1);
  // One plain start, one refused start and the start inside the restart.
  EXPECT_EQ(scripted_->starts, 3);

  // The restart left the state at kStarting, from which another restart would be refused before
  // reaching the stop.
  scripted_->set_state(ServiceRunState::kRunning);
  scripted_->stop_error = "the services did not stop cleanly: x";
  EXPECT_EQ(error_of("service_restart"), "the services did not stop cleanly: x");
  EXPECT_EQ(scripted_->starts, 3);  // no start after a failed stop
  EXPECT_EQ(error_of("service_stop"), "the services did not stop cleanly: x");

  auto dash = run("dashboard");
  ASSERT_TRUE(dash);
  EXPECT_EQ((*dash)["state"], "running");
}

TEST_F(ServiceCommandsTest, NoStartDuringADisplayDriverJob) {
  ASSERT_TRUE(api_->begin_display_driver_job());
  EXPECT_EQ(error_of("service_start"), "가상 모니터 드라이버 작업이 끝난 뒤에 시작해 주세요");
  // The command must be turned away before it reaches the controller, not merely fail there.
  EXPECT_EQ(scripted_->starts, 0);
  api_->end_display_driver_job();
  EXPECT_TRUE(run("service_start"));
}

TEST_F(ServiceCommandsTest, EveryCommandNeedsADataFolder) {
  auto api = api_without_folder();
  for (const char* name : {"service_start", "service_stop", "service_restart", "dashboard"}) {
    auto r = run_on(*api, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "데이터 폴더를 먼저 골라 주세요") << name;
  }
}

class StopEverythingTest : public ServiceCommandsTest {
 protected:
  // While auto-advance is on, the clock jumps over each wait and records the jump, which waited()
  // adds up.
  Result<void> stop_everything() {
    clock_.set_auto_advance(true);
    auto r = halvik::testing::run_sync(api_->stop_everything());
    clock_.set_auto_advance(false);
    return r;
  }
  std::chrono::nanoseconds waited() const {
    std::chrono::nanoseconds total{0};
    for (auto d : clock_.auto_advances()) total += d;
    return total;
  }
};

TEST_F(StopEverythingTest, NothingMadeYetSucceedsAtOnce) {
  api_->forget_folder_handles();
  EXPECT_TRUE(stop_everything());
  EXPECT_EQ(waited(), std::chrono::nanoseconds{0});
}

// A step that pays no heed to its cancel: it works until the test lets it
// end.
class StubbornStep : public install::Component {
 public:
  // Shared by the test and the step through a shared_ptr, so it lasts as long as either needs it.
  // The flags are atomic because the install thread and the test thread both use them.
  struct Control {
    std::atomic<bool> begun{false};
    std::atomic<bool> release{false};
  };
  explicit StubbornStep(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::string id() const override { return "stubborn"; }
  std::string label() const override { return "stubborn"; }
  std::string size_hint() const override { return ""; }
  std::string fingerprint(const std::filesystem::path&,
                          const std::filesystem::path&) const override {
    return "1";
  }
  // The context is left unnamed and unread, which is what makes the step deaf to its cancel.
  boost::asio::awaitable<Result<void>> install(install::StepContext) const override {
    // Copied into the coroutine, so the loop does not depend on the step object staying alive.
    const std::shared_ptr<Control> control = control_;
    control->begun = true;
    // A real timer, not the test clock, so jumps of that clock do not end the step. Awaiting it
    // between checks also leaves the thread free for other work on the context.
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!control->release.load()) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    co_return Ok();
  }

 private:
  std::shared_ptr<Control> control_;
};

// The install runs on a context of its own, started through install_start
// with the step above.
class StopEverythingDuringAnInstallTest : public StopEverythingTest {
 protected:
  void SetUp() override {
    StopEverythingTest::SetUp();
    // The work guard keeps run() from returning while the context has nothing to do.
    thread_ = std::thread([this] { io_.run(); });
  }
  void add_dependencies(AdminDependencies& deps) override {
    // The base version must run as well, or the scripted services and the test clock would not be
    // installed.
    StopEverythingTest::add_dependencies(deps);
    auto control = control_;
    deps.install_components = [control] {
      return std::vector<std::shared_ptr<const install::Component>>{
          std::make_shared<StubbornStep>(control)};
    };
  }
  void TearDown() override {
    // The order matters. The step is released first so that it can end, and close() runs while the
    // thread still serves the context. Only then is the context stopped and the thread joined, so
    // nothing there can touch the API when it is destroyed.
    control_->release = true;
    AdminApi* api = api_.get();
    base::block_on(io_.get_executor(), [api] { return api->close(); });
    guard_.reset();
    io_.stop();
    thread_.join();
    api_.reset();
    StopEverythingTest::TearDown();
  }
  // Blocks the caller until the context's only thread has finished the call, so it must not be
  // used from that thread.
  Result<Json> call_on_io(std::string command) {
    AdminApi* api = api_.get();
    return base::block_on(io_.get_executor(), [api, command] {
      Json args = Json::object();
      return api->call(command, std::move(args));
    });
  }
  // Waits in real time, up to 20 seconds. Without it, the stop could arrive before the step has
  // begun.
  bool step_begun() const {
    return base::testing::eventually([this] { return control_->begun.load(); },
                                     std::chrono::seconds(20));
  }

  std::shared_ptr<StubbornStep::Control> control_ = std::make_shared<StubbornStep::Control>();
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      io_.get_executor()};
  std::thread thread_;
};

TEST_F(StopEverythingDuringAnInstallTest, AnInstallThatDoesNotStopIsGivenSixtySeconds) {
  auto started = call_on_io("install_start");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(step_begun());
  // Makes sure that a controller exists, so that zero stops later means it was left alone and not
  // that there was none.
  ASSERT_TRUE(api_->services_controller());
  scripted_->set_state(ServiceRunState::kRunning);
  auto r = stop_everything();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "설치를 멈추지 못했습니다");
  auto runtime = api_->existing_installer();
  ASSERT_TRUE(runtime);
  // The install was asked to stop; it just did not obey.
  EXPECT_TRUE(runtime->cancel->load());
  EXPECT_EQ(waited(), std::chrono::seconds(60));
  EXPECT_EQ(scripted_->stops, 0);  // the services are left as they are
}

TEST_F(StopEverythingTest, ARuntimeInstallThatIgnoresItsCancelIsReportedAtTheDeadline) {
  // Never run: it only supplies the executor that the installer handle asks for.
  boost::asio::io_context unused;
  auto runtime = api_->installer_handle(unused.get_executor());
  ASSERT_TRUE(runtime) << runtime.error();
  (*runtime)->running = true;  // an install whose task never sees its cancel
  ASSERT_TRUE(api_->services_controller());
  scripted_->set_state(ServiceRunState::kRunning);
  auto r = stop_everything();
  (*runtime)->running = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "설치를 멈추지 못했습니다");
  EXPECT_TRUE((*runtime)->cancel->load());
  EXPECT_EQ(waited(), std::chrono::seconds(60));
  EXPECT_EQ(scripted_->stops, 0);  // the services are left as they are
  EXPECT_EQ(scripted_->run_state(), ServiceRunState::kRunning);
}

TEST_F(StopEverythingTest, ServicesThatStayStoppingAreGivenOneHundredFiftySeconds) {
  ASSERT_TRUE(api_->services_controller());
  scripted_->set_state(ServiceRunState::kRunning);
  // The stop call itself succeeds, but the state stays at kStopping, so the wait runs to its limit
  // and ends with a different message from that of a stuck install.
  scripted_->state_after_stop = ServiceRunState::kStopping;
  auto r = stop_everything();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "서비스가 아직 멈추지 않았습니다");
  EXPECT_EQ(waited(), std::chrono::seconds(150));
}

TEST_F(StopEverythingTest, AFailedRunIsCleanedUpWithoutAStop) {
  ASSERT_TRUE(api_->services_controller());
  scripted_->set_state(ServiceRunState::kFailed);
  // The scripted cleanup returns before it changes the state, so the run is still failed and the
  // second call tries the cleanup again.
  scripted_->cleanup_error = "could not stop";
  auto r = stop_everything();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not stop");
  scripted_->cleanup_error.reset();
  EXPECT_TRUE(stop_everything());
  EXPECT_EQ(scripted_->run_state(), ServiceRunState::kStopped);
  EXPECT_EQ(scripted_->stops, 0);
  EXPECT_EQ(scripted_->cleanups, 2);
}

TEST_F(StopEverythingTest, ARunningRunIsStopped) {
  ASSERT_TRUE(api_->services_controller());
  scripted_->set_state(ServiceRunState::kRunning);
  EXPECT_TRUE(stop_everything());
  EXPECT_EQ(scripted_->stops, 1);
  // The scripted stop reaches kStopped at once, so there is nothing left to wait for.
  EXPECT_EQ(waited(), std::chrono::nanoseconds{0});
}

}  // namespace
}  // namespace halvik::admin::test
