#include "conversation/export_voice.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/time.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::conversation {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const date::time_zone* seoul() { return *base::find_zone("Asia/Seoul"); }

std::chrono::local_days day(const char* text) {
  return std::chrono::local_days{*base::parse_date(text)};
}

struct Entry {
  std::string name;
  int method;
  std::string data;
};

// The entries of a zip archive as libzip reads them back.
std::vector<Entry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(za, nullptr) << "zip error " << error;
  std::vector<Entry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, static_cast<int>(st.comp_method), data});
  }
  zip_close(za);
  return out;
}

// zipinfo's listing of entry names with their DOS date and time, or none when
// the tool is not installed.
std::optional<std::string> zipinfo_times(const fs::path& path) {
  if (!fs::exists("/usr/bin/zipinfo")) return std::nullopt;
  std::string command = "/usr/bin/zipinfo -T -s '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

std::string index_line(double at, double ms, const char* kind, const char* name, const char* who,
                       const char* text, const char* file, bool cancelled = false) {
  Json j = {{"at", at},   {"ms", ms},     {"kind", kind}, {"name", name},
            {"who", who}, {"text", text}, {"file", file}};
  if (cancelled) j["cancelled"] = true;
  return base::write_json(j);
}

class VoiceExport : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(archive_.parent_path()); }
  Result<uint64_t> run(const char* from, const char* to) {
    return export_voice_transcript(recordings_, day(from), day(to), archive_, seoul());
  }

  TempDir tmp_;
  fs::path recordings_ = tmp_ / "recordings";
  fs::path archive_ = tmp_ / "logs" / "halvik-voice-2025-03-06-2025-03-07.zip";
};

TEST_F(VoiceExport, TwoDaysInOrder) {
  // 2025-03-06 22:26:40.25 UTC is 07:26:40.250 on 2025-03-07 in Seoul.
  const double at = 1741300000.25;
  std::string day6 = index_line(at - 86400 + 5, 1000, "heard", "지우", "7", "둘째", "b.wav") +
                     "\n" + index_line(at - 86400, 1049, "spoke", "", "", "첫째", "a.wav") + "\n";
  std::string day7 = index_line(at, 2340, "heard", "민수", "123", "안녕", "a.wav") + "\r\n" +
                     "not json\n" + "[1,2]\n" +
                     index_line(at + 1, 500, "spoke", "", "", "   ", "c.wav", true);
  write_text(recordings_ / "2025-03-06" / "index.jsonl", day6);
  write_text(recordings_ / "2025-03-06" / "b.wav", "BBBB");
  write_text(recordings_ / "2025-03-06" / "a.wav", "AA");
  write_text(recordings_ / "2025-03-07" / "index.jsonl", day7);
  write_text(recordings_ / "2025-03-07" / "a.wav", "A7");
  write_text(recordings_ / "2025-03-07" / "clip.WAV", "no");
  write_text(recordings_ / "2025-03-07" / "notes.txt", "no");
  write_text(recordings_ / "2025-03-08" / "z.wav", "later");
  write_text(recordings_ / "2025-03-05", "a file named like a date");
  fs::create_directories(recordings_ / "holiday");

  auto files = run("2025-03-06", "2025-03-07");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, 3u);
  auto entries = read_zip(archive_);
  ASSERT_EQ(entries.size(), 6u);
  const std::pair<const char*, int> layout[] = {
      {"2025-03-06/a.wav", ZIP_CM_STORE},         {"2025-03-06/b.wav", ZIP_CM_STORE},
      {"2025-03-06/index.jsonl", ZIP_CM_DEFLATE}, {"2025-03-07/a.wav", ZIP_CM_STORE},
      {"2025-03-07/index.jsonl", ZIP_CM_DEFLATE}, {"index.txt", ZIP_CM_DEFLATE}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, layout[i].first);
    EXPECT_EQ(entries[i].method, layout[i].second) << entries[i].name;
  }
  EXPECT_EQ(entries[0].data, "AA");
  EXPECT_EQ(entries[2].data, day6);
  EXPECT_EQ(entries[4].data, day7);
  EXPECT_EQ(entries[5].data,
            "2025-03-06 07:26:40.250 · 1.0초 · 2025-03-06/a.wav · 할비크: 첫째\n"
            "2025-03-06 07:26:45.250 · 1.0초 · 2025-03-06/b.wav · 지우(7): 둘째\n"
            // A value that is not an object has every field missing: time 0.
            "2025-03-07 09:00:00.000 · 0.0초 · 2025-03-07/ · : (받아 적은 글 없음)\n"
            "2025-03-07 07:26:40.250 · 2.3초 · 2025-03-07/a.wav · 민수(123): 안녕\n"
            "2025-03-07 07:26:41.250 · 0.5초 · 2025-03-07/c.wav · 할비크 (중간에 멈춤): (받아 적은 "
            "글 없음)\n");
  if (auto listing = zipinfo_times(archive_)) {
    EXPECT_NE(listing->find("19800101.000000 2025-03-06/a.wav"), std::string::npos) << *listing;
    EXPECT_NE(listing->find("19800101.000000 index.txt"), std::string::npos) << *listing;
  }
}

TEST_F(VoiceExport, SpeakerLabels) {
  struct Case {
    Json line;
    std::string label;
  };
  const Case cases[] = {
      {{{"kind", "spoke"}}, "할비크"},
      {{{"kind", "spoke"}, {"cancelled", true}}, "할비크 (중간에 멈춤)"},
      {{{"name", "민수"}, {"who", "123"}}, "민수(123)"},
      {{{"name", "123"}, {"who", "123"}}, "123"},
      {{{"who", "123"}}, "123"},
      {{{"name", "민수"}}, "민수()"},
  };
  for (const auto& c : cases) {
    Json line = c.line;
    line["text"] = "t";
    line["at"] = 1741300000;
    EXPECT_EQ(recording_transcript_line("2025-03-07", line, seoul()),
              "2025-03-07 07:26:40.000 · 0.0초 · 2025-03-07/ · " + c.label + ": t\n");
  }
}

TEST_F(VoiceExport, NothingRecorded) {
  auto files = run("2025-03-06", "2025-03-07");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, 0u);
  auto entries = read_zip(archive_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "index.txt");
  EXPECT_EQ(entries[0].data, "저장된 목소리가 없습니다.\n");
}

TEST_F(VoiceExport, EmptyIndexStillExportsTheSounds) {
  write_text(recordings_ / "2025-03-07" / "index.jsonl", "");
  write_text(recordings_ / "2025-03-07" / "a.wav", "A");
  auto files = run("2025-03-07", "2025-03-07");
  ASSERT_TRUE(files);
  auto entries = read_zip(archive_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "2025-03-07/a.wav");
  EXPECT_EQ(entries[1].data, "저장된 목소리가 없습니다.\n");
}

// A failed export leaves an earlier archive of the same name as it was and
// no temporary file beside it.
TEST_F(VoiceExport, FailureKeepsThePreviousArchive) {
  write_text(archive_, "previous archive");
  write_text(recordings_ / "2025-03-07" / "a.wav", "A");
  fs::create_symlink(recordings_ / "2025-03-07" / "gone", recordings_ / "2025-03-07" / "b.wav");
  auto files = run("2025-03-07", "2025-03-07");
  ASSERT_FALSE(files);
  EXPECT_NE(files.error().find("b.wav"), std::string::npos) << files.error();
  EXPECT_EQ(read_text(archive_), "previous archive");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(archive_.parent_path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{archive_.filename().string()});
}

TEST_F(VoiceExport, SuccessReplacesThePreviousArchive) {
  write_text(archive_, "previous archive");
  ASSERT_TRUE(run("2025-03-06", "2025-03-07"));
  EXPECT_EQ(read_zip(archive_).size(), 1u);
}

TEST(RecordingDays, InRange) {
  TempDir tmp;
  fs::create_directories(tmp / "2025-03-07");
  fs::create_directories(tmp / "2025-3-7");
  write_text(tmp / "2025-03-08", "x");
  auto from = day("2025-03-07"), to = day("2025-03-07");
  EXPECT_TRUE(recording_day_in_range(fs::directory_entry(tmp / "2025-03-07"), from, to));
  EXPECT_FALSE(recording_day_in_range(fs::directory_entry(tmp / "2025-3-7"), from, to));
  EXPECT_FALSE(
      recording_day_in_range(fs::directory_entry(tmp / "2025-03-08"), from, day("2025-03-09")));
  EXPECT_FALSE(recording_day_in_range(fs::directory_entry(tmp / "2025-03-07"), day("2025-03-08"),
                                      day("2025-03-09")));
}

}  // namespace
}  // namespace halvik::conversation
