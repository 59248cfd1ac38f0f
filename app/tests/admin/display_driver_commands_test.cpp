#include "admin/display_driver_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
  void SetUp() override {
    CommandFixture::SetUp();
    // The driver action runs in process, as the elevated run would.
    api_->set_driver_action_runner([this](const std::filesystem::path& exe,
                                          const std::vector<std::string>& args) -> Result<int> {
      seen_args = args;
      std::vector<std::string> all{exe.string()};
      all.insert(all.end(), args.begin(), args.end());
      if (exit_override) return *exit_override;
      return *pc::display_driver_mode(all, driver, std::filesystem::path("/opt/display-driver"));
    });
  }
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
  EXPECT_EQ(error_of("display_driver_uninstall"),
            "가상 모니터 드라이버 작업이 실패했습니다 (exit code: 7)");
  // One job at a time.
  exit_override.reset();
  ASSERT_TRUE(api_->begin_display_driver_job());
  EXPECT_EQ(error_of("display_driver_install"), "가상 모니터 드라이버 작업이 이미 진행 중입니다");
  api_->end_display_driver_job();
}

}  // namespace
}  // namespace halvik::admin::test
