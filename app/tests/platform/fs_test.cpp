/*
 * Exercises the durable write, atomic replace, append, read and folder helpers on real files, and
 * pins both their results and the exact error texts. The DurableWrite tests take two steps, a
 * write to a temporary name and then a rename onto the target; the AtomicReplace tests make one
 * call for both and also cover which folders are refused. Tests that create files do so in a
 * TempDir of their own, so no file passes from one to another. Some cases depend on the user: root
 * skips the read-only folder and gets extra ownership rows.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::platform {
namespace {

namespace fs = std::filesystem;
using halvik::testing::read_text;

// Keeps only the nine permission bits, so a sticky 01777 folder would read as 0777. stat follows
// links: for a link this is the mode of its destination.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(DurableWrite, WritesThenReplaces) {
  testing::TempDir t;
  auto target = t / "settings.json";
  auto tmp = t / "settings.json.tmp";
  std::ofstream(target) << "old content";
  // The three escaped bytes form one UTF-8 character, so the comparison also covers content
  // outside ASCII.
  std::string bytes = "{\"a\":\"\xEC\x95\x88\"}";
  bytes += std::string(200000, 'x');  // more than one write
  ASSERT_TRUE(write_file_durably(tmp, bytes).ok());
  EXPECT_EQ(read_text(tmp), bytes);
  EXPECT_EQ(read_text(target), "old content");  // untouched until the rename
  auto r = replace_file_durably(tmp, target);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_text(target), bytes);
  // The rename uses the temporary name up, which lets the same name be written afresh below.
  EXPECT_FALSE(fs::exists(tmp));
  // An empty content is a real, empty file.
  ASSERT_TRUE(write_file_durably(tmp, "").ok());
  ASSERT_TRUE(replace_file_durably(tmp, target).ok());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(DurableWrite, TruncatesAnOlderTemporary) {
  testing::TempDir t;
  std::ofstream(t / "x.tmp") << "a much longer leftover from a crash";
  // Without truncation the five new bytes would cover only "a muc", and the file would read
  // "shorth longer leftover from a crash".
  ASSERT_TRUE(write_file_durably(t / "x.tmp", "short").ok());
  EXPECT_EQ(read_text(t / "x.tmp"), "short");
}

TEST(DurableWrite, Modes) {
  testing::TempDir t;
  ASSERT_TRUE(write_file_durably(t / "secret", "k", FilePermission::owner_only).ok());
  EXPECT_EQ(mode_of(t / "secret"), 0600u);
  // Narrows a file that existed with a wider mode.
  std::ofstream(t / "wide") << "x";
  ::chmod((t / "wide").c_str(), 0644);
  // The mode passed to open() counts only when the file is created, so going from 0644 to 0600
  // takes a step of its own.
  ASSERT_TRUE(write_file_durably(t / "wide", "k", FilePermission::owner_only).ok());
  EXPECT_EQ(mode_of(t / "wide"), 0600u);
}

TEST(DurableWrite, ErrorsAreTheSystemText) {
  testing::TempDir t;
  auto missing_dir = write_file_durably(t / "no" / "such" / "x.tmp", "x");
  ASSERT_FALSE(missing_dir.ok());
  // The expected texts here and below are the English system messages, so the checks need a locale
  // that gives those.
  EXPECT_EQ(missing_dir.error(), "No such file or directory");
  std::ofstream(t / "plain") << "x";
  // Here a regular file stands where a folder is needed, which gives ENOTDIR instead of ENOENT.
  // The file itself must keep its content.
  auto under_file = write_file_durably(t / "plain" / "x.tmp", "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), "Not a directory");
  EXPECT_EQ(read_text(t / "plain"), "x");

  // A failed rename leaves the temporary file for the caller to remove.
  ASSERT_TRUE(write_file_durably(t / "x.tmp", "new").ok());
  // A file cannot be renamed onto a folder. The child shows that the folder's content outlives the
  // attempt too.
  fs::create_directories(t / "target_is_dir" / "child");
  auto r = replace_file_durably(t / "x.tmp", t / "target_is_dir");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_text(t / "x.tmp"), "new");
  EXPECT_TRUE(fs::is_directory(t / "target_is_dir" / "child"));

  auto gone = replace_file_durably(t / "nothing.tmp", t / "target");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(t / "target"));
}

TEST(DurableWrite, ReadOnlyFolderRefusesWithoutLeftovers) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testing::TempDir t;
  fs::create_directory(t / "ro");
  ::chmod((t / "ro").c_str(), 0555);
  auto r = write_file_durably(t / "ro" / "x.tmp", "x");
  ::chmod((t / "ro").c_str(), 0755);
  // The mode is put back before the first ASSERT, which would otherwise leave the test with the
  // folder still read-only.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Permission denied");
  EXPECT_FALSE(fs::exists(t / "ro" / "x.tmp"));
}

TEST(DurableWrite, WriteErrorOnADeviceNeverRemovesIt) {
  // A failed write removes the partial file only when it is a regular file.
  if (!fs::exists("/dev/full")) GTEST_SKIP();
  // /dev/full opens normally and fails each write with ENOSPC, so the error comes after the open,
  // where the cleanup of a partial file has its turn.
  auto r = write_file_durably("/dev/full", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No space left on device");
  EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(Fs, FsyncDir) {
  testing::TempDir t;
  EXPECT_TRUE(fsync_dir(t.path()).ok());
  // An empty path is what parent_path() gives for a bare file name such as "x.json".
  EXPECT_TRUE(fsync_dir("").ok());  // the current folder
  EXPECT_FALSE(fsync_dir(t / "missing").ok());
}

TEST(Fs, ReadFile) {
  testing::TempDir t;
  // The length is given because the text holds a NUL: without it the string would stop there and
  // be just "a".
  std::string bytes("a\0b\xFF", 4);
  std::ofstream(t / "f", std::ios::binary) << bytes;
  auto r = read_file(t / "f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, bytes);
  auto missing = read_file(t / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // Linux lets a folder be opened for reading and fails only the read() with EISDIR, so a
  // successful open does not prove there is content to read.
  auto dir = read_file(t.path());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Is a directory");
}

TEST(Fs, ReadFileIntoTellsTheErrorKind) {
  testing::TempDir t;
  std::ofstream(t / "f") << "content";
  std::string bytes = "stale";
  // The result is an error code, so false means success here, while check_readable below is true
  // on success.
  EXPECT_FALSE(read_file_into(t / "f", bytes));
  EXPECT_EQ(bytes, "content");
  EXPECT_EQ(read_file_into(t / "missing", bytes), std::errc::no_such_file_or_directory);
  EXPECT_EQ(bytes, "");  // nothing of an earlier content is left on failure
  EXPECT_EQ(read_file_into(t.path(), bytes), std::errc::is_a_directory);
  EXPECT_TRUE(check_readable(t / "f"));
  auto missing = check_readable(t / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(AppendFile, AppendsAtTheEndAndTellsATornLastLine) {
  testing::TempDir t;
  const auto path = t / "journal.jsonl";
  {
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file) << file.error();
    // An empty file counts as ending with a line end: there is no torn line to finish before the
    // first append.
    EXPECT_EQ(*file->ends_with_line_end(), true);  // new and empty
    ASSERT_TRUE(file->append("one\n"));
    EXPECT_EQ(*file->ends_with_line_end(), true);
    ASSERT_TRUE(file->append("tw"));  // as a crash would leave it
    EXPECT_EQ(*file->ends_with_line_end(), false);
    ASSERT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
    EXPECT_FALSE(file->append("x"));
  }
  // Two writers of one file: each write lands at the end, none overwrites.
  auto a = AppendFile::open(path);
  auto b = AppendFile::open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->append("o\n"));
  // The file held 6 bytes ("one\ntw") when b opened it and holds 8 since the append through a.
  // Writing at the offset seen on opening would destroy "o\n"; the append has to go to the current
  // end. The next write through a likewise has to land after b's 6 bytes.
  ASSERT_TRUE(b->append("three\n"));
  ASSERT_TRUE(a->append(std::string(100000, 'x')));
  EXPECT_EQ(read_text(path), "one\ntwo\nthree\n" + std::string(100000, 'x'));
}

TEST(AppendFile, PermissionAndErrors) {
  testing::TempDir t;
  ASSERT_TRUE(AppendFile::open(t / "private", FilePermission::owner_only));
  EXPECT_EQ(mode_of(t / "private"), 0600u);
  auto missing = AppendFile::open(t / "no" / "such" / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto folder = AppendFile::open(t.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(Fs, CreateFolder) {
  testing::TempDir t;
  ASSERT_TRUE(create_folder(t / "mine", FilePermission::owner_only));
  // A folder for the owner only gets 0700 where a file gets 0600, because entering a folder needs
  // the execute bit.
  EXPECT_EQ(mode_of(t / "mine"), 0700u);
  // A folder that already exists is an error, so success means that this call made it. Missing
  // parents are an error as well; create_folders is the one that makes them.
  auto again = create_folder(t / "mine");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "File exists");
  EXPECT_FALSE(create_folder(t / "no" / "parent"));
}

// Serves as both a user and a group id. The number is repeated in the expected error texts below,
// so change them together.
constexpr uid_t kOtherUser = 54321;

// Who may write into a folder decides whether a replacement may happen in
// it: an entry that someone else can rename, remove or plant would let them
// choose what the target ends up holding.
TEST(AtomicReplace, OnlyInAFolderNobodyElseMayWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;             // 0: ours
    gid_t group;             // 0: ours
    const char* error_part;  // empty: accepted
  };
  const bool root = ::geteuid() == 0;
  // The sticky bit stops others from removing entries but not from adding new ones, so 01777 is
  // refused like 0777. Reading by others does no harm to a replacement, so 0755 passes.
  std::vector<Case> cases = {
      {"private", 0700, 0, 0, ""},
      {"readable by all", 0755, 0, 0, ""},
      {"writable by all", 0777, 0, 0, "other users may write to the folder"},
      {"sticky and writable by all", 01777, 0, 0, "other users may write to the folder"},
  };
  // Only root may give a folder to another user, so without root these rows would fail at the
  // chown.
  if (root) {
    cases.push_back(
        {"writable by another group", 0770, 0, kOtherUser, "other users may write to the folder"});
    cases.push_back({"another user's", 0700, kOtherUser, 0, "belongs to another user (uid 54321)"});
    // This folder breaks both rules, and the error must name the owner.
    cases.push_back({"another user's, open to all", 0777, kOtherUser, 0,
                     "belongs to another user (uid 54321)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    fs::path dir = t / "config";
    fs::create_directory(dir);
    std::ofstream(dir / "settings.json") << "old";
    // chmod is not cut by the umask. A folder created under umask 022 would have 0755, and the
    // 0777 case would wrongly test an accepted mode.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.owner != 0 || c.group != 0) {
      ASSERT_EQ(::chown(dir.c_str(), c.owner != 0 ? c.owner : ::geteuid(),
                        c.group != 0 ? c.group : ::getegid()),
                0);
    }
    Result<void> checked = check_private_folder(dir);
    Result<void> r = replace_file_atomically(dir / "settings.json", "new", "settings.tmp1");
    if (*c.error_part == '\0') {
      EXPECT_TRUE(checked) << checked.error();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_text(dir / "settings.json"), "new");
    } else {
      ASSERT_FALSE(checked);
      ASSERT_FALSE(r);
      // The replacement must refuse with the same text as the check alone, so a caller may use
      // either and report the same reason.
      EXPECT_EQ(r.error(), checked.error());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(dir.string()), std::string::npos) << r.error();
      EXPECT_EQ(read_text(dir / "settings.json"), "old");
    }
    // Counted after both outcomes: a successful replacement has renamed its temporary file away,
    // and a refused one must not leave any. Only settings.json remains.
    size_t entries = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";
  }
}

// The temporary file is always a new one, under a name nobody could know in
// advance: links and files planted beside the target are left alone.
TEST(AtomicReplace, NeverWritesThroughAPlantedName) {
  testing::TempDir t;
  fs::path victim = t / "victim";
  std::ofstream(victim) << "victim";
  fs::path dir = t / "config";
  fs::create_directory(dir);
  // Sets 0700 whatever the umask is, since a folder that others may write to would be refused
  // before a temporary name is tried.
  fs::permissions(dir, fs::perms::owner_all);
  // Plants the likely guesses: the bare prefix, the prefix with a dash, and a counter from 0.
  // Writing through one of these links would change the victim file.
  for (const char* planted : {"settings.tmp1", "settings.tmp1-", "settings.tmp1-0"}) {
    fs::create_symlink(victim, dir / planted);
  }
  std::set<std::string> names_seen;
  // The first round creates settings.json, the later ones replace it, so both a missing and an
  // existing target are covered.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(replace_file_atomically(dir / "settings.json", "new" + std::to_string(i),
                                        "settings.tmp1", FilePermission::owner_only));
    EXPECT_EQ(read_text(dir / "settings.json"), "new" + std::to_string(i));
  }
  EXPECT_EQ(read_text(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  // Fresh random names each time, of twelve letters after the prefix.
  for (int i = 0; i < 50; ++i) names_seen.insert(random_name_part());
  // The set drops duplicates, so a single repeated name would leave fewer than 50.
  EXPECT_EQ(names_seen.size(), 50u);
  EXPECT_EQ(names_seen.begin()->size(), 12u);
  // The replacement lands at the target, never at a link's destination.
  fs::remove(dir / "settings.json");
  fs::create_symlink(victim, dir / "settings.json");
  // A rename replaces the link itself, whereas opening the target for writing would follow it into
  // the victim file.
  ASSERT_TRUE(replace_file_atomically(dir / "settings.json", "new", "settings.tmp1"));
  EXPECT_FALSE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(read_text(victim), "victim");
}

TEST(PrivateFolders, CreateFoldersMakesEachNewLevelPrivate) {
  testing::TempDir t;
  ::mode_t old_mask = ::umask(022);
  ASSERT_TRUE(create_folders(t / "a" / "b" / "c", FilePermission::owner_only));
  ASSERT_TRUE(create_folders(t / "open" / "x"));
  ::umask(old_mask);
  // The levels in between count as much as the last one, so each is checked by itself.
  for (const char* level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(t / level), 0700u) << level;
  // This is what 0777 leaves under the umask of 022 set above; a fixed umask keeps the result the
  // same for every user.
  EXPECT_EQ(mode_of(t / "open" / "x"), 0755u);
  std::ofstream(t / "file") << "x";
  auto blocked = create_folders(t / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
}

TEST(Fs, PathText) {
  EXPECT_EQ(path_text("/home/\xEC\x95\x88/a.json"), "/home/\xEC\x95\x88/a.json");
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD (EF BF BD). The text is therefore for
  // showing: it may no longer name the file.
  EXPECT_EQ(path_text("/x/\xFF.json"), "/x/\xEF\xBF\xBD.json");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace halvik::platform
