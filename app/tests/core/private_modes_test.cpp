// What a new installation leaves on the disk is the user's alone: the data
// folder and everything made in it, the logs, the configuration folder with
// the key, and the runtime folder of the single-instance hand-over, whatever
// the umask says.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/activity.hpp"
#include "core/data_dir.hpp"
#include "core/logs.hpp"
#include "core/secrets.hpp"
#include "log_test_support.hpp"
#include "platform/single_instance.hpp"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// Restores the umask of the process when the test ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(PrivateModes, ANewInstallationIsTheUsersAlone) {
  TempFolder tmp;
  ScopedUmask umask(022);
  ScopedEnv appdata("APPDATA", std::nullopt);
  ScopedEnv data_env("HALVIK_DATA_DIR", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (tmp / "home-config").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv cache("XDG_CACHE_HOME", (tmp / "home-cache").string());
  ScopedEnv temp("TMPDIR", (tmp / "tmp").string());
  fs::create_directories(tmp / "home-config");
  fs::create_directories(tmp / "tmp");
  fs::permissions(tmp / "tmp", fs::perms::all | fs::perms::sticky_bit);

  // The wizard's folder choice, then what a first run writes.
  const fs::path data = tmp / "data";
  std::optional<fs::path> location = default_location_path();
  ASSERT_TRUE(location);
  Result<fs::path> chosen = choose_data_dir(data, *location);
  ASSERT_TRUE(chosen) << chosen.error();
  Result<void> secret = set_secret(secret_store(secrets_path(data)), "discordToken", "a.b.c");
  ASSERT_TRUE(secret) << secret.error();
  auto logger = new_logger(logs_dir(data));
  log_to(*logger, LogLevel::info, "app", "started");
  auto journal = activity_dir(data);
  record_activity(*journal, "chat", "channel", std::nullopt, true, std::nullopt);
  const fs::path socket = platform::single_instance_socket_path("HalvikBot");
  auto instance = platform::SingleInstance::acquire(socket, {"halvik"}, "/");
  ASSERT_TRUE(instance && instance->primary) << (instance ? "" : instance.error());

  struct Entry {
    std::string what;
    fs::path path;
    mode_t mode;
  };
  std::vector<Entry> expected = {
      {"data folder", data, 0700},
      {"configuration folder", tmp / "home-config" / "HalvikBot", 0700},
      {"secret key", tmp / "home-config" / "HalvikBot" / "secret.key", 0600},
      {"secrets file", secrets_path(data), 0600},
      {"runtime folder", socket.parent_path(), 0700},
      {"single-instance lock", socket.string() + ".lock", 0600},
      {"models folder", data / "models", 0700},
      {"activity folder", journal->folder(), 0700},
  };
  for (std::string_view sub : kDataLayout) {
    expected.push_back({"layout folder " + std::string(sub), data / std::string(sub), 0700});
  }
  for (const auto& e : fs::directory_iterator(logs_dir(data))) {
    expected.push_back({"log file " + e.path().filename().string(), e.path(), 0600});
  }
  for (const auto& e : fs::directory_iterator(journal->folder())) {
    expected.push_back({"activity file " + e.path().filename().string(), e.path(), 0600});
  }
  EXPECT_EQ(socket.parent_path(), tmp / "home-cache" / "HalvikBot");
  EXPECT_GE(expected.size(), 8u + std::size(kDataLayout) + 2u) << "a log and an activity file";

  for (const Entry& e : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.what << ": " << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.what << ": " << e.path;
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.what;
  }
}

}  // namespace
}  // namespace halvik::core
