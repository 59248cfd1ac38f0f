/*
 * Tests where the data folder is looked up, how it is chosen and laid out, how files in it are
 * replaced, and how temporary web-view folders are claimed and cleared away. The look-up goes from
 * a given override or HALVIK_DATA_DIR to a location file, and choose_data_dir makes the folder
 * layout before it writes that file. Most tests work on real files in a temporary folder and check
 * both the result and what is left on disk. For the web-view folders a held FileLock decides:
 * remove_stale_webview_dirs deletes a folder once its claim has ended.
 */
#include "core/data_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_test_support.hpp"
#include "platform/paths.hpp"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

TEST(ReadLocation, FileContents) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Cases without an expected value must give no location at all. Leading byte-order marks are
  // skipped, even two of them. The drive form has no leading slash, so it is refused like a
  // relative path.
  const std::vector<Case> cases = {
      {"plain", R"({"dataDir":"/srv/halvik"})", "/srv/halvik"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"dataDir\":\"/d\"}", "/d"},
      {"white space around", " \n{\"dataDir\":\"/d\", \"other\": 1}\n ", "/d"},
      {"relative", R"({"dataDir":"data"})", std::nullopt},
      {"windows drive form", R"({"dataDir":"C:\\data"})", std::nullopt},
      {"number", R"({"dataDir":5})", std::nullopt},
      {"null", R"({"dataDir":null})", std::nullopt},
      {"missing member", R"({"data":"/d"})", std::nullopt},
      {"top-level array", R"([{"dataDir":"/d"}])", std::nullopt},
      {"trailing text", R"({"dataDir":"/d"} x)", std::nullopt},
      {"two documents", R"({"dataDir":"/d"}{})", std::nullopt},
      {"not valid UTF-8", "{\"dataDir\":\"/d\xFF\"}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  TempFolder tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(tmp / "location.json", c.text);
    std::optional<fs::path> got = read_location(std::nullopt, tmp / "location.json");
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
  EXPECT_FALSE(read_location(std::nullopt, tmp / "missing.json"));
}

TEST(ReadLocation, OverrideAndEnvironment) {
  TempFolder tmp;
  write_text(tmp / "location.json", R"({"dataDir":"/from/file"})");
  // A given override is used unchanged, also when relative.
  EXPECT_EQ(read_location("relative/dir", tmp / "location.json")->string(), "relative/dir");
  // An empty override counts as none, so the file decides.
  EXPECT_EQ(read_location("", tmp / "location.json")->string(), "/from/file");
  EXPECT_EQ(read_location("/x", tmp / "missing.json")->string(), "/x");
  {
    ScopedEnv env("HALVIK_DATA_DIR", "");
    EXPECT_EQ(data_dir(tmp / "location.json")->string(), "/from/file");
  }
  {
    ScopedEnv env("HALVIK_DATA_DIR", "rel");
    EXPECT_EQ(data_dir(tmp / "location.json")->string(), "rel");
  }
  {
    // The byte FF never occurs in UTF-8; such a value is passed over in favour of the file.
    ScopedEnv env("HALVIK_DATA_DIR", "bad\xFF");
    EXPECT_EQ(data_dir(tmp / "location.json")->string(), "/from/file");
  }
  {
    ScopedEnv env("HALVIK_DATA_DIR", std::nullopt);
    EXPECT_FALSE(data_dir(tmp / "missing.json"));
  }
}

TEST(DefaultLocationPath, FollowsTheConfigurationFolder) {
  // Set for the whole test so that the last case does not depend on who runs it. The cases go down
  // the order of preference: APPDATA, then XDG_CONFIG_HOME, then .config under HOME.
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv appdata("APPDATA", "/appdata");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(default_location_path()->string(), "/appdata/HalvikBot/location.json");
  }
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(default_location_path()->string(), "/xdg/HalvikBot/location.json");
  }
  {
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(default_location_path()->string(), "/home/someone/.config/HalvikBot/location.json");
  }
}

TEST(StandardPaths, Joins) {
  EXPECT_EQ(settings_path("/d").string(), "/d/config/settings.json");
  EXPECT_EQ(secrets_path("/d").string(), "/d/config/secrets.dat");
  EXPECT_EQ(logs_dir("/d").string(), "/d/logs");
  EXPECT_TRUE(is_absolute_data_path("/d"));
  EXPECT_FALSE(is_absolute_data_path("d"));
  EXPECT_FALSE(is_absolute_data_path("C:\\d"));
  EXPECT_FALSE(is_absolute_data_path(""));
}

// Thirteen is seven plain folders plus the six under models; models itself comes on top, which
// makes eight names in the first list. Both lists are compared whole, so a new folder must be
// added here too.
TEST(CreateDataLayout, MakesTheThirteenFoldersAndNothingElse) {
  TempFolder tmp;
  fs::path data = tmp / "data";
  Result<fs::path> made = create_data_layout(data);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, data);
  EXPECT_EQ(names_in(data), (std::vector<std::string>{"browser", "cache", "collect", "config",
                                                      "logs", "memory", "models", "runtime"}));
  EXPECT_EQ(names_in(data / "models"),
            (std::vector<std::string>{"hf", "llm", "nltk", "stt", "tts", "vad"}));
  // A complete layout is fine and stays as it is.
  write_text(data / "config" / "settings.json", "{}");
  ASSERT_TRUE(create_data_layout(data));
  EXPECT_EQ(read_text(data / "config" / "settings.json"), "{}");
}

TEST(CreateDataLayout, Errors) {
  TempFolder tmp;
  Result<fs::path> relative = create_data_layout("data");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "the data folder must be an absolute path: data");

  write_text(tmp / "file", "x");
  Result<fs::path> file = create_data_layout(tmp / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "the data folder is a file: " + (tmp / "file").string());
  EXPECT_EQ(read_text(tmp / "file"), "x");

  // A sub-folder that cannot be made stops the work; earlier ones stay.
  fs::path data = tmp / "data";
  write_text(data / "memory", "in the way");
  Result<fs::path> blocked = create_data_layout(data);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("could not create " + (data / "memory").string() + ": ", 0), 0u)
      << blocked.error();
  // Pins the order of creation: the models folders come before memory, and browser comes after it.
  EXPECT_TRUE(fs::is_directory(data / "models" / "vad"));
  EXPECT_FALSE(fs::exists(data / "browser"));
}

TEST(ChooseDataDir, WritesTheLocationFileAlone) {
  TempFolder tmp;
  fs::path location = tmp / "cfg" / "HalvikBot" / "location.json";
  write_text(location, R"({"dataDir":"/old","theme":"dark"})");
  fs::path data = tmp / "data dir";
  Result<fs::path> chosen = choose_data_dir(data, location);
  ASSERT_TRUE(chosen) << chosen.error();
  // The file is replaced whole, so the old theme member is gone. The doubled braces are how fmt
  // writes a plain brace.
  EXPECT_EQ(read_text(location), fmt::format(R"({{"dataDir":"{}"}})", data.string()));
  EXPECT_TRUE(fs::is_directory(data / "models" / "nltk"));
  EXPECT_EQ(names_in(location.parent_path()), std::vector<std::string>{"location.json"});

  // A new location file and its folder are created.
  fs::path fresh = tmp / "new" / "HalvikBot" / "location.json";
  ASSERT_TRUE(choose_data_dir(data, fresh));
  EXPECT_EQ(read_location(std::nullopt, fresh), data);

  // The override still wins afterwards.
  ScopedEnv env("HALVIK_DATA_DIR", "/override");
  ASSERT_TRUE(choose_data_dir(data, location));
  EXPECT_EQ(data_dir(location)->string(), "/override");
  // The new choice did reach the file: read_location with no override does not look at the
  // variable, while data_dir does.
  EXPECT_EQ(read_location(std::nullopt, location), data);
}

TEST(ChooseDataDir, Errors) {
  TempFolder tmp;
  fs::path location = tmp / "location.json";
  write_text(location, R"({"dataDir":"/old"})");
  Result<fs::path> relative = choose_data_dir("rel", location);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "the data folder must be an absolute path: rel");
  // The relative path is refused before the file is touched, so the old choice stays in force.
  EXPECT_EQ(read_text(location), R"({"dataDir":"/old"})");

  // The location file's folder is a file: the layout stays, the error names
  // the location file.
  write_text(tmp / "blocker", "x");
  fs::path unwritable = tmp / "blocker" / "location.json";
  Result<fs::path> failed = choose_data_dir(tmp / "data", unwritable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("could not write " + unwritable.string() + ": ", 0), 0u)
      << failed.error();
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "config"));
}

TEST(LocationFileText, CompactWithReplacementCharacters) {
  EXPECT_EQ(location_file_text("/a \"b\"\\c"), R"({"dataDir":"/a \"b\"\\c"})");
  // The byte FF becomes U+FFFD, written EF BF BD, so that the file is valid UTF-8, which
  // read_location insists on.
  EXPECT_EQ(location_file_text("/x\xFF"), "{\"dataDir\":\"/x\xEF\xBF\xBD\"}");
}

TEST(FreeSpace, MeasuresTheNearestExistingAncestor) {
  TempFolder tmp;
  Result<uint64_t> deep = free_space(tmp / "not" / "yet" / "there");
  ASSERT_TRUE(deep) << deep.error();
  Result<uint64_t> direct = platform::free_bytes_for_user(tmp.path());
  ASSERT_TRUE(direct);
  // Other programs write meanwhile; the two readings are of the same volume.
  uint64_t diff = *deep > *direct ? *deep - *direct : *direct - *deep;
  // Allows 1 GiB of drift. The smaller reading is taken from the larger because an unsigned
  // difference below zero would wrap to a huge number.
  EXPECT_LT(diff, uint64_t{1} << 30);
  EXPECT_GT(*deep, 0u);

  // The search up a relative path ends when its components run out; the current folder is not used
  // instead.
  Result<uint64_t> none = free_space("no-such-relative-folder/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no existing parent for no-such-relative-folder/x");
}

TEST(WriteAtomic, TemporaryName) {
  struct Case {
    const char* target;
    const char* tmp;
  };
  // The last extension alone is replaced, so a.b.c becomes a.b.tmp812; a name without one just
  // gets the new ending. The result stays in the target's folder.
  for (const Case& c : {Case{"/d/config/settings.json", "/d/config/settings.tmp812"},
                        Case{"/d/config/secrets.dat", "/d/config/secrets.tmp812"},
                        Case{"/d/marker", "/d/marker.tmp812"}, Case{"/d/a.b.c", "/d/a.b.tmp812"},
                        Case{"rel.json", "rel.tmp812"}}) {
    EXPECT_EQ(write_atomic_temp_path(c.target, 812).string(), c.tmp);
  }
}

TEST(WriteAtomic, WritesReplacesAndLeavesNoTemporaryFile) {
  TempFolder tmp;
  fs::path target = tmp / "a" / "b" / "settings.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read_text(target), "first");
  // From 100000 bytes down to none in the next write: no tail of the longer text may survive.
  ASSERT_TRUE(write_atomic(target, std::string(100000, 'x')));
  EXPECT_EQ(read_text(target), std::string(100000, 'x'));
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_text(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(write_atomic(tmp / "secret.dat", "s", platform::FilePermission::owner_only));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "secret.dat").c_str(), &st), 0);
  // 0077 picks the read, write and execute bits of group and others; with owner_only none may be
  // set.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(WriteAtomic, FailuresKeepTheOldContent) {
  TempFolder tmp;
  // The rename fails (the target is a folder that is not empty): the error
  // comes back and the temporary file is gone.
  fs::path folder_target = tmp / "target.json";
  write_text(folder_target / "inside", "keep");
  Result<void> renamed = write_atomic(folder_target, "new");
  ASSERT_FALSE(renamed);
  EXPECT_FALSE(renamed.error().empty());
  EXPECT_EQ(read_text(folder_target / "inside"), "keep");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"target.json"});

  // The parent cannot be created.
  write_text(tmp / "file", "x");
  ASSERT_FALSE(write_atomic(tmp / "file" / "sub" / "x.json", "new"));
}

// A folder that others may reach, or that another user owns, as someone
// else could have prepared it: its mode, whether it is given away, and a
// part of the refusal's text.
struct FolderOfOthers {
  const char* name;
  mode_t mode;
  bool other_owner;
  const char* error_part;

  // A bare number is enough for chown, so no such account has to exist. The refusal text in
  // cases() repeats it and must be kept in step.
  static constexpr uid_t kOtherUser = 54321;

  // The cases given plus, where the tests run as root (who alone can give a
  // folder away), another user's folder with `owned_mode`.
  static std::vector<FolderOfOthers> cases(std::vector<FolderOfOthers> listed, mode_t owned_mode) {
    // Other users run the listed cases alone, so the ownership check is exercised only under root.
    if (::geteuid() == 0) {
      // The callers pass 0755 or 0700, which give others no right to write, so that the owner is
      // the reason left for a refusal.
      listed.push_back({"another user's", owned_mode, true, "belongs to another user (uid 54321)"});
    }
    return listed;
  }

  // Gives the existing `folder` this case's mode and owner.
  void apply(const fs::path& folder) const {
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    if (other_owner) {
      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    }
  }
};

// A folder that another user owns, or may write to, could have its entries
// renamed or replaced by them: the write is refused and the file is kept.
TEST(WriteAtomic, RefusesAFolderOfOthers) {
  // The sticky bit limits who may delete or rename entries, but others can still add their own, so
  // 01777 is refused like 0777.
  const auto cases = FolderOfOthers::cases(
      {
          {"writable by all", 0777, false, "other users may write to the folder"},
          {"sticky, writable by all", 01777, false, "other users may write to the folder"},
      },
      0755);
  for (const FolderOfOthers& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    fs::path config = tmp / "config";
    write_text(config / "settings.json", "old");
    // An ASSERT inside apply returns from apply alone; this wrapper also ends the test, which
    // would otherwise go on with an unprepared folder.
    ASSERT_NO_FATAL_FAILURE(c.apply(config));
    Result<void> r = write_atomic(config / "settings.json", "new");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(config.string()), std::string::npos) << r.error();
    EXPECT_EQ(read_text(config / "settings.json"), "old");
    EXPECT_EQ(names_in(config), std::vector<std::string>{"settings.json"});
  }
}

// The temporary sibling's name cannot be guessed and is never opened through
// a link: what another process plants under the old, predictable name does
// not redirect the write or replace the target with a link.
TEST(WriteAtomic, APlantedLinkRedirectsNothing) {
  TempFolder tmp;
  fs::path victim = tmp / "victim.txt";
  write_text(victim, "victim");
  fs::path target = tmp / "config" / "settings.json";
  write_text(target, "old");
  // The link sits at the name that write_atomic_temp_path gives for this very process. Opening it
  // would write into the victim, and renaming it would turn the target into a link.
  fs::create_symlink(victim, write_atomic_temp_path(target, ::getpid()));
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(victim), "victim");
}

TEST(WebviewDataDir, DataFolderOrTemporary) {
  TempFolder tmp;
  ScopedEnv env("HALVIK_DATA_DIR", std::nullopt);
  // With neither variable nor file, the folder is a temporary one whose name ends in the process
  // id, under the prefix that remove_stale_webview_dirs looks for.
  EXPECT_EQ(webview_data_dir(tmp / "missing.json", "/tmp-x"),
            fs::path(fmt::format("/tmp-x/HalvikBot-webview-{}", ::getpid())));
  write_text(tmp / "location.json", R"({"dataDir":"/data"})");
  EXPECT_EQ(webview_data_dir(tmp / "location.json", "/tmp-x"), fs::path("/data/cache/webview"));
  ScopedEnv override_dir("HALVIK_DATA_DIR", "/other");
  EXPECT_EQ(webview_data_dir(tmp / "location.json", "/tmp-x"), fs::path("/other/cache/webview"));
}

TEST(RemoveStaleWebviewDirs, RemovesOnlyTheTemporaryFolders) {
  TempFolder tmp;
  write_text(tmp / "HalvikBot-webview-4" / "Default" / "Cookies", "c");
  fs::create_directories(tmp / "HalvikBot-webview-");
  // A plain file with the prefix goes as well, as does the bare prefix with nothing after it. One
  // letter short or a different case is no match.
  write_text(tmp / "HalvikBot-webview-file", "f");
  fs::create_directories(tmp / "HalvikBot-webvie");
  fs::create_directories(tmp / "other");
  fs::create_directories(tmp / "halvikbot-webview-1");
  remove_stale_webview_dirs(tmp.path());
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{"HalvikBot-webvie", "halvikbot-webview-1", "other"}));
  // A folder that cannot be listed is no error.
  remove_stale_webview_dirs(tmp / "missing");
}

TEST(RemoveStaleWebviewDirs, NeverFollowsLinks) {
  TempFolder tmp;
  fs::path outside = tmp / "outside";
  write_text(outside / "precious", "p");
  fs::path temp = tmp / "temp";
  fs::create_directories(temp);
  fs::create_directory_symlink(outside, temp / "HalvikBot-webview-link");
  write_text(temp / "HalvikBot-webview-9" / "x", "x");
  fs::create_directory_symlink(outside, temp / "HalvikBot-webview-9" / "inner-link");
  fs::create_symlink(outside / "precious", temp / "HalvikBot-webview-9" / "file-link");
  remove_stale_webview_dirs(temp);
  // The links are deleted as entries and not entered: one stands in for a stale folder, two lie
  // inside one. The contents of outside must survive all three.
  EXPECT_TRUE(names_in(temp).empty());
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"precious"});
  EXPECT_EQ(read_text(outside / "precious"), "p");
}

TEST(RemoveStaleWebviewDirs, KeepsFoldersClaimedByARunningCopy) {
  TempFolder tmp;
  fs::path mine = tmp / "HalvikBot-webview-1";
  {
    // The claim lasts as long as this object, so the closing brace of the block releases it. The
    // second claim below comes from the same process, so the lock must also exclude its own
    // holder.
    Result<platform::FileLock> claim = claim_webview_dir(mine);
    ASSERT_TRUE(claim) << claim.error();
    write_text(mine / "Default" / "Cache", "c");
    remove_stale_webview_dirs(tmp.path());
    EXPECT_TRUE(fs::exists(mine / "Default" / "Cache"));
    // A second claim of a folder in use fails.
    EXPECT_FALSE(claim_webview_dir(mine));
  }
  // Released: stale from now on.
  remove_stale_webview_dirs(tmp.path());
  EXPECT_FALSE(fs::exists(mine));
  // Only the claimed folder is left by the claim (no staging folder).
  ASSERT_TRUE(claim_webview_dir(mine));
  // The claim made just above was a temporary and has ended already; its folder stays until the
  // next clean-up.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"HalvikBot-webview-1"});
  // Claiming refuses a link in the folder's place.
  fs::create_directory_symlink(tmp / "HalvikBot-webview-1", tmp / "HalvikBot-webview-2");
  // The link leads to a folder that could itself be claimed, so the link is the reason for the
  // refusal.
  EXPECT_FALSE(claim_webview_dir(tmp / "HalvikBot-webview-2"));
}

// A temporary web-view folder that someone else prepared in the shared
// temporary folder is never used: it would give them the web view's storage.
TEST(ClaimWebviewDir, RefusesAFolderOthersCanReach) {
  // Here the group's right to read is already enough for a refusal, whereas write_atomic objects
  // to others writing.
  const auto cases = FolderOfOthers::cases(
      {
          {"open to all", 0777, false, "(mode 777)"},
          {"readable by the group", 0750, false, "(mode 750)"},
      },
      0700);
  for (const FolderOfOthers& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    fs::path planted = tmp / "HalvikBot-webview-5";
    fs::create_directory(planted);
    ASSERT_NO_FATAL_FAILURE(c.apply(planted));
    Result<platform::FileLock> claim = claim_webview_dir(planted);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().starts_with("the web-view folder cannot be used: ")) << claim.error();
    EXPECT_NE(claim.error().find(c.error_part), std::string::npos) << claim.error();
    // The refusal comes before the lock file is made, so nothing is put into the planted folder.
    EXPECT_FALSE(fs::exists(planted / std::string(kWebviewLockName)));

    // The fresh folder taken instead is new, private and claimed.
    Result<WebviewClaim> fresh = claim_fresh_webview_dir(tmp.path());
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE(fresh->dir, planted);
    EXPECT_EQ(fresh->dir.parent_path(), tmp.path());
    // The name keeps the prefix that the clean-up looks for, so the folder can be removed once its
    // claim has ended.
    EXPECT_TRUE(fresh->dir.filename().native().starts_with(
        fmt::format("{}{}-", kWebviewDirPrefix, ::getpid())));
    struct stat st {};
    // lstat describes the entry itself, so a link in this place would not pass for the folder
    // behind it. The mask 07777 also takes in the set-id and sticky bits, so the mode must be
    // exactly 0700.
    ASSERT_EQ(::lstat(fresh->dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    remove_stale_webview_dirs(tmp.path());
    EXPECT_TRUE(fs::is_directory(fresh->dir)) << "claimed, so kept";
  }
}

TEST(RemoveStaleWebviewDirs, LockOfAnotherProcessHoldsUntilItEnds) {
  TempFolder tmp;
  fs::path theirs = tmp / "HalvikBot-webview-77";
  // The child reports through this pipe once it has tried to claim. Without it, the clean-up below
  // could run before the lock is held and delete the folder.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<platform::FileLock> claim = claim_webview_dir(theirs);
    char c = claim ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // until killed, as a copy that crashes would end
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  remove_stale_webview_dirs(tmp.path());
  EXPECT_TRUE(fs::is_directory(theirs));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // SIGKILL runs no destructors, so it is the system that drops the lock when the process ends.
  // Waiting for the child first makes sure that has happened before this second clean-up.
  remove_stale_webview_dirs(tmp.path());
  EXPECT_FALSE(fs::exists(theirs));
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace halvik::core
