#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/installer_check.hpp"
#include "testing/held_lock.hpp"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "halvik-si-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(SingleInstance, FirstCopyListensAndSecondHandsOver) {
  TempDir dir;
  fs::path sock = dir.path() / "app.sock";
  auto first = SingleInstance::acquire(sock, {"halvik"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  EXPECT_FALSE(first->handed_over);

  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondInstance> seen;
  first->primary->listen([&](SecondInstance s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
    cv.notify_all();
  });

  auto second = SingleInstance::acquire(sock, {"halvik", "--location", "/x/위치.json"}, "/home");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->handed_over);
  EXPECT_FALSE(second->primary);

  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].args, (std::vector<std::string>{"halvik", "--location", "/x/위치.json"}));
  EXPECT_EQ(seen[0].cwd, "/home");
}

TEST(SingleInstance, StaleSocketFileIsTakenOver) {
  TempDir dir;
  fs::path sock = dir.path() / "app.sock";
  {
    // A socket file that nobody listens on, as a crashed copy leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(sock));
  auto first = SingleInstance::acquire(sock, {"halvik"}, "/");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->primary);
}

TEST(SingleInstance, ReleasedFirstCopyLetsTheNextBecomeFirst) {
  TempDir dir;
  fs::path sock = dir.path() / "app.sock";
  {
    auto first = SingleInstance::acquire(sock, {"a"}, "/");
    ASSERT_TRUE(first && first->primary);
  }
  auto again = SingleInstance::acquire(sock, {"b"}, "/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->primary);
}

TEST(SingleInstance, ClosedListenerCallsNoMoreAndTheNextCopyBecomesFirst) {
  TempDir dir;
  fs::path sock = dir.path() / "app.sock";
  auto first = SingleInstance::acquire(sock, {"a"}, "/");
  ASSERT_TRUE(first && first->primary);
  std::atomic<int> calls = 0;
  first->primary->listen([&calls](SecondInstance) { ++calls; });
  first->primary->close();
  first->primary->close();  // once is enough
  // The first copy is still alive but no longer takes hand-overs.
  auto next = SingleInstance::acquire(sock, {"b"}, "/");
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->primary);
  EXPECT_FALSE(next->handed_over);
  EXPECT_EQ(calls, 0);
}

TEST(SingleInstance, TooLongPathIsAnError) {
  fs::path sock = fs::path("/tmp") / std::string(200, 'x') / "app.sock";
  auto r = SingleInstance::acquire(sock, {}, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too long"), std::string::npos);
}

TEST(InstallerCheck, MissingFreeAndHeldLockFiles) {
  TempDir dir;
  fs::path lock = dir.path() / "HalvikBotSetup.lock";
  EXPECT_FALSE(installer_running(lock));  // no file

  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(installer_running(lock));  // file, nobody holds it

  // The installer holds the lock from another process.
  testing::HeldLock holder(lock);
  ASSERT_TRUE(holder.held());
  EXPECT_TRUE(installer_running(lock));
  holder.release();
  EXPECT_FALSE(installer_running(lock));
  ::close(fd);
}

}  // namespace
}  // namespace halvik::platform
