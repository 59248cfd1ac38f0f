/*
 * Drives SingleInstance::acquire through its three outcomes: the caller becomes the first copy,
 * hands its arguments and working folder to the copy that already listens, or gets an error. The
 * first group follows the socket through listening, hand-over, close and takeover. The folder
 * group sets up places and listeners that must be refused, and checks that refusal leaves no lock
 * file and sends no arguments. Tests that need a second user id fork or change owners and are
 * skipped without root. The last test probes the installer's lock file while it is missing, free
 * and held.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer_check.hpp"
#include "testing/held_lock.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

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
  // The test thread blocks in wait_for below, so the callback runs elsewhere; m guards the vector
  // that both sides touch.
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
  // The predicate is looked at before sleeping, so a hand-over that came before the lock was taken
  // is not missed. The ten seconds only bound a failing run, and the lock stays held while seen is
  // read.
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
    // addr starts zeroed and the copy stops one byte short of the array, so the path always ends
    // in a NUL.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Closing a bound Unix socket does not remove its file. This confirms the setup, since without
  // the file the test would only repeat the plain first start.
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
    // The end of this scope destroys the first copy, and that alone has to free the path for the
    // next acquire.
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
  // Atomic because the listener may call back on another thread while this one reads the count.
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
  // The path has 5 + 200 + 9 = 214 bytes, while sun_path holds 108 on Linux. It must be refused
  // with an error rather than cut to a shorter name that another path could share.
  fs::path sock = fs::path("/tmp") / std::string(200, 'x') / "app.sock";
  auto r = SingleInstance::acquire(sock, {}, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too long"), std::string::npos);
}

// A user id that no account of this machine has: a folder or a listener of
// "another user".
constexpr uid_t kOtherUser = 54321;

// The folder holding the socket must be this user's alone; anything else is
// refused before a lock file or a socket is made in it.
TEST(SingleInstanceFolder, AFolderOthersCanReachIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  struct Case {
    const char* name;
    // Receives a path that does not exist yet. The ASSERT inside one of these needs a void
    // function and, on failure, leaves only that function, not the test.
    std::function<void(const fs::path&)> prepare;  // makes the folder
    const char* error_part;
  };
  const std::vector<Case> cases = {
      {"another user's folder",
       [](const fs::path& d) {
         fs::create_directory(d);
         // Set in a second step because the mode create_directory gives depends on the umask. Here
         // the mode is a good 0700, so the owner changed below is the only ground for refusal.
         fs::permissions(d, fs::perms::owner_all);
         ASSERT_EQ(::chown(d.c_str(), kOtherUser, kOtherUser), 0);
       },
       "belongs to another user (uid 54321)"},
      {"open to the group",
       [](const fs::path& d) {
         fs::create_directory(d);
         // 0700 for the owner plus 0040 and 0010 for the group gives the 750 the message must
         // name.
         fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       "(mode 750)"},
      {"open to everybody",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms::all);
       },
       "(mode 777)"},
      {"a link to a private folder",
       [](const fs::path& d) {
         // The folder behind the link is private and would pass by itself, so only the link can
         // cause the refusal.
         fs::create_directory(d.string() + "-real");
         fs::permissions(d.string() + "-real", fs::perms::owner_all);
         fs::create_directory_symlink(d.string() + "-real", d);
       },
       "is a link, not a folder"},
      {"a file", [](const fs::path& d) { std::ofstream(d) << "x"; }, "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path folder = dir.path() / "halvik-0";
    c.prepare(folder);
    auto r = SingleInstance::acquire(folder / "app.sock", {"halvik", "--secret-arg"}, "/home/me");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("single-instance folder cannot be used"), std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // The error_code form keeps exists from throwing, which matters for the case where the folder
    // is a plain file and has nothing beneath it.
    std::error_code ec;
    EXPECT_FALSE(fs::exists(folder / "app.sock.lock", ec));
    // Looks behind the link under the folder's real name; in the other cases no such folder exists
    // and this holds trivially.
    EXPECT_FALSE(fs::exists(folder.string() + "-real/app.sock.lock", ec));
  }
}

TEST(SingleInstanceFolder, AMissingFolderIsMadePrivate) {
  TempDir dir;
  ::mode_t old_mask = ::umask(022);
  fs::path folder = dir.path() / "halvik-0";
  // With a umask of 022 a folder made with default permissions would end up 0755, so finding 0700
  // below shows that the mode was chosen on purpose. The umask belongs to the whole process and is
  // restored before any ASSERT can return.
  auto first = SingleInstance::acquire(folder / "app.sock", {"a"}, "/");
  ::umask(old_mask);
  ASSERT_TRUE(first && first->primary) << (first ? "" : first.error());
  struct stat st {};
  // lstat describes the entry itself, so a link here would not pass as the folder it points to.
  // The mask 07777 also covers the setuid, setgid and sticky bits.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Without XDG_RUNTIME_DIR the folder is a private one in the user's own
// cache folder, never a shared one that another user could make first.
TEST(SingleInstanceFolder, WithoutARuntimeFolderItLivesInTheUsersCache) {
  struct Saved {
    std::string name;
    // Empty when the variable was not set, so that restoring removes it again instead of leaving
    // it set to an empty text.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  TempDir home;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", home.path().c_str(), 1);
  // The paths are only gathered while the environment is changed and compared after it is
  // restored, so no early return can leave the changed variables to later tests.
  const fs::path in_home = single_instance_socket_path("HalvikBot");
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  const fs::path in_cache = single_instance_socket_path("HalvikBot");
  ::setenv("XDG_CACHE_HOME", "relative", 1);  // not absolute: ignored
  const fs::path relative = single_instance_socket_path("HalvikBot");
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
  // XDG_CACHE_HOME, when absolute, stands in for $HOME/.cache; the two folder levels below it stay
  // the same in both cases.
  EXPECT_EQ(in_home, home.path() / ".cache" / "HalvikBot" / "HalvikBot.sock");
  EXPECT_EQ(in_cache, home.path() / "cache" / "HalvikBot" / "HalvikBot.sock");
  EXPECT_EQ(relative, in_home);
  // The folder is made private where there was none.
  auto first = SingleInstance::acquire(in_home, {"a"}, "/");
  // Nothing in this test makes .cache or the folder inside it, so acquire has to create both
  // levels.
  ASSERT_TRUE(first && first->primary) << (first ? "" : first.error());
  struct stat st {};
  ASSERT_EQ(::lstat(in_home.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(SingleInstanceFolder, ALinkAtTheLockFileIsNotFollowed) {
  TempDir dir;
  // Never created, so the link made below dangles. An open that followed it with O_CREAT would
  // make this file, which is why its absence at the end proves the link was not followed.
  fs::path victim = dir.path() / "elsewhere";
  fs::create_directory(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  fs::create_symlink(victim, dir.path() / "run" / "app.sock.lock");
  auto r = SingleInstance::acquire(dir.path() / "run" / "app.sock", {"a"}, "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not open"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(victim));
}

// A listener of another user at our socket's name receives nothing: the
// copy that finds it reports it and sends no arguments.
TEST(SingleInstanceFolder, AListenerOfAnotherUserGetsNoArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  TempDir dir;
  fs::path folder = dir.path() / "run";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  fs::path sock = folder / "app.sock";
  // The child reports here how many bytes it received; the ready pipe below carries one byte once
  // it listens.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The credentials a client sees are those of the listen() call.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // Bound while still root, because the folder is 0700 and the other user could not create an
    // entry in it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    ::chmod(sock.c_str(), 0777);
    // The group ids go first: once the user id is no longer root, the process may not change its
    // groups.
    if (::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || ::listen(fd, 4) != 0) {
      ::_exit(3);
    }
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    ssize_t total = 0;
    pollfd p{conn, POLLIN, 0};
    // Counts bytes until the client closes, a read fails, or three seconds pass in silence. A
    // failed accept skips the loop and reports 0.
    while (conn >= 0 && ::poll(&p, 1, 3000) > 0) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char one = 0;
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &one, 1), 1) << "the other user's listener did not start";
  auto r = SingleInstance::acquire(sock, {"halvik", "--secret-arg"}, "/home/me");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("belongs to another user (uid 54321)"), std::string::npos) << r.error();
  ssize_t received = -1;
  // Blocks until the child has finished counting. The -1 above cannot be mistaken for a report, so
  // 0 means the child really saw no byte.
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  ::close(ready[0]);
}

TEST(InstallerCheck, MissingFreeAndHeldLockFiles) {
  TempDir dir;
  fs::path lock = dir.path() / "HalvikBotSetup.lock";
  EXPECT_FALSE(installer_running(lock));  // no file

  // Opened without taking any lock: the file's presence, or an open descriptor on it, must not
  // count as a running installer.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(installer_running(lock));  // file, nobody holds it

  // The installer holds the lock from another process.
  testing::HeldLock holder(lock);
  ASSERT_TRUE(holder.held());
  EXPECT_TRUE(installer_running(lock));
  // The file remains after the release, so the answer has to change with the lock alone.
  holder.release();
  EXPECT_FALSE(installer_running(lock));
  ::close(fd);
}

}  // namespace
}  // namespace halvik::platform
