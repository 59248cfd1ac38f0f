/*
 * Pins how environment variables are read and turned into the temporary, config and runtime
 * folders, and also checks the executable's path and the free space of a volume. The variables are
 * set through ScopedEnv objects that live for one block or loop turn, so a case must set each
 * variable its lookup reads. In these cases std::nullopt means unset and "" means set but empty.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;

using halvik::testing::ScopedEnv;

TEST(Env, Utf8Reads) {
  {
    ScopedEnv e("HALVIK_TEST_VAR", "\xEC\x95\x88\xEB\x85\x95 x");
    EXPECT_EQ(env_utf8("HALVIK_TEST_VAR"), "\xEC\x95\x88\xEB\x85\x95 x");
    EXPECT_TRUE(env_is_set("HALVIK_TEST_VAR"));
  }
  {
    ScopedEnv e("HALVIK_TEST_VAR", "");
    EXPECT_EQ(env_utf8("HALVIK_TEST_VAR"), "");
    EXPECT_TRUE(env_is_set("HALVIK_TEST_VAR"));
  }
  {
    ScopedEnv e("HALVIK_TEST_VAR", "bad\xFF");
    // Invalid UTF-8 gives the same nullopt as an unset variable; only env_is_set tells the two
    // apart.
    EXPECT_EQ(env_utf8("HALVIK_TEST_VAR"), std::nullopt);
    EXPECT_TRUE(env_is_set("HALVIK_TEST_VAR"));
  }
  {
    ScopedEnv e("HALVIK_TEST_VAR", std::nullopt);
    EXPECT_EQ(env_utf8("HALVIK_TEST_VAR"), std::nullopt);
    EXPECT_FALSE(env_is_set("HALVIK_TEST_VAR"));
  }
}

TEST(Paths, Executable) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // The name is that of the test program, so renaming its build target means changing it here.
  EXPECT_EQ(exe->filename(), "halvik_platform_tests");
  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, exe->parent_path());
  EXPECT_TRUE(fs::is_directory(*dir));
}

// TMPDIR is used when it names an existing folder. A missing folder, a relative name and an unset
// variable all fall back to /tmp.
TEST(Paths, TempDir) {
  testing::TempDir t;
  {
    ScopedEnv e("TMPDIR", t.path().string());
    EXPECT_EQ(temp_dir(), t.path());
  }
  {
    ScopedEnv e("TMPDIR", (t.path() / "missing").string());
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  }
  {
    ScopedEnv e("TMPDIR", "relative");
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  }
  {
    ScopedEnv e("TMPDIR", std::nullopt);
    EXPECT_EQ(temp_dir(), fs::path("/tmp"));
  }
}

TEST(Paths, UserConfigDirOrder) {
  // The order is APPDATA, XDG_CONFIG_HOME, then HOME with ".config" added. Empty values are passed
  // over, and so is a relative XDG_CONFIG_HOME: "relative/config" with HOME "/h" gives
  // "/h/.config".
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::string expected;
  } cases[] = {
      {"/w/AppData/Roaming", "/x/config", "/h", "/w/AppData/Roaming"},
      {std::nullopt, "/x/config", "/h", "/x/config"},
      {"", "/x/config", "/h", "/x/config"},
      {std::nullopt, std::nullopt, "/h", "/h/.config"},
      {std::nullopt, "", "/h", "/h/.config"},
      {std::nullopt, "relative/config", "/h", "/h/.config"},
      {std::nullopt, std::nullopt, "/home/\xEC\x95\x88", "/home/\xEC\x95\x88/.config"},
  };
  for (const auto& c : cases) {
    // All three are set on each turn, so the environment of whoever runs the tests cannot decide a
    // case.
    ScopedEnv a("APPDATA", c.appdata), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto dir = user_config_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  }
  // Without HOME the password database still names the home folder.
  ScopedEnv a("APPDATA", std::nullopt), x("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
  auto dir = user_config_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  // The home folder differs between machines, so only the form of the path is checked.
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_EQ(dir->filename(), ".config");
}

TEST(Paths, UserRuntimeDir) {
  {
    ScopedEnv r("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(user_runtime_dir(), fs::path("/run/user/1234"));
  }
  ScopedEnv r("XDG_RUNTIME_DIR", std::nullopt), t("TMPDIR", std::nullopt);
  // The user id keeps users who share /tmp apart: uid 1000 gets /tmp/halvik-1000.
  EXPECT_EQ(user_runtime_dir(), fs::path("/tmp") / ("halvik-" + std::to_string(getuid())));
}

TEST(FreeBytes, MeasuresTheVolumeOrNearestAncestor) {
  testing::TempDir t;
  struct statvfs st;
  ASSERT_EQ(statvfs(t.path().c_str(), &st), 0);
  // f_bavail leaves out the blocks reserved for root, and it counts in units of f_frsize, not
  // f_bsize.
  uint64_t expected = uint64_t(st.f_bavail) * st.f_frsize;
  auto here = free_bytes_for_user(t.path());
  ASSERT_TRUE(here.ok()) << here.error();
  // Other processes write meanwhile: allow some slack.
  auto near = [&](uint64_t v) {
    // The values are unsigned, so the smaller is taken from the larger to avoid wrapping round.
    // The slack is 256 MiB.
    uint64_t d = v > expected ? v - expected : expected - v;
    return d < (uint64_t(256) << 20);
  };
  EXPECT_TRUE(near(*here)) << *here << " vs " << expected;
  // The empty entry is swapped for a missing relative path. The folder it is measured from may be
  // on another volume, so only success is checked for it.
  for (auto p : {t.path() / "not" / "yet" / "there.txt", t.path() / "a/b/../c/", fs::path()}) {
    auto r = free_bytes_for_user(p.empty() ? fs::path("relative-missing/x") : p);
    ASSERT_TRUE(r.ok()) << p << ": " << r.error();
    if (!p.empty()) {
      EXPECT_TRUE(near(*r)) << p;
    }
  }
  // A regular file in the middle of the path is not a folder to walk up from
  // silently wrong: it still measures the volume holding it.
  std::ofstream(t.path() / "file") << "x";
  // A path below a regular file fails with ENOTDIR, not ENOENT, so the search for an existing
  // ancestor has to go on after either error.
  auto through_file = free_bytes_for_user(t.path() / "file" / "below");
  ASSERT_TRUE(through_file.ok()) << through_file.error();
  EXPECT_TRUE(near(*through_file));
}

}  // namespace
}  // namespace halvik::platform
