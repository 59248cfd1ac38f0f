#include "admin/display_driver_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "command_fixture.hpp"
#include "pc/vdisplay.hpp"

namespace halvik::admin::test {
namespace {

// A driver backend for the in-process driver action: every action does what
// the test says.
class ScriptedDriver : public pc::DisplayDriverBackend {
 public:
  bool own = false;
  std::optional<std::string> fail;
  bool is_own_vdd_registered() const override { return own; }
  Result<void> install_display_driver(const std::filesystem::path&) override {
    if (fail) return Error(*fail);
    return Ok();
  }
  Result<void> uninstall_display_driver(const std::filesystem::path&) override {
    if (fail) return Error(*fail);
    return Ok();
  }
};

class DisplayDriverCommandsTest : public CommandFixture {
 protected:
  void add_dependencies(AdminDependencies& deps) override {
    deps.driver_runner = [this](const std::filesystem::path& exe,
                                const std::vector<std::string>& args) { return runner(exe, args); };
  }
  // The driver action runs in process, as the elevated run would.
  DriverRunner runner = [this](const std::filesystem::path& exe,
                               const std::vector<std::string>& args) -> Result<int> {
    seen_args = args;
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    if (exit_override) return *exit_override;
    return *pc::display_driver_mode(all, driver, std::filesystem::path("/opt/display-driver"));
  };
  ScriptedDriver driver;
  std::optional<int> exit_override;
  std::vector<std::string> seen_args;
};

TEST_F(DisplayDriverCommandsTest, StatusAndActionsAnswerThroughTheResultFile) {
  auto status = run("display_driver_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["supported"], false);  // no driver model on this system
  EXPECT_TRUE((*status)["action"].is_null());

  driver.fail = "드라이버를 설치하지 못했습니다 (5)";
  EXPECT_EQ(error_of("display_driver_install"), "드라이버를 설치하지 못했습니다 (5)");
  ASSERT_EQ(seen_args.size(), 4u);
  EXPECT_EQ(seen_args[0], "--display-driver");
  EXPECT_EQ(seen_args[1], "install");
  EXPECT_EQ(seen_args[2], "--result");
  // The result file sits in a folder of this user's alone, and is gone after.
  const std::filesystem::path result = seen_args[3];
  EXPECT_EQ(
      std::filesystem::status(result.parent_path()).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(result));

  driver.fail.reset();
  EXPECT_TRUE(run("display_driver_install"));
  // Nothing of ours to remove counts as done.
  EXPECT_TRUE(run("display_driver_uninstall"));
  exit_override = 7;
  EXPECT_EQ(error_of("display_driver_uninstall"), "드라이버 작업이 실패했습니다 (종료 코드 7)");
  // Nothing to remove is done for an uninstall only.
  exit_override = pc::kDriverNothingToUninstall;
  EXPECT_EQ(error_of("display_driver_install"), "드라이버 작업이 실패했습니다 (종료 코드 2)");
  // One job at a time.
  exit_override.reset();
  ASSERT_TRUE(api_->begin_display_driver_job());
  EXPECT_EQ(error_of("display_driver_install"), "가상 모니터 드라이버 작업이 이미 진행 중입니다");
  api_->end_display_driver_job();
}

// While the services start, run or stop, neither action runs; once they are
// stopped or failed, both do.
TEST_F(DisplayDriverCommandsTest, RefusedWhileTheServicesRun) {
  ASSERT_TRUE(run("service_stop"));  // makes the controller
  for (auto state :
       {ServiceRunState::kStarting, ServiceRunState::kRunning, ServiceRunState::kStopping}) {
    services_->set_state(state);
    for (const char* command : {"display_driver_install", "display_driver_uninstall"}) {
      SCOPED_TRACE(command);
      seen_args.clear();
      EXPECT_EQ(error_of(command),
                "서비스를 정지한 뒤에 가상 모니터 드라이버를 설치하거나 제거해 주세요");
      EXPECT_TRUE(seen_args.empty()) << "the driver action ran";
    }
  }
  // The refusal left no job behind.
  for (auto state : {ServiceRunState::kStopped, ServiceRunState::kFailed}) {
    services_->set_state(state);
    EXPECT_TRUE(run("display_driver_install"));
    EXPECT_TRUE(run("display_driver_uninstall"));
  }
}

// The job's task dropped while the driver action runs (the window closed
// and its commands with it): the job still ends, and the next one runs.
TEST_F(DisplayDriverCommandsTest, ADroppedJobEndsItsBusyFlag) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  runner = [&started, released](const std::filesystem::path&, const std::vector<std::string>&) {
    started.set_value();
    released.wait();
    return Result<int>(0);
  };
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, api_->call("display_driver_install", Json::object()),
                          boost::asio::detached);
    auto begun = started.get_future();
    // The command runs up to the driver action, which then holds it.
    while (begun.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) io.poll();
    io.stop();
    release.set_value();
    // The io_context goes with the task still waiting for the action's end.
  }
  runner = [](const std::filesystem::path&, const std::vector<std::string>&) {
    return Result<int>(0);
  };
  EXPECT_TRUE(run("display_driver_install"));
}

}  // namespace
}  // namespace halvik::admin::test
