#pragma once

// A small history database laid out as the voice worker writes it, for the
// targets that read the conversation history.

#include <sqlite3.h>

#include <filesystem>

#include "fuzz_input.hpp"

namespace halvik::fuzz {

inline void exec_sql(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

// Said and answered by voice and in a chat channel, a trace with tool
// calls, one with steps that are not JSON, a row with an infinite time and
// names with line breaks.
inline void make_history_database(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail();
  exec_sql(db,
           "CREATE TABLE history (id INTEGER PRIMARY KEY, ts REAL NOT NULL, kind TEXT, "
           "channel_id TEXT, author_id TEXT, author_name TEXT, to_id TEXT, text TEXT, norm TEXT);"
           "CREATE INDEX history_ts ON history (ts, id);"
           "CREATE INDEX history_answers ON history (kind, to_id, author_id);"
           "CREATE TABLE traces (id INTEGER PRIMARY KEY, ts REAL NOT NULL, via TEXT, "
           "channel_id TEXT, user_id TEXT, question TEXT, answer TEXT, ms INTEGER, steps TEXT);"
           "CREATE INDEX traces_ts ON traces (ts, id);");
  exec_sql(db,
           "INSERT INTO history (ts, kind, channel_id, author_id, author_name, to_id, text, norm) "
           "VALUES "
           "(1741318496.0, 'voice', '555', '100', '민수', NULL, '안녕', '안녕'),"
           "(1741318497.5, 'voice', '555', '999', '할빅', '100', '안녕하세요', '안녕하세요'),"
           "(1741318500.25, 'chat', '777', '101', 'a\nb', NULL, '줄\r\n바꿈', '줄 바꿈'),"
           "(1741318501.0, 'chat', '777', '999', '', '101', '', ''),"
           "(1741318502.0, 'voice', NULL, NULL, NULL, NULL, NULL, NULL),"
           "(9e999, 'voice', '555', '100', '민수', NULL, '먼 미래', '먼 미래'),"
           "(-9e999, 'chat', '777', '100', '민수', NULL, '먼 과거', '먼 과거');");
  exec_sql(
      db,
      "INSERT INTO traces (ts, via, channel_id, user_id, question, answer, ms, steps) VALUES "
      "(1741318497.0, 'voice', '555', '100', '안녕', '안녕하세요', 1200, "
      "'[{\"type\":\"tool\",\"name\":\"search\",\"args\":{\"q\":\"날씨\"},\"result\":\"맑음\"},"
      "{\"type\":\"plan\",\"text\":\"a\\nb\"},{\"type\":\"memory\",\"text\":\"x\"}]'),"
      "(1741318500.5, 'chat', '777', '101', '질문', '답', -5, 'not json'),"
      "(1741318503.0, 'voice', NULL, '100', '', '', 9223372036854775807, '{\"steps\":1}');");
  sqlite3_close(db);
}

}  // namespace halvik::fuzz
