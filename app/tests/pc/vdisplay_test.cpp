/*
 * Checks the command-line mode that installs or removes the display driver. Each fixture test
 * hands display_driver_mode an argument list, a recording fake backend and an optional driver
 * folder, then looks at the returned code, the text in the result file or the calls the backend
 * received. An empty return means that the arguments did not ask for this mode. The last test
 * talks to the real system backend instead of the fake.
 */
#include "pc/vdisplay.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testing/files.hpp"

namespace halvik::pc {
namespace {

using halvik::testing::read_text;

// Calls are recorded before the failure is looked at, so a failing call shows up in the list too.
// Neither action changes the ownership flag; a test sets it by hand.
class FakeDriver : public DisplayDriverBackend {
 public:
  bool own = false;
  std::optional<std::string> fail;
  std::vector<std::string> calls;

  bool is_own_vdd_registered() const override { return own; }
  Result<void> install_display_driver(const std::filesystem::path& source) override {
    calls.push_back("install " + source.string());
    if (fail) return Error(*fail);
    return Ok();
  }
  Result<void> uninstall_display_driver(const std::filesystem::path& source) override {
    calls.push_back("uninstall " + source.string());
    if (fail) return Error(*fail);
    return Ok();
  }
};

class DriverMode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("halvik-vdd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    result_ = (dir_ / "result.txt").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string result_;
  FakeDriver driver_;
  std::filesystem::path source_ = "/opt/halvik/display-driver";
};

TEST_F(DriverMode, NotHandledWithoutTheOption) {
  EXPECT_EQ(display_driver_mode({"halvik", "--location", "x"}, driver_, source_), std::nullopt);
  // The form joined with "=" is a single, different argument, so it does not count as the option.
  EXPECT_EQ(display_driver_mode({"halvik", "--display-driver=install"}, driver_, source_),
            std::nullopt);
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_F(DriverMode, UninstallOfNothingOursWritesEmptyResultAndAnswersTwo) {
  // The old text makes the check meaningful: an empty file afterwards can only come from a
  // rewrite.
  std::ofstream(result_) << "old";
  auto code = display_driver_mode({"halvik", "--display-driver", "uninstall", "--result", result_},
                                  driver_, std::nullopt);  // even without the folder
  EXPECT_EQ(code, kDriverNothingToUninstall);
  EXPECT_EQ(read_text(result_), "");
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_F(DriverMode, ActionsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool own;
    std::optional<std::string> fail;
    bool has_source;
    int code;
    std::string result;
  };
  std::vector<Case> cases = {
      {{"--display-driver", "install", "--result", result_}, false, {}, true, 0, ""},
      {{"--display-driver", "install", "--result", result_},
       false,
       "설치 실패",
       true,
       1,
       "설치 실패"},
      {{"--display-driver", "uninstall", "--result", result_}, true, {}, true, 0, ""},
      {{"--display-driver", "install", "--result", result_},
       false,
       {},
       false,
       1,
       "앱 폴더를 찾지 못했습니다"},
      {{"--display-driver", "repair", "--result", result_},
       false,
       {},
       true,
       1,
       "알 수 없는 동작: repair"},
      // The option last: the action is empty.
      {{"--result", result_, "--display-driver"}, false, {}, true, 1, "알 수 없는 동작: "},
      // The first "--result" counts, wherever it stands.
      {{"--result", result_, "--display-driver", "install", "--result", "/nonexistent/x"},
       false,
       "실패",
       true,
       1,
       "실패"},
  };
  for (const auto& c : cases) {
    // A text left by the previous case could otherwise pass for this case's result.
    std::filesystem::remove(result_);
    FakeDriver driver;
    driver.own = c.own;
    driver.fail = c.fail;
    std::vector<std::string> args = {"halvik"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Without a folder, an install ends with code 1 although this driver would have succeeded.
    auto code =
        display_driver_mode(args, driver, c.has_source ? std::optional(source_) : std::nullopt);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(read_text(result_), c.result) << ::testing::PrintToString(c.args);
  }
}

TEST_F(DriverMode, ResultLastMeansNoResultFile) {
  // Nothing follows "--result", so there is no path to write to and only the code reports the
  // unknown action.
  auto code =
      display_driver_mode({"halvik", "--display-driver", "bogus", "--result"}, driver_, source_);
  EXPECT_EQ(code, kDriverFailed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "--result"));
}

TEST(SystemDisplayDriver, NothingIsRegisteredAndInstallIsRefused) {
  auto& backend = system_display_driver();
  EXPECT_FALSE(backend.is_own_vdd_registered());
  auto r = backend.install_display_driver("/tmp");
  ASSERT_FALSE(r);
  // A successful action leaves an empty result text, so a refusal needs words of its own.
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace halvik::pc
