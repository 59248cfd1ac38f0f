// The application's exit codes, through the real program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "testing/files.hpp"
#include "testing/held_lock.hpp"
#include "testing/temp_dir.hpp"

namespace halvik {
namespace {

using platform::EnvPairs;
using testing::read_text;

struct Outcome {
  std::optional<int> code;
  std::string err;
};

std::string app_path() { return std::string(HALVIK_BIN_DIR) + "/halvik"; }

// Runs the application with exactly this environment and these arguments.
Outcome run_app(const std::vector<std::string>& args, const EnvPairs& env) {
  platform::ProcessSpec spec;
  spec.program = app_path();
  spec.args = args;
  spec.env = env;
  auto run = platform::run_program(spec);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  if (!run) return {};
  Outcome o;
  o.err = std::move(run->err);
  o.code = run->code;
  return o;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", (tmp_ / "home").string()},
            {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
            {"TMPDIR", (tmp_ / "tmp").string()}};
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "run");
    // A runtime folder is its user's alone, as the session manager makes it.
    std::filesystem::permissions(tmp_ / "run", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(tmp_ / "tmp");
    // The sanitizers' settings (their suppression files) reach the program
    // as they reach this test.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env_.push_back({name, value});
    }
  }
  testing::TempDir tmp_;
  EnvPairs env_;
};

TEST_F(Startup, DriverActionModeCodes) {
  auto result = tmp_ / "result.txt";
  std::ofstream(result) << "old";
  auto o = run_app({"--display-driver", "uninstall", "--result", result.string()}, env_);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(read_text(result), "");

  o = run_app({"--display-driver", "install", "--result", result.string()}, env_);
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(read_text(result).empty());

  o = run_app({"--result", result.string(), "--display-driver"}, env_);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(read_text(result), "알 수 없는 동작: ");
}

TEST_F(Startup, InstallerRunningEndsWithThreeButNotTheDriverMode) {
  // The installer holds its lock file from another process.
  testing::HeldLock holder(tmp_ / "run" / "HalvikBotSetup.lock");
  ASSERT_TRUE(holder.held());

  auto o = run_app({"--location", (tmp_ / "loc.json").string()}, env_);  // no display
  EXPECT_EQ(o.code, 3);
  EXPECT_NE(o.err.find("Halvik를 설치하거나 제거하는 중입니다"), std::string::npos) << o.err;
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "tmp" / ("HalvikBot-webview-")));

  auto result = tmp_ / "r.txt";
  o = run_app({"--display-driver", "uninstall", "--result", result.string()}, env_);
  EXPECT_EQ(o.code, 2);
}

TEST_F(Startup, NoDisplayIsOneHundredAndOne) {
  auto o = run_app({"--location", (tmp_ / "loc.json").string()}, env_);
  EXPECT_EQ(o.code, 101);
  EXPECT_NE(o.err.find("the window did not start"), std::string::npos) << o.err;
}

TEST_F(Startup, SecondCopyHandsOverAndEndsWithZero) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) GTEST_SKIP() << "no display";
  EnvPairs env = env_;
  env.push_back({"DISPLAY", display});
  if (const char* xa = std::getenv("XAUTHORITY")) env.push_back({"XAUTHORITY", xa});
  if (::geteuid() == 0) env.push_back({"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"});
  auto loc = (tmp_ / "loc.json").string();

  platform::ProcessSpec spec;
  spec.program = app_path();
  spec.args = {"--location", loc};
  spec.env = env;
  auto first = platform::spawn_process(spec);
  ASSERT_TRUE(first) << first.error();
  // Wait until the first copy listens for hand-overs.
  auto sock = tmp_ / "run" / "kr.halvik.manager.sock";
  for (int i = 0; i < 600 && !std::filesystem::exists(sock); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(sock));

  auto o = run_app({"--location", loc}, env);
  EXPECT_EQ(o.code, 0) << o.err;
  // The first copy still runs.
  EXPECT_FALSE((*first)->try_wait().has_value());
  (*first)->end_tree();
  (*first)->wait();
}

}  // namespace
}  // namespace halvik
