#include "conversation/export_common.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/data_dir.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::conversation {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A writer as the exports have them: it opens the path it is given as any
// file library does, following a link.
Result<void> write_export(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) return Error("could not write");
  return Ok();
}

// Names another process can work out beforehand for a target: write_atomic's
// plain sibling and "<target>.tmp<pid>-<n>" for the first counts.
std::vector<fs::path> predictable_names(const fs::path& target) {
  std::vector<fs::path> out{core::write_atomic_temp_path(target, ::getpid())};
  for (int n = 0; n < 64; ++n) {
    fs::path p = target;
    p += ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(n);
    out.push_back(p);
  }
  return out;
}

class ReplaceExportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(logs_);
    write_text(victim_, "victim");
    write_text(target_, "previous export");
  }

  // Links at every predictable name to the victim file, as someone who
  // wants the export written over it would plant them.
  void plant_links() {
    for (const fs::path& p : predictable_names(target_)) {
      std::error_code ec;
      fs::create_symlink(victim_, p, ec);
    }
  }

  size_t planted() const { return predictable_names(target_).size(); }

  TempDir tmp_;
  fs::path logs_ = tmp_ / "logs";
  fs::path victim_ = tmp_ / "victim.txt";
  fs::path target_ = logs_ / "halvik-talk.txt";
};

// Links planted beforehand, or while the export is being written, are
// neither written through nor removed: the export lands in a folder of its
// own that nobody could prepare.
TEST_F(ReplaceExportFile, PlantedLinksAreNotFollowed) {
  for (bool while_writing : {false, true}) {
    SCOPED_TRACE(while_writing ? "planted while writing" : "planted before");
    if (!while_writing) plant_links();
    Result<void> r = replace_export_file(target_, [&](const fs::path& path) {
      if (while_writing) plant_links();
      struct stat st {};
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << "the writer creates the file itself";
      EXPECT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(path.parent_path().parent_path(), logs_);
      return write_export(path, "new export");
    });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(victim_), "victim");
    EXPECT_EQ(read_text(target_), "new export");
    EXPECT_FALSE(fs::is_symlink(target_));
    // The target and the planted links, each still a link: nothing else.
    EXPECT_EQ(names_in(logs_).size(), 1 + planted());
    for (const fs::path& p : predictable_names(target_)) EXPECT_TRUE(fs::is_symlink(p)) << p;
    for (const fs::path& p : predictable_names(target_)) fs::remove(p);
  }
}

TEST_F(ReplaceExportFile, FailuresKeepThePreviousFileAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<Result<void>(const fs::path&)> write;
    const char* error;
  };
  const Case cases[] = {
      {"the writer fails before writing", [](const fs::path&) { return Result<void>(Error("no")); },
       "no"},
      {"the writer fails half way",
       [](const fs::path& p) {
         (void)write_export(p, "half");
         return Result<void>(Error("disk full"));
       },
       "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = replace_export_file(target_, c.write);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_text(target_), "previous export");
    EXPECT_EQ(names_in(logs_), std::vector<std::string>{target_.filename().string()});
  }

  // The rename fails: the target is a folder with something in it.
  fs::path folder_target = logs_ / "in-the-way";
  fs::create_directories(folder_target / "inside");
  Result<void> renamed = replace_export_file(
      folder_target, [](const fs::path& p) { return write_export(p, "new export"); });
  ASSERT_FALSE(renamed);
  EXPECT_FALSE(renamed.error().empty());
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_EQ(names_in(logs_), (std::vector<std::string>{target_.filename().string(), "in-the-way"}));

  // The target's folder is missing: the writer is never called.
  bool called = false;
  Result<void> missing = replace_export_file(tmp_ / "missing" / "x.txt", [&](const fs::path&) {
    called = true;
    return Result<void>(Ok());
  });
  ASSERT_FALSE(missing);
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));
}

}  // namespace
}  // namespace halvik::conversation
