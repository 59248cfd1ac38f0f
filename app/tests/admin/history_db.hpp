/*
 * Opens or creates a SQLite file, sets up its tables and indexes and inserts rows into them. Each
 * add() prepares an INSERT, binds the fields in column order and hands the statement to finish(),
 * which runs and releases it. SQL failures are thrown as std::runtime_error, so a broken setup
 * stops a test at once. Many rows are best added between begin() and commit().
 */
#pragma once

// Builds memory/history.sqlite the way the voice worker lays it out, for the
// history browser's tests and benchmarks.

#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace halvik::testing {

class HistoryDbWriter {
 public:
  // Existing tables and their rows are kept. Without traces that table is absent, and adding a
  // Trace then throws when its INSERT is prepared.
  explicit HistoryDbWriter(const std::filesystem::path& path, bool with_traces = true) {
    std::filesystem::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    exec(
        "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY, ts REAL NOT NULL, kind TEXT, "
        "channel_id TEXT, author_id TEXT, author_name TEXT, to_id TEXT, text TEXT, norm TEXT)");
    exec("CREATE INDEX IF NOT EXISTS history_ts ON history (ts, id)");
    exec("CREATE INDEX IF NOT EXISTS history_answers ON history (kind, to_id, author_id)");
    if (with_traces) {
      exec(
          "CREATE TABLE IF NOT EXISTS traces (id INTEGER PRIMARY KEY, ts REAL NOT NULL, via TEXT, "
          "channel_id TEXT, user_id TEXT, question TEXT, answer TEXT, ms INTEGER, steps TEXT)");
      exec("CREATE INDEX IF NOT EXISTS traces_ts ON traces (ts, id)");
    }
  }
  ~HistoryDbWriter() { sqlite3_close(db_); }
  // The object owns the connection; a copy would close the same handle twice.
  HistoryDbWriter(const HistoryDbWriter&) = delete;
  HistoryDbWriter& operator=(const HistoryDbWriter&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before it is freed.
      std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text + ": " + sql);
    }
  }

  // Outside a transaction each INSERT commits by itself, which is slow for thousands of rows. Rows
  // still uncommitted when the connection closes are rolled back.
  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }

  // Designated initializers must follow the order of these members, so moving one breaks the
  // callers that name several.
  struct Record {
    double ts = 0;
    std::string kind = "voice";
    std::string channel = "555";
    std::string author_id = "100";
    std::string author_name = "민수";
    std::optional<std::string> to_id{};
    std::string text = "안녕";
    std::optional<std::string> norm{};  // the text when none
  };
  // Without an id NULL is bound, and SQLite then picks the next one, starting at 1 in an empty
  // table. An id already in use throws. Returns the row's id.
  int64_t add(const Record& r, std::optional<int64_t> id = std::nullopt) {
    sqlite3_stmt* s = prepare(
        "INSERT INTO history (id, ts, kind, channel_id, author_id, author_name, to_id, text, norm) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (id) {
      sqlite3_bind_int64(s, 1, *id);
    } else {
      sqlite3_bind_null(s, 1);
    }
    sqlite3_bind_double(s, 2, r.ts);
    text(s, 3, r.kind);
    text(s, 4, r.channel);
    text(s, 5, r.author_id);
    text(s, 6, r.author_name);
    if (r.to_id) {
      text(s, 7, *r.to_id);
    } else {
      sqlite3_bind_null(s, 7);
    }
    text(s, 8, r.text);
    text(s, 9, r.norm.value_or(r.text));
    return finish(s);
  }

  struct Trace {
    double ts = 0;
    std::string via = "voice";
    std::optional<std::string> channel = std::string("555");
    std::string user_id = "100";
    std::string question = "질문";
    std::string answer = "답";
    int64_t ms = 1200;
    std::string steps = "[]";
  };
  // Traces have ids of their own, so a record and a trace may both have id 1.
  int64_t add(const Trace& t, std::optional<int64_t> id = std::nullopt) {
    sqlite3_stmt* s = prepare(
        "INSERT INTO traces (id, ts, via, channel_id, user_id, question, answer, ms, steps) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (id) {
      sqlite3_bind_int64(s, 1, *id);
    } else {
      sqlite3_bind_null(s, 1);
    }
    sqlite3_bind_double(s, 2, t.ts);
    text(s, 3, t.via);
    if (t.channel) {
      text(s, 4, *t.channel);
    } else {
      sqlite3_bind_null(s, 4);
    }
    text(s, 5, t.user_id);
    text(s, 6, t.question);
    text(s, 7, t.answer);
    sqlite3_bind_int64(s, 8, t.ms);
    text(s, 9, t.steps);
    return finish(s);
  }

 private:
  // The caller must pass the statement on to finish(), which releases it.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    return s;
  }
  static void text(sqlite3_stmt* s, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. This is needed because value_or()
    // above returns a temporary that is gone before the statement runs.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  int64_t finish(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // Finalized before the check so that the statement is released on failure too; the connection
    // still holds the step's error message.
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return sqlite3_last_insert_rowid(db_);
  }

  sqlite3* db_ = nullptr;
};

}  // namespace halvik::testing
