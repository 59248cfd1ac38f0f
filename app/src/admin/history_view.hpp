#pragma once

// The read side of the conversation history that the voice worker writes into
// memory/history.sqlite: what people said by voice or in chat and the
// assistant's answers (table history), and the assistant's reasoning traces
// (table traces, which may be absent).
//
// Every operation is synchronous and blocking: callers run it on the blocking
// pool. Each call opens its own connection (read-write and no-mutex flags, no
// create flag, a 3 s busy timeout, query_only on), runs prepared statements
// with positionally bound parameters and closes the connection on return; the
// database is never written or created. Each page is read afresh; only the
// filter-free lists of a page (people, channels, the names they give and who
// has answered someone) are kept between calls, and only while the database
// file, its write-ahead log and its newest record are unchanged, so every
// call still sees what the voice worker has committed by then. The stamp
// keeps which traces were pending, and reads only those and the traces
// added since.
//
// Items are ordered by time, then records before traces, then id; a page
// holds the newest matching items in that order, and the cursors
// {"at", "key"} of its items page backwards ("before") or forwards ("from")
// without ever dropping or repeating an item, also when records and traces
// share a timestamp.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "conversation/export_talk.hpp"

struct sqlite3;

namespace halvik::admin {

// Where an item comes from; records sort before traces at equal times.
enum class CursorSource { kRecord = 0, kTrace = 1 };

// A paging position: the item's time, source and row id, as parsed from the
// {"at", "key"} pair an item carries (key "h<id>" or "t<id>"). An item whose
// time is not a finite number carries "at": null; its cursor is then `by_key`
// and query_history reads the row's own time by its key.
struct TalkCursor {
  double at = 0;
  CursorSource source = CursorSource::kRecord;
  int64_t id = 0;
  bool by_key = false;
};

// What a page asks for. Limit 0 counts as 1, anything above 2000 as 2000.
struct HistoryFilter {
  bool said = true;                    // people's utterances and chat messages
  bool answered = true;                // the assistant's spoken and written answers
  bool thought = true;                 // reasoning traces
  std::optional<std::string> via;      // "chat" or "voice"; anything else matches no record
  std::optional<std::string> person;   // a Discord user ID
  std::optional<std::string> channel;  // a channel ID
  std::optional<std::string> find;     // search text; empty after trimming: no search
  std::optional<double> since;         // inclusive lower bound on the time
  std::optional<double> until;         // exclusive upper bound on the time
  std::optional<TalkCursor> before;    // only items strictly older than this one
  std::optional<TalkCursor> from;      // only this item and newer ones
  uint64_t limit = 200;
};

inline constexpr uint64_t kHistoryPageMax = 2000;

// An open, read-only connection; closed when the object goes.
class HistoryDb {
 public:
  explicit HistoryDb(sqlite3* db) : db_(db) {}
  HistoryDb(HistoryDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  HistoryDb& operator=(HistoryDb&& other) noexcept;
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;
  ~HistoryDb();

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// Opens the database without creating it. Errors: "대화 기록을 열 수 없습니다: {}"
// with SQLite's text when the file cannot be opened or is not a database; the
// bare SQLite text when the busy timeout or query_only cannot be set.
Result<HistoryDb> open_history(const std::filesystem::path& path);

// One page: {"items", "more", "people", "channels"}, or {"items": [], "more":
// false, "people": [], "channels": [], "missing": true} when the file does
// not exist. `bot_user_id` is the assistant's own Discord user ID (the empty
// text is bound when it is unknown). Errors: those of open_history and
// "대화 기록을 읽지 못했습니다: {}".
Result<base::Json> query_history(const std::filesystem::path& path,
                                 const std::optional<std::string>& bot_user_id,
                                 const HistoryFilter& filter);

// Every item of [since, until) with said, answered and thought on, oldest
// first in the merge order, handed to `sink` as the text export reads it
// (its texts valid during the call); the number of items, 0 when the file
// does not exist. One pass over each table. Errors: those of query_history.
Result<uint64_t> for_each_talk_item(
    const std::filesystem::path& path, const std::optional<std::string>& bot_user_id, double since,
    double until, const std::function<void(const conversation::TalkItemView&)>& sink);

// A text that changes whenever a record or trace is added, a trace stops
// being pending or a pending trace's steps grow; "missing" without a file.
Result<std::string> read_history_stamp(const std::filesystem::path& path);

// The cursor of an item's {"at": number or null, "key": "h<id>"|"t<id>"};
// none for anything else.
std::optional<TalkCursor> parse_cursor(const base::Json& value);

// Whether the traces table exists; any error counts as no.
bool has_traces_table(const HistoryDb& db);

// A bound parameter: text, integer or real.
using SqlParam = std::variant<std::string, int64_t, double>;

enum class HistoryTable { kHistory, kTraces };

// The SQL condition "strictly older than the cursor item" on one table, with
// its parameters; `prefix` goes before the column names ("h." or "").
struct SqlCondition {
  std::string sql;
  std::vector<SqlParam> params;
};
SqlCondition cursor_condition(const TalkCursor& cursor, HistoryTable table,
                              std::string_view prefix);

// Appends the before (" AND ...") and from (" AND NOT ...") conditions.
void add_cursor_conditions(const HistoryFilter& filter, HistoryTable table, std::string_view prefix,
                           std::string& sql, std::vector<SqlParam>& params);

// NFKC, then Unicode lower case: the form the search text is matched in.
std::string normalize_find_text(std::string_view text);
// The LIKE pattern "%...%" with \, % and _ escaped by a backslash.
std::string like_pattern(std::string_view text);

}  // namespace halvik::admin
