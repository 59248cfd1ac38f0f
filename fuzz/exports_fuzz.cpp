// The conversation exports: a stored item as the talk export renders it and
// as the voice transcript reads an index line (first line, JSON), the talk
// export of a time range (second line, [since, until] in seconds from the
// fixture's first row) over a small history database made at start, and the
// voice archive of a recorded day whose index.jsonl is the rest.

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "admin/history_commands.hpp"
#include "base/json.hpp"
#include "conversation/export_talk.hpp"
#include "conversation/export_voice.hpp"
#include "fuzz_input.hpp"

namespace {

namespace fs = std::filesystem;
using halvik::base::Json;

constexpr double kFirst = 1741318496.0;  // 2025-03-07 03:34:56 UTC

struct Fixture {
  fs::path root;
  fs::path database;
  fs::path recordings;
  fs::path day;
  std::map<std::string, std::string> labels{{"777", "잡담 (채팅)"}};
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) halvik::fuzz::fail();
}

// Said and answered by voice and in a chat channel, a trace with tool
// calls, one with steps that are not JSON, a row with an infinite time and
// names with line breaks.
void make_database(const fs::path& path) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) halvik::fuzz::fail();
  exec(db,
       "CREATE TABLE history (id INTEGER PRIMARY KEY, ts REAL NOT NULL, kind TEXT, "
       "channel_id TEXT, author_id TEXT, author_name TEXT, to_id TEXT, text TEXT, norm TEXT);"
       "CREATE INDEX history_ts ON history (ts, id);"
       "CREATE INDEX history_answers ON history (kind, to_id, author_id);"
       "CREATE TABLE traces (id INTEGER PRIMARY KEY, ts REAL NOT NULL, via TEXT, "
       "channel_id TEXT, user_id TEXT, question TEXT, answer TEXT, ms INTEGER, steps TEXT);"
       "CREATE INDEX traces_ts ON traces (ts, id);");
  exec(db,
       "INSERT INTO history (ts, kind, channel_id, author_id, author_name, to_id, text, norm) "
       "VALUES "
       "(1741318496.0, 'voice', '555', '100', '민수', NULL, '안녕', '안녕'),"
       "(1741318497.5, 'voice', '555', '999', '할빅', '100', '안녕하세요', '안녕하세요'),"
       "(1741318500.25, 'chat', '777', '101', 'a\nb', NULL, '줄\r\n바꿈', '줄 바꿈'),"
       "(1741318501.0, 'chat', '777', '999', '', '101', '', ''),"
       "(1741318502.0, 'voice', NULL, NULL, NULL, NULL, NULL, NULL),"
       "(9e999, 'voice', '555', '100', '민수', NULL, '먼 미래', '먼 미래'),"
       "(-9e999, 'chat', '777', '100', '민수', NULL, '먼 과거', '먼 과거');");
  exec(db,
       "INSERT INTO traces (ts, via, channel_id, user_id, question, answer, ms, steps) VALUES "
       "(1741318497.0, 'voice', '555', '100', '안녕', '안녕하세요', 1200, "
       "'[{\"type\":\"tool\",\"name\":\"search\",\"args\":{\"q\":\"날씨\"},\"result\":\"맑음\"},"
       "{\"type\":\"plan\",\"text\":\"a\\nb\"},{\"type\":\"memory\",\"text\":\"x\"}]'),"
       "(1741318500.5, 'chat', '777', '101', '질문', '답', -5, 'not json'),"
       "(1741318503.0, 'voice', NULL, '100', '', '', 9223372036854775807, '{\"steps\":1}');");
  sqlite3_close(db);
}

Fixture& fixture() {
  static Fixture* f = [] {
    auto* made = new Fixture;
    std::string pattern = (fs::temp_directory_path() / "halvik-fuzz-exports-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) halvik::fuzz::fail();
    made->root = pattern;
    made->database = made->root / "memory" / "history.sqlite";
    make_database(made->database);
    made->recordings = made->root / "recordings";
    made->day = made->recordings / "2025-03-07";
    fs::create_directories(made->day);
    fs::create_directories(made->recordings / "2025-03-08");
    fs::create_directories(made->recordings / "not-a-day");
    std::ofstream(made->day / "0001.wav", std::ios::binary) << "RIFF\0\0\0\0WAVE";
    std::ofstream(made->recordings / "2025-03-08" / "index.jsonl")
        << R"({"at":1741400000,"user":"민수","text":"둘째 날","wav":"0001.wav"})"
        << "\n";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(f->root, ec);
    });
    return made;
  }();
  return *f;
}

double number_in(const Json& range, std::size_t i, double fallback) {
  if (!range.is_array() || range.size() <= i || !range[i].is_number()) return fallback;
  return range[i].get<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvik;
  Fixture& f = fixture();
  fuzz::Input in(data, size);

  auto item = base::parse_json(in.line());
  if (item) {
    (void)conversation::render_history_item(*item, f.labels, nullptr);
    (void)conversation::recording_transcript_line("2025-03-07", *item, nullptr);
    (void)conversation::person_label(*item);
    (void)conversation::text_list(*item, "steps");
  }

  auto range = base::parse_json(in.line());
  Json bounds = range ? *range : Json();
  const double since = kFirst + number_in(bounds, 0, -10.0);
  const double until = kFirst + number_in(bounds, 1, 10.0);
  const std::optional<std::string> bot = std::string("999");
  auto talk = admin::export_traces_text(f.database, bot, since, until, f.labels, nullptr);
  if (talk && talk->items > 0 && talk->body.empty()) fuzz::fail();

  {
    std::ofstream index(f.day / "index.jsonl", std::ios::binary | std::ios::trunc);
    index << in.rest_view();
  }
  using std::chrono::local_days;
  const local_days from{std::chrono::year{2025} / 3 / 7};
  const local_days to{std::chrono::year{2025} / 3 / 8};
  const fs::path archive = f.root / "export" / "voice.zip";
  fs::create_directories(archive.parent_path());
  auto files = conversation::export_voice_transcript(f.recordings, from, to, archive, nullptr);
  if (files && *files != 1) fuzz::fail();
  return 0;
}
