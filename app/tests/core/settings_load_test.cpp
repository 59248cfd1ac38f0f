// load_settings on real files: missing files, read errors, byte-order marks,
// JSON errors, and a change on disk seen at the next load.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.hpp"
#include "core/settings_fixture.hpp"
#include "platform/fs.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::core {
namespace {

namespace fs = std::filesystem;

class SettingsLoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
  }

  void write(std::string_view bytes) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << bytes;
  }

  std::string error() {
    auto s = load_settings(path_);
    return s ? "ok" : s.error();
  }

  halvik::testing::TempDir tmp_;
  fs::path data_ = tmp_.path();
  fs::path path_ = data_ / "config" / "settings.json";
};

TEST_F(SettingsLoadTest, MissingFileOrFolderGivesDefaultsAndCreatesNothing) {
  auto s = load_settings(path_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->discord.command_name, "할비크");
  EXPECT_FALSE(fs::exists(data_ / "config"));

  fs::create_directories(path_.parent_path());
  ASSERT_TRUE(load_settings(path_));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(SettingsLoadTest, ByteOrderMarksAreSkipped) {
  write("\xEF\xBB\xBF\xEF\xBB\xBF{\"voice\": {\"maxSpeakers\": 2}}\n");
  auto s = load_settings(path_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->voice.max_speakers, 2u);
}

TEST_F(SettingsLoadTest, NotJson) {
  const std::string prefix = platform::path_text(path_) + " is not valid JSON: ";
  for (std::string_view text : {"", "\xEF\xBB\xBF  \n", "{", "{} x", "{\"a\": 1,}", "{}{}"}) {
    write(text);
    std::string e = error();
    EXPECT_TRUE(e.starts_with(prefix)) << e;
    EXPECT_GT(e.size(), prefix.size()) << "the reader's message is missing";
  }
}

TEST_F(SettingsLoadTest, WrongTopLevelValue) {
  write("[]");
  EXPECT_EQ(error(), "settings must be a JSON object");
  write(R"({"discord": {"guildId": 123456789012345678}})");
  EXPECT_EQ(error(), "discord.guildId must be a Discord server ID or null");
}

TEST_F(SettingsLoadTest, InvalidUtf8IsAReadError) {
  const std::string prefix = "could not read " + platform::path_text(path_) + ": ";
  // UTF-16 with its byte-order mark, and a stray continuation byte.
  write(std::string("\xFF\xFE{\0}\0", 6));
  EXPECT_TRUE(error().starts_with(prefix)) << error();
  EXPECT_NE(error().find("UTF-8"), std::string::npos) << error();
  write("{\"brain\": {\"location\": \"\x80\"}}");
  EXPECT_TRUE(error().starts_with(prefix)) << error();
}

TEST_F(SettingsLoadTest, OtherReadFailures) {
  const std::string prefix = "could not read " + platform::path_text(path_) + ": ";
  fs::create_directories(path_);  // a folder where the file should be
  std::string e = error();
  EXPECT_TRUE(e.starts_with(prefix)) << e;
  EXPECT_NE(e.find("(os error "), std::string::npos) << e;
  fs::remove(path_);

  if (geteuid() != 0) {  // root reads every file
    write("{}");
    fs::permissions(path_, fs::perms::none);
    e = error();
    EXPECT_TRUE(e.starts_with(prefix)) << e;
    EXPECT_NE(e.find("(os error 13)"), std::string::npos) << e;
  }
}

TEST_F(SettingsLoadTest, EveryLoadReadsTheFileAgain) {
  write(R"({"llm": {"port": 9000}})");
  ASSERT_EQ(load_settings(path_)->llm.port, 9000);
  write(R"({"llm": {"port": 9001}})");
  EXPECT_EQ(load_settings(path_)->llm.port, 9001);
  fs::remove(path_);
  EXPECT_EQ(load_settings(path_)->llm.port, 8080);
}

TEST_F(SettingsLoadTest, FullFile) {
  write(fixture::kFullSettingsJson);
  auto s = load_settings(path_);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->collect.targets.size(), 3u);
}

}  // namespace
}  // namespace halvik::core
