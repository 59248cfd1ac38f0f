/*
 * Reads the conversation database for the admin screens: one page of items, the full walk behind a
 * text export, and a short stamp that changes with the data. Each of these entry points first
 * checks that the file exists, opens a query-only connection and runs its SQL through Statement.
 * The history and traces tables are queried separately and merged in the order that newer()
 * defines, which the SQL sorting and cursor conditions must match. Whole-table lists and the set
 * of pending traces are kept between calls in two mutex-guarded caches, keyed by path and checked
 * against the file's state.
 */
#include "admin/history_view.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>

#include "base/text.hpp"

namespace halvik::admin {

namespace {

using base::Json;

constexpr std::string_view kOpenError = "대화 기록을 열 수 없습니다: ";
constexpr std::string_view kReadError = "대화 기록을 읽지 못했습니다: ";

// Whether a history row is the assistant's: it answered someone, its author
// is the bot (parameter 1), or its author answered someone elsewhere.
constexpr std::string_view kAssistant =
    "(h.to_id IS NOT NULL OR h.author_id = ?1 OR h.author_id IN (SELECT author_id FROM history "
    "WHERE kind = 'chat' AND to_id IS NOT NULL))";

std::string read_error(std::string_view text) {
  return std::string(kReadError) + std::string(text);
}

std::string_view sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// A prepared statement with typed column reads. Every failure is reported
// as the text of "대화 기록을 읽지 못했습니다: {}".
class Statement {
 public:
  // The destructor finalizes stmt_, so a copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  static Result<std::unique_ptr<Statement>> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed because a string_view need not end in a NUL.
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      // A failed prepare leaves stmt null, and finalizing null does nothing, so the message read
      // next is still the one from the prepare.
      sqlite3_finalize(stmt);
      return Error(read_error(sqlite3_errmsg(db)));
    }
    return std::unique_ptr<Statement>(new Statement(db, stmt));
  }

  // params[0] goes to ?1, params[1] to ?2 and so on, so the vector must follow the order of the
  // placeholders. A value too many is reported as an error; one too few leaves its placeholder
  // NULL.
  Result<void> bind(const std::vector<SqlParam>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // SQLITE_TRANSIENT makes SQLite copy the text. The vector is often a temporary in the
            // call to run() and is gone before the first step.
            if constexpr (std::is_same_v<V, std::string>) {
              return sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()),
                                       SQLITE_TRANSIENT);
            } else if constexpr (std::is_same_v<V, int64_t>) {
              return sqlite3_bind_int64(stmt_, index, v);
            } else {
              // SQLite turns a bound NaN into NULL, and a comparison with NULL is never true.
              // Cursor times must therefore be resolved before they get here.
              return sqlite3_bind_double(stmt_, index, v);
            }
          },
          params[i]);
      if (rc != SQLITE_OK) return Error(read_error(sqlite3_errmsg(db_)));
    }
    return Ok();
  }

  // True for a row, false at the end.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error(read_error(sqlite3_errmsg(db_)));
  }

  // Checks the stored type first, because SQLite would otherwise convert silently and read the
  // text "12x" as 12.
  Result<int64_t> integer(int col) const {
    HALVIK_TRY(expect(col, SQLITE_INTEGER, "Integer"));
    return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
  }
  Result<std::optional<int64_t>> optional_integer(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<int64_t>();
    HALVIK_TRY_ASSIGN(int64_t v, integer(col));
    return std::optional<int64_t>(v);
  }
  // Integer storage is accepted as well, so a time stored as 1700000000 reads as 1700000000.0.
  // Text and NULL are errors.
  Result<double> real(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return wrong_type(col, type, "Real");
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
    return sqlite3_column_double(stmt_, col);
  }
  Result<bool> boolean(int col) const {
    HALVIK_TRY_ASSIGN(int64_t v, integer(col));
    return v != 0;
  }
  // For the few reads that must accept any column type without an error, as in read_lists and
  // PendingCache.
  sqlite3_stmt* raw() const { return stmt_; }
  // A text column as a view, valid until the next step.
  Result<std::string_view> text_view(int col) const {
    HALVIK_TRY(expect(col, SQLITE_TEXT, "Text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // Taking the length from SQLite keeps text with an embedded NUL whole.
    int n = sqlite3_column_bytes(stmt_, col);
    std::string_view raw(p ? p : "", static_cast<size_t>(n));
    if (!base::is_valid_utf8(raw)) {
      return Error(read_error("invalid UTF-8 in column " + column_label(col)));
    }
    return raw;
  }
  Result<std::optional<std::string_view>> optional_text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string_view>();
    HALVIK_TRY_ASSIGN(std::string_view v, text_view(col));
    return std::optional<std::string_view>(v);
  }
  // Copies the text, so the result outlives the next step. Page items are built from these copies;
  // the export walk uses the views and hands them on before it steps.
  Result<std::string> text(int col) const {
    HALVIK_TRY_ASSIGN(std::string_view raw, text_view(col));
    return std::string(raw);
  }
  Result<std::optional<std::string>> optional_text(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
    HALVIK_TRY_ASSIGN(std::string v, text(col));
    return std::optional<std::string>(std::move(v));
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  // With wrong_type this gives texts such as "column 7 (ms) holds Text, not Integer".
  std::string column_label(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return std::to_string(col) + " (" + (name ? name : "?") + ")";
  }
  Result<void> expect(int col, int type, std::string_view want) const {
    int actual = sqlite3_column_type(stmt_, col);
    if (actual != type) return wrong_type(col, actual, want);
    return Ok();
  }
  Error wrong_type(int col, int actual, std::string_view want) const {
    return Error(read_error("column " + column_label(col) + " holds " +
                            std::string(sqlite_type_name(actual)) + ", not " + std::string(want)));
  }

  // Borrowed for its error messages. The HistoryDb that owns the connection must stay open while
  // this statement is in use.
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Returns the statement bound but not yet stepped, so the caller's first step() gives the first
// row.
Result<std::unique_ptr<Statement>> run(const HistoryDb& db, std::string_view sql,
                                       const std::vector<SqlParam>& params = {}) {
  HALVIK_TRY_ASSIGN(auto stmt, Statement::prepare(db.get(), sql));
  HALVIK_TRY(stmt->bind(params));
  return stmt;
}

// stat follows symbolic links, so a link to a regular file counts. A missing file, a folder and a
// failed stat all give false, which the callers treat as no history.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// IEEE total order of doubles as a signed integer key.
int64_t total_order_key(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  // Positive doubles already sort like their bits, but negative ones sort backwards: read as
  // signed integers, the bits of -2.0 are above those of -1.0. Flipping all but the sign bit
  // reverses them. NaN gets a fixed place as well, which std::sort needs for a consistent order.
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

// JSON has no infinity or NaN, so such a time is sent as null. parse_cursor understands that null
// when the item comes back as a cursor.
Json at_json(double at) { return std::isfinite(at) ? Json(at) : Json(nullptr); }

using NameMap = std::map<std::string, std::string, std::less<>>;

std::string name_of(const NameMap& names, const std::string& id) {
  auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

// One item of a page with its place in the merge order.
struct Item {
  // The time as stored, kept beside the JSON because sorting needs it even where the JSON says
  // null.
  double at;
  CursorSource source;
  int64_t id;
  Json json;
};

// Newest first: later time, then traces before records, then higher id.
bool newer(double at_a, CursorSource source_a, int64_t id_a, double at_b, CursorSource source_b,
           int64_t id_b) {
  int64_t ka = total_order_key(at_a), kb = total_order_key(at_b);
  if (ka != kb) return ka > kb;
  // Relies on kTrace comparing greater than kRecord. cursor_condition has the same tie rule
  // written into its SQL, so the two must change together.
  if (source_a != source_b) return source_a > source_b;
  return id_a > id_b;
}

bool newer_first(const Item& a, const Item& b) {
  return newer(a.at, a.source, a.id, b.at, b.source, b.id);
}

// Gives each author's latest name: with a single MAX(), SQLite takes the bare column author_name
// from the row that holds the maximum. An author named "old" at 10 and "new" at 20 comes out as
// "new".
Result<NameMap> read_name_map(const HistoryDb& db) {
  HALVIK_TRY_ASSIGN(auto stmt, run(db,
                                   "SELECT author_id, author_name, MAX(ts) FROM history WHERE kind "
                                   "IN ('voice', 'chat') AND author_id != '' GROUP BY author_id"));
  NameMap names;
  while (true) {
    HALVIK_TRY_ASSIGN(bool row, stmt->step());
    if (!row) break;
    HALVIK_TRY_ASSIGN(std::string id, stmt->text(0));
    HALVIK_TRY_ASSIGN(std::string name, stmt->text(1));
    names[std::move(id)] = std::move(name);
  }
  return names;
}

// Who has answered someone in chat: the authors the assistant test's
// subquery lists, read once with the page's lists.
struct Answerers {
  // The transparent comparator lets contains() take a string_view without building a string for
  // each row.
  std::set<std::string, std::less<>> ids;
  bool has_null = false;  // a NULL author among them: the test is left to SQL
};

// The assistant test for one row, as column 8 of the record query computes
// it, from the row's kind, to_id and author_id.
bool assistant_row(std::string_view kind, const std::optional<std::string>& to_id,
                   std::string_view author_id, std::string_view bot, const Answerers& answerers) {
  if (kind == "reply") return true;
  // A voice row counts as said, whoever its author is.
  if (kind != "chat") return false;
  // Mirrors kAssistant term by term. A change to one must be made in the other, or an item's type
  // would depend on which filter was chosen.
  return to_id.has_value() || author_id == bot || answerers.ids.contains(author_id);
}

// `decide` given: the row's assistant test is taken from it instead of
// column 8.
struct AssistantTest {
  std::string_view bot;
  // Null means column 8 is read, so the query must then be the one from record_select(); the
  // shorter query has no such column.
  const Answerers* answerers = nullptr;
};

// Reads columns by position, so both record queries must keep this order. The first column of an
// unexpected type fails the whole page.
Result<Item> record_item(const Statement& row, const NameMap& names,
                         const AssistantTest& decide = {}) {
  HALVIK_TRY_ASSIGN(int64_t id, row.integer(0));
  HALVIK_TRY_ASSIGN(double ts, row.real(1));
  HALVIK_TRY_ASSIGN(std::string kind, row.text(2));
  HALVIK_TRY_ASSIGN(std::string channel, row.text(3));
  HALVIK_TRY_ASSIGN(std::string author_id, row.text(4));
  HALVIK_TRY_ASSIGN(std::string author_name, row.text(5));
  HALVIK_TRY_ASSIGN(std::optional<std::string> to_id, row.optional_text(6));
  HALVIK_TRY_ASSIGN(std::string text, row.text(7));
  bool assistant = false;
  // Must be decided before the strings are moved into the JSON below.
  if (decide.answerers) {
    assistant = assistant_row(kind, to_id, author_id, decide.bot, *decide.answerers);
  } else {
    HALVIK_TRY_ASSIGN(assistant, row.boolean(8));
  }
  Json item = Json::object();
  // The letter tells the tables apart, since record 42 and trace 42 can both exist. parse_cursor
  // reads "h42" back.
  item["key"] = "h" + std::to_string(id);
  item["type"] = assistant ? "answered" : "said";
  item["at"] = at_json(ts);
  // Replies were spoken, so every kind other than chat is shown as voice.
  item["via"] = kind == "chat" ? "chat" : "voice";
  item["channel"] = std::move(channel);
  item["who"] = Json{{"id", std::move(author_id)}, {"name", std::move(author_name)}};
  if (to_id) {
    // Looked up first because the next line moves to_id away.
    std::string name = name_of(names, *to_id);
    item["to"] = Json{{"id", std::move(*to_id)}, {"name", std::move(name)}};
  } else {
    item["to"] = nullptr;
  }
  item["text"] = std::move(text);
  return Item{ts, CursorSource::kRecord, id, std::move(item)};
}

// Traces hold a user ID but no name, so the name comes from the history rows and is empty for
// someone not found there.
Result<Item> thought_item(const Statement& row, const NameMap& names) {
  HALVIK_TRY_ASSIGN(int64_t id, row.integer(0));
  HALVIK_TRY_ASSIGN(double ts, row.real(1));
  HALVIK_TRY_ASSIGN(std::string via, row.text(2));
  HALVIK_TRY_ASSIGN(std::optional<std::string> channel, row.optional_text(3));
  HALVIK_TRY_ASSIGN(std::string user_id, row.text(4));
  HALVIK_TRY_ASSIGN(std::string question, row.text(5));
  HALVIK_TRY_ASSIGN(std::string answer, row.text(6));
  HALVIK_TRY_ASSIGN(int64_t ms, row.integer(7));
  HALVIK_TRY_ASSIGN(std::string steps, row.text(8));
  Json item = Json::object();
  item["key"] = "t" + std::to_string(id);
  item["type"] = "thought";
  item["at"] = at_json(ts);
  item["via"] = std::move(via);
  item["channel"] = channel ? Json(std::move(*channel)) : Json(nullptr);
  std::string name = name_of(names, user_id);
  item["who"] = Json{{"id", std::move(user_id)}, {"name", std::move(name)}};
  item["question"] = std::move(question);
  item["answer"] = std::move(answer);
  // A negative duration marks a trace still in progress: a stored -1 is sent as ms 0 with pending
  // true.
  item["ms"] = ms >= 0 ? ms : int64_t{0};
  item["pending"] = ms < 0;
  base::JsonReadOptions options;
  options.skip_bom = false;
  auto parsed = base::parse_json(steps, options);
  // Steps that cannot be parsed become an empty list, so one damaged trace does not fail the page.
  item["steps"] = parsed ? std::move(*parsed) : Json::array();
  return Item{ts, CursorSource::kTrace, id, std::move(item)};
}

struct Rows {
  std::vector<Item> items;
  bool more = false;
};

// Runs a page query (limit W + 1) and keeps at most W mapped rows.
template <class Map>
Result<Rows> read_rows(const HistoryDb& db, const std::string& sql,
                       const std::vector<SqlParam>& params, uint64_t w, Map map) {
  HALVIK_TRY_ASSIGN(auto stmt, run(db, sql, params));
  Rows rows;
  uint64_t count = 0;
  while (true) {
    HALVIK_TRY_ASSIGN(bool row, stmt->step());
    if (!row) break;
    // With w = 200 the SQL asks for 201 rows. The 201st just proves that more exist; it is not
    // mapped, so its contents cannot cause an error here.
    if (++count > w) {
      rows.more = true;
      break;
    }
    HALVIK_TRY_ASSIGN(Item item, map(*stmt));
    rows.items.push_back(std::move(item));
  }
  return rows;
}

// A search of nothing but white space counts as no search.
std::optional<std::string> trimmed_find(const HistoryFilter& filter) {
  if (!filter.find) return std::nullopt;
  std::string trimmed = base::trim_white_space(*filter.find);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The record query up to its conditions: the columns record_item reads,
// the assistant test as column 8 (parameter 1 is the bot's ID).
std::string record_select() {
  std::string sql =
      "SELECT h.id, h.ts, h.kind, h.channel_id, h.author_id, h.author_name, h.to_id, h.text, (";
  sql += kAssistant;
  // WHERE 1 lets callers append every condition as " AND ...", whichever ones are present.
  sql += " AND h.kind = 'chat') OR h.kind = 'reply' FROM history h WHERE 1";
  return sql;
}

// thought_item and for_each_talk_item read these columns by position, so the order is fixed.
constexpr std::string_view kTraceSelect =
    "SELECT id, ts, via, channel_id, user_id, question, answer, ms, steps FROM traces WHERE 1";

Result<Rows> query_records(const HistoryDb& db, const std::string& bot, const HistoryFilter& f,
                           const NameMap& names, const Answerers* answerers, uint64_t w) {
  // The assistant test runs in SQL only where it filters; otherwise the
  // kept list of those who answered decides it row by row, and the page's
  // statement need not gather that list again.
  const bool in_sql = f.said != f.answered || !answerers || answerers->has_null;
  std::string sql = in_sql ? record_select()
                           : std::string(
                                 "SELECT h.id, h.ts, h.kind, h.channel_id, h.author_id, "
                                 "h.author_name, h.to_id, h.text FROM history h WHERE 1");
  std::vector<SqlParam> params;
  // Must be the first value, since kAssistant names it ?1. The plain "?" placeholders added below
  // are numbered from 2 then, or from 1 when the bot ID is left out, and each value is pushed in
  // the order its placeholder is written.
  if (in_sql) params.emplace_back(bot);
  // With both switches on no condition is needed. Both off does not get here, because
  // query_history skips this query.
  if (f.said && !f.answered) {
    sql += " AND (h.kind = 'voice' OR (h.kind = 'chat' AND NOT ";
    sql += kAssistant;
    sql += "))";
  } else if (f.answered && !f.said) {
    sql += " AND (h.kind = 'reply' OR (h.kind = 'chat' AND ";
    sql += kAssistant;
    sql += "))";
  }
  if (f.via) {
    if (*f.via == "chat") {
      sql += " AND h.kind = 'chat'";
    } else if (*f.via == "voice") {
      sql += " AND h.kind IN ('voice', 'reply')";
    } else {
      // An unknown via matches nothing; ignoring it would show rows the filter did not ask for.
      sql += " AND 0";
    }
  }
  if (f.person) {
    // Matches the person as author or as the one addressed, so answers given to them are found
    // too.
    sql += " AND (h.author_id = ? OR h.to_id = ?)";
    params.emplace_back(*f.person);
    params.emplace_back(*f.person);
  }
  if (f.channel) {
    sql += " AND h.channel_id = ?";
    params.emplace_back(*f.channel);
  }
  if (auto find = trimmed_find(f)) {
    sql += " AND h.norm LIKE ? ESCAPE '\\'";
    // The norm column is searched with a needle put through normalize_find_text. query_thoughts
    // searches the raw columns and so leaves its needle unfolded.
    params.emplace_back(like_pattern(normalize_find_text(*find)));
  }
  if (f.since) {
    sql += " AND h.ts >= ?";
    params.emplace_back(*f.since);
  }
  if (f.until) {
    sql += " AND h.ts < ?";
    params.emplace_back(*f.until);
  }
  add_cursor_conditions(f, HistoryTable::kHistory, "h.", sql, params);
  // The order must agree with newer() and with the cursor conditions. Otherwise rows at a page's
  // edge would be repeated or skipped.
  sql += " ORDER BY h.ts DESC, h.id DESC LIMIT " + std::to_string(w + 1);
  const AssistantTest decide{bot, in_sql ? nullptr : answerers};
  return read_rows(db, sql, params, w,
                   [&](const Statement& row) { return record_item(row, names, decide); });
}

Result<Rows> query_thoughts(const HistoryDb& db, const HistoryFilter& f, const NameMap& names,
                            uint64_t w) {
  std::string sql(kTraceSelect);
  std::vector<SqlParam> params;
  if (f.via) {
    sql += " AND via = ?";
    params.emplace_back(*f.via);
  }
  // Traces name one person, the user, so there is no second column to match as there is for
  // records.
  if (f.person) {
    sql += " AND user_id = ?";
    params.emplace_back(*f.person);
  }
  if (f.channel) {
    sql += " AND channel_id = ?";
    params.emplace_back(*f.channel);
  }
  if (auto find = trimmed_find(f)) {
    sql +=
        " AND (question LIKE ? ESCAPE '\\' OR answer LIKE ? ESCAPE '\\' OR steps LIKE ? ESCAPE "
        "'\\')";
    // LIKE ignores case for ASCII letters by default, so "abc" finds "ABC" here, while full-width
    // forms are not matched with plain ones.
    std::string pattern = like_pattern(*find);
    params.emplace_back(pattern);
    params.emplace_back(pattern);
    params.emplace_back(std::move(pattern));
  }
  if (f.since) {
    sql += " AND ts >= ?";
    params.emplace_back(*f.since);
  }
  if (f.until) {
    sql += " AND ts < ?";
    params.emplace_back(*f.until);
  }
  add_cursor_conditions(f, HistoryTable::kTraces, "", sql, params);
  sql += " ORDER BY ts DESC, id DESC LIMIT " + std::to_string(w + 1);
  return read_rows(db, sql, params, w,
                   [&](const Statement& row) { return thought_item(row, names); });
}

// Lists the people who spoke, without the assistant's chat rows, under the latest name of each.
// The result depends on the bot ID, which is why the cache checks that ID as well.
Result<Json> read_people(const HistoryDb& db, const std::string& bot) {
  std::string sql =
      "SELECT h.author_id, h.author_name, MAX(h.ts) FROM history h WHERE (h.kind = 'voice' OR "
      "(h.kind = 'chat' AND NOT ";
  sql += kAssistant;
  sql += ")) AND h.author_id != '' GROUP BY h.author_id";
  HALVIK_TRY_ASSIGN(auto stmt, run(db, sql, {bot}));
  std::vector<std::pair<std::string, std::string>> people;
  while (true) {
    HALVIK_TRY_ASSIGN(bool row, stmt->step());
    if (!row) break;
    HALVIK_TRY_ASSIGN(std::string id, stmt->text(0));
    HALVIK_TRY_ASSIGN(std::string name, stmt->text(1));
    people.emplace_back(std::move(id), std::move(name));
  }
  // Names compare by their UTF-8 bytes, which is code point order. People with the same name keep
  // the order the query gave them.
  std::stable_sort(people.begin(), people.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  Json list = Json::array();
  for (auto& [id, name] : people)
    list.push_back(Json{{"id", std::move(id)}, {"name", std::move(name)}});
  return list;
}

// A single chat row makes the whole channel "chat", since MAX(kind = 'chat') is then 1. Channels
// come with the latest used first; their names are added later by the query command.
Result<Json> read_channels(const HistoryDb& db) {
  HALVIK_TRY_ASSIGN(auto stmt, run(db,
                                   "SELECT channel_id, MAX(kind = 'chat'), MAX(ts) FROM history "
                                   "GROUP BY channel_id ORDER BY MAX(ts) DESC"));
  Json list = Json::array();
  while (true) {
    HALVIK_TRY_ASSIGN(bool row, stmt->step());
    if (!row) break;
    HALVIK_TRY_ASSIGN(std::string id, stmt->text(0));
    HALVIK_TRY_ASSIGN(bool chat, stmt->boolean(1));
    list.push_back(Json{{"id", std::move(id)}, {"via", chat ? "chat" : "voice"}});
  }
  return list;
}

std::string optional_text(const std::optional<int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// A decimal 64-bit signed integer: optional sign, at least one digit, nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars takes "-" but not "+", so the plus is removed by hand. Without the second check
  // "+-5" would be read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Refuses numbers outside 64 bits through ec, and trailing text such as "12x" because ptr stops
  // before the end.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// What tells whether the database changed since a list was read: the file's
// identity, size and header (whose change counter moves with every commit in
// rollback-journal mode), the write-ahead log's size and header (which grows
// with every commit in WAL mode and takes new salts when it restarts), and
// the newest history row.
struct FileMark {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::array<unsigned char, 100> header{};
  bool operator==(const FileMark&) const = default;
};

FileMark file_mark(const std::string& path) {
  FileMark mark;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Two marks of a file that cannot be opened compare equal, so a write-ahead log that stays
  // absent does not count as a change.
  if (fd < 0) return mark;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    mark.exists = true;
    mark.device = st.st_dev;
    mark.inode = st.st_ino;
    mark.size = st.st_size;
    // A file shorter than the header leaves the remaining bytes zero, so marks of the same content
    // still compare equal.
    ssize_t n = ::pread(fd, mark.header.data(), mark.header.size(), 0);
    if (n < 0) mark.exists = false;
  }
  ::close(fd);
  return mark;
}

struct DatabaseMark {
  FileMark db;
  FileMark wal;
  // Filled in by cached_lists, because it needs the open connection that the two file marks must
  // precede.
  std::optional<int64_t> newest;
  bool operator==(const DatabaseMark&) const = default;
};

// The lists of a page that no filter changes: the name map, the people and
// the channels. They take whole-table aggregates, so they are kept per
// database and bot ID and read again as soon as the database's mark moves.
struct HistoryLists {
  NameMap names;
  Json people;
  Json channels;
  Answerers answerers;
};

// Holds one entry per path. Lists are handed out as shared pointers to const data, so a request
// keeps its lists even when another one replaces or clears the entry meanwhile.
class ListsCache {
 public:
  std::shared_ptr<const HistoryLists> find(const std::string& path, const std::string& bot,
                                           const DatabaseMark& mark) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    // The people list depends on the bot ID, so lists made for another ID are not reused even if
    // the file has not changed.
    if (it == entries_.end() || it->second.bot != bot || !(it->second.mark == mark)) return {};
    return it->second.lists;
  }
  void store(const std::string& path, const std::string& bot, const DatabaseMark& mark,
             std::shared_ptr<const HistoryLists> lists) {
    std::lock_guard lock(mutex_);
    // Keeps at most eight paths: a ninth empties the map before it is stored, while a known path
    // is replaced in place.
    if (entries_.size() >= 8 && !entries_.contains(path)) entries_.clear();
    entries_[path] = Entry{bot, mark, std::move(lists)};
  }

 private:
  struct Entry {
    std::string bot;
    DatabaseMark mark;
    std::shared_ptr<const HistoryLists> lists;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

ListsCache& lists_cache() {
  static ListsCache cache;
  return cache;
}

Result<std::optional<int64_t>> newest_record(const HistoryDb& db) {
  // On an empty table MAX still gives one row, holding NULL, which comes back as none.
  HALVIK_TRY_ASSIGN(auto stmt, run(db, "SELECT MAX(id) FROM history"));
  HALVIK_TRY_ASSIGN(bool row, stmt->step());
  if (!row) return std::optional<int64_t>();
  return stmt->optional_integer(0);
}

// The lists are stored by the caller once all the reads have succeeded, so a failure here leaves
// no partial entry in the cache.
Result<std::shared_ptr<const HistoryLists>> read_lists(const HistoryDb& db,
                                                       const std::string& bot) {
  auto lists = std::make_shared<HistoryLists>();
  HALVIK_TRY_ASSIGN(lists->names, read_name_map(db));
  HALVIK_TRY_ASSIGN(lists->people, read_people(db, bot));
  HALVIK_TRY_ASSIGN(lists->channels, read_channels(db));
  HALVIK_TRY_ASSIGN(auto stmt,
                    run(db,
                        "SELECT DISTINCT author_id FROM history WHERE kind = 'chat' AND to_id "
                        "IS NOT NULL"));
  while (true) {
    HALVIK_TRY_ASSIGN(bool row, stmt->step());
    if (!row) break;
    // Reads the raw type because text() would turn a NULL author into an error. Any value that is
    // not text sets the flag and so sends the test back to SQL.
    if (sqlite3_column_type(stmt->raw(), 0) != SQLITE_TEXT) {
      lists->answerers.has_null = true;
      continue;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->raw(), 0));
    lists->answerers.ids.emplace(p ? p : "",
                                 static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 0)));
  }
  return std::shared_ptr<const HistoryLists>(std::move(lists));
}

// The stored time of the row a cursor names, none when there is no such row
// (or no traces table for a trace).
Result<std::optional<double>> row_time(const HistoryDb& db, const TalkCursor& cursor) {
  if (cursor.source == CursorSource::kTrace && !has_traces_table(db)) {
    return std::optional<double>();
  }
  // Ids are unique within their own table only, so the cursor's source picks the table to look in.
  HALVIK_TRY_ASSIGN(
      auto stmt, run(db,
                     cursor.source == CursorSource::kRecord ? "SELECT ts FROM history WHERE id = ?"
                                                            : "SELECT ts FROM traces WHERE id = ?",
                     {SqlParam(cursor.id)}));
  HALVIK_TRY_ASSIGN(bool row, stmt->step());
  if (!row) return std::optional<double>();
  HALVIK_TRY_ASSIGN(double at, stmt->real(0));
  return std::optional<double>(at);
}

// The traces part of the stamp: the newest trace id, and the count and the
// summed steps lengths of the pending traces (ms < 0). The column ms has no
// index, so a whole-table count is a scan; instead the pending traces are
// followed from call to call: a trace starts pending or done and, once done,
// stays done, so the pending ones are those seen pending before that still
// are, and the pending ones among the traces added since. The table is read
// whole again when it is not the one seen before (another file, or newest
// trace no longer the same row: rows removed at the top, whose ids SQLite
// may hand out again).
struct PendingTraces {
  std::optional<int64_t> newest;
  int64_t count = 0;
  // Stays none when no pending trace has steps text, which the stamp shows differently from a sum
  // of 0.
  std::optional<int64_t> steps;
};

// The mutex is held just to copy an entry out and to put the new one back, not while SQLite runs,
// so a slow database does not hold up calls for another one. Two calls at once may both do the
// reading; the later one's entry stays.
class PendingCache {
 public:
  Result<PendingTraces> read(const HistoryDb& db, const std::string& path, dev_t device,
                             ino_t inode) {
    std::optional<Entry> known;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(path);
      // Another device or inode means the path now names a different file, whose trace ids say
      // nothing about the old ones.
      if (it != entries_.end() && it->second.device == device && it->second.inode == inode) {
        known = it->second;
      }
    }
    Entry entry{device, inode, std::nullopt, std::nullopt, {}};
    HALVIK_TRY_ASSIGN(auto top, run(db, "SELECT id, ts FROM traces ORDER BY id DESC LIMIT 1"));
    HALVIK_TRY_ASSIGN(bool has_top, top->step());
    if (has_top) {
      HALVIK_TRY_ASSIGN(int64_t id, top->integer(0));
      entry.newest = id;
      // Read without a type check, since the value serves just to be compared with a later reading
      // of the same row. It is set together with newest, so one is never present without the
      // other.
      entry.newest_ts = sqlite3_column_double(top->raw(), 1);
    }
    // The row that was newest must still be there, unchanged.
    bool follow = known && known->newest && entry.newest && *entry.newest >= *known->newest &&
                  known->pending.size() <= kMaxFollowed;
    // Say trace 40 at time 100 was newest. If the top is now 43, row 40 must still be there with
    // time 100. If the top is still 40, its time must match, as a different time means the id was
    // given out again. A top of 38 was already ruled out above.
    if (follow && *entry.newest != *known->newest) {
      HALVIK_TRY_ASSIGN(auto same,
                        run(db, "SELECT ts FROM traces WHERE id = ?", {SqlParam(*known->newest)}));
      HALVIK_TRY_ASSIGN(bool row, same->step());
      follow = row && sqlite3_column_double(same->raw(), 0) == *known->newest_ts;
    } else if (follow) {
      follow = entry.newest_ts == known->newest_ts;
    }
    std::string sql = "SELECT id, LENGTH(steps) FROM traces WHERE ms < 0";
    std::vector<SqlParam> params;
    // With newest 40 and pending 37 and 40 known, this reads the rows above 40 plus 37 and 40
    // themselves. Those that have finished drop out through ms < 0.
    if (follow) {
      sql += " AND (id > ?";
      params.emplace_back(*known->newest);
      if (!known->pending.empty()) {
        sql += " OR id IN (";
        // One placeholder per id; kMaxFollowed holds the statement to 257 bound values.
        for (size_t i = 0; i < known->pending.size(); ++i) {
          sql += i ? ", ?" : "?";
          params.emplace_back(known->pending[i]);
        }
        sql += ")";
      }
      sql += ")";
    }
    HALVIK_TRY_ASSIGN(auto rows, run(db, sql, params));
    PendingTraces out;
    out.newest = entry.newest;
    while (true) {
      HALVIK_TRY_ASSIGN(bool row, rows->step());
      if (!row) break;
      HALVIK_TRY_ASSIGN(int64_t id, rows->integer(0));
      entry.pending.push_back(id);
      ++out.count;
      HALVIK_TRY_ASSIGN(std::optional<int64_t> length, rows->optional_integer(1));
      // A NULL steps column still counts as a pending trace but adds nothing to the sum.
      if (length) out.steps = out.steps.value_or(0) + *length;
    }
    std::sort(entry.pending.begin(), entry.pending.end());
    // Reached after every read has succeeded. An earlier error returns with the old entry
    // untouched, and the next call follows from there.
    std::lock_guard lock(mutex_);
    if (entries_.size() >= 8 && !entries_.contains(path)) entries_.clear();
    entries_[path] = std::move(entry);
    return out;
  }

 private:
  // Beyond this many pending traces the table is read whole each time.
  static constexpr size_t kMaxFollowed = 256;
  struct Entry {
    dev_t device;
    ino_t inode;
    std::optional<int64_t> newest;
    std::optional<double> newest_ts;
    std::vector<int64_t> pending;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

PendingCache& pending_cache() {
  static PendingCache cache;
  return cache;
}

// The lists of the database as it is now: the kept ones while its mark
// (taken before the connection was opened) has not moved, else read afresh.
Result<std::shared_ptr<const HistoryLists>> cached_lists(const HistoryDb& db,
                                                         const std::string& path,
                                                         const std::string& bot,
                                                         DatabaseMark mark) {
  // If a commit lands between the file marks and this read, the lists may be newer than the mark
  // they are stored under. That costs one extra reading at the next call, when the mark no longer
  // matches, and cannot keep old lists in use.
  HALVIK_TRY_ASSIGN(mark.newest, newest_record(db));
  std::shared_ptr<const HistoryLists> lists = lists_cache().find(path, bot, mark);
  if (!lists) {
    HALVIK_TRY_ASSIGN(lists, read_lists(db, bot));
    lists_cache().store(path, bot, mark, lists);
  }
  return lists;
}

// The database opened for reading with its lists for `bot` (the mark is
// taken before the connection is opened, so a change meanwhile is seen).
struct OpenedHistory {
  HistoryDb db;
  std::shared_ptr<const HistoryLists> lists;
};
Result<OpenedHistory> open_with_lists(const std::filesystem::path& path, const std::string& bot) {
  const std::string& native = path.native();
  // "-wal" is the suffix SQLite gives the write-ahead log. When there is no such file, its mark
  // simply says that it does not exist.
  DatabaseMark mark{file_mark(native), file_mark(native + "-wal"), std::nullopt};
  HALVIK_TRY_ASSIGN(HistoryDb db, open_history(path));
  HALVIK_TRY_ASSIGN(auto lists, cached_lists(db, native, bot, std::move(mark)));
  return OpenedHistory{std::move(db), std::move(lists)};
}

// The view points into the map, so it is valid as long as the lists are held. An unknown ID gives
// an empty view.
std::string_view name_view(const NameMap& names, std::string_view id) {
  auto it = names.find(id);
  return it == names.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

HistoryDb& HistoryDb::operator=(HistoryDb&& other) noexcept {
  // Without this check a self-assignment would close the very connection it is meant to keep.
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// Closing null does nothing, so a moved-from object is fine here. The v2 call also puts off the
// real close until the last statement is finalized.
HistoryDb::~HistoryDb() { sqlite3_close_v2(db_); }

Result<HistoryDb> open_history(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!base::is_valid_utf8(native)) {
    return Error(std::string(kOpenError) + "the path is not valid Unicode");
  }
  sqlite3* raw = nullptr;
  // There is no CREATE flag, so a missing file is an error and not a new empty database. The file
  // is opened for writing because SQLite may have to recover a journal or set up the shared memory
  // of WAL mode; query_only below then refuses changes made through SQL. NOMUTEX means that one
  // connection must not be used by two threads at once.
  int rc =
      sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Wrapped before rc is checked, because SQLite usually hands back a handle even when opening
  // fails, and that handle has to be closed.
  HistoryDb db(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Error(std::string(kOpenError) + text);
  }
  // A statement that meets a lock waits up to three seconds for the writer before it fails.
  if (sqlite3_busy_timeout(db.get(), 3000) != SQLITE_OK) return Error(sqlite3_errmsg(db.get()));
  char* message = nullptr;
  if (sqlite3_exec(db.get(), "PRAGMA query_only = 1", nullptr, nullptr, &message) != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied first and then freed.
    std::string text = message ? message : sqlite3_errmsg(db.get());
    sqlite3_free(message);
    return Error(text);
  }
  // SQLite reads the file only at the first statement; a file that is not a
  // database is told apart here, as a failure to open it.
  sqlite3_stmt* probe = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "SELECT 1 FROM sqlite_master LIMIT 0", -1, &probe, nullptr);
  sqlite3_finalize(probe);
  // Other failures of the probe are let through; the first real query will meet and report them.
  if (rc == SQLITE_NOTADB) return Error(std::string(kOpenError) + sqlite3_errmsg(db.get()));
  return db;
}

bool has_traces_table(const HistoryDb& db) {
  // A lookup that fails counts as no table, so thoughts are left out and the records are still
  // shown.
  auto stmt = run(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='traces'");
  if (!stmt) return false;
  auto row = (*stmt)->step();
  return row && *row;
}

SqlCondition cursor_condition(const TalkCursor& cursor, HistoryTable table,
                              std::string_view prefix) {
  std::string p(prefix);
  // Within the cursor's own table, rows of equal time are split by id. Across tables the ids
  // cannot be compared, and the source decides.
  bool same = (table == HistoryTable::kHistory) == (cursor.source == CursorSource::kRecord);
  if (same) {
    return {"(" + p + "ts < ? OR (" + p + "ts = ? AND " + p + "id < ?))",
            {cursor.at, cursor.at, cursor.id}};
  }
  // At equal times a trace ranks newer than a record. Seen from a record at 50, a trace at 50 is
  // therefore not older and is left out.
  if (cursor.source == CursorSource::kRecord) return {p + "ts < ?", {cursor.at}};
  // The reverse case: seen from a trace at 50, a record at 50 is older and belongs to the earlier
  // page.
  return {p + "ts <= ?", {cursor.at}};
}

void add_cursor_conditions(const HistoryFilter& filter, HistoryTable table, std::string_view prefix,
                           std::string& sql, std::vector<SqlParam>& params) {
  auto append = [&](std::string_view joint, const TalkCursor& cursor) {
    SqlCondition c = cursor_condition(cursor, table, prefix);
    sql += joint;
    sql += c.sql;
    // The values are appended together with their SQL, which keeps them in the order of the
    // placeholders.
    for (auto& p : c.params) params.push_back(std::move(p));
  };
  // `before` keeps what is strictly older than its cursor. `from` is the negation, so it keeps the
  // cursor's own row and everything newer.
  if (filter.before) append(" AND ", *filter.before);
  if (filter.from) append(" AND NOT ", *filter.from);
}

// NFKC comes first so that full-width letters become plain ones before lowering: "ＡＢＣ" ends up as
// "abc".
std::string normalize_find_text(std::string_view text) { return base::to_lower(base::nfkc(text)); }

std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // Escapes LIKE's wildcards so that they match themselves: 50%_a becomes %50\%\_a%. Going byte
    // by byte is fine in UTF-8, where these ASCII values do not occur inside longer characters.
    // The queries must name the backslash in ESCAPE.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Turns an item's own "at" and "key" back into a position: 12.5 with "h42" is record 42 at 12.5.
// Anything malformed gives none and no error.
std::optional<TalkCursor> parse_cursor(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto at = value.find("at");
  auto key = value.find("key");
  if (at == value.end() || !(at->is_number() || at->is_null()) || key == value.end() ||
      !key->is_string()) {
    return std::nullopt;
  }
  const auto& k = key->get_ref<const std::string&>();
  if (k.empty() || (k[0] != 'h' && k[0] != 't')) return std::nullopt;
  auto id = parse_i64(std::string_view(k).substr(1));
  if (!id) return std::nullopt;
  auto source = k[0] == 'h' ? CursorSource::kRecord : CursorSource::kTrace;
  // at_json sent null because the row's time is not finite. NaN just fills the field here; the
  // flag tells query_history to look the time up by id before any SQL uses it.
  if (at->is_null()) {
    return TalkCursor{std::numeric_limits<double>::quiet_NaN(), source, *id, true};
  }
  return TalkCursor{at->get<double>(), source, *id};
}

Result<Json> query_history(const std::filesystem::path& path,
                           const std::optional<std::string>& bot_user_id,
                           const HistoryFilter& filter) {
  if (!names_regular_file(path)) {
    return Json{{"items", Json::array()},
                {"more", false},
                {"people", Json::array()},
                {"channels", Json::array()},
                {"missing", true}};
  }
  const std::string bot = bot_user_id.value_or(std::string());
  HALVIK_TRY_ASSIGN(OpenedHistory opened, open_with_lists(path, bot));
  const HistoryDb& db = opened.db;
  const std::shared_ptr<const HistoryLists>& lists = opened.lists;
  // Refers into the cached lists, which `opened` keeps alive until this function returns.
  const NameMap& names = lists->names;
  // A limit of 0 becomes 1, and the upper bound also keeps w + 1 in the queries from overflowing.
  uint64_t w = std::clamp<uint64_t>(filter.limit, 1, kHistoryPageMax);
  HistoryFilter resolved_filter;
  const HistoryFilter* f = &filter;
  // The filter is copied just when a cursor lacks its time; otherwise f goes on pointing at the
  // caller's filter.
  if ((filter.before && filter.before->by_key) || (filter.from && filter.from->by_key)) {
    resolved_filter = filter;
    bool found = true;
    for (auto* cursor : {&resolved_filter.before, &resolved_filter.from}) {
      if (!*cursor || !(*cursor)->by_key) continue;
      // The time found may still be infinite. SQL can compare that, although JSON could not carry
      // it.
      HALVIK_TRY_ASSIGN(std::optional<double> at, row_time(db, **cursor));
      if (at) {
        (*cursor)->at = *at;
        (*cursor)->by_key = false;
      } else {
        found = false;
      }
    }
    // A position whose row is gone (and whose time the cursor could not
    // carry) has nothing before or after it that paging could trust.
    if (!found) {
      return Json{{"items", Json::array()},
                  {"more", false},
                  {"people", lists->people},
                  {"channels", lists->channels}};
    }
    f = &resolved_filter;
  }

  Rows records, thoughts;
  if (f->said || f->answered) {
    HALVIK_TRY_ASSIGN(records, query_records(db, bot, *f, names, &lists->answerers, w));
  }
  // The query would fail without the table, so its absence is checked and means no thoughts.
  if (f->thought && has_traces_table(db)) {
    HALVIK_TRY_ASSIGN(thoughts, query_thoughts(db, *f, names, w));
  }

  // Either table alone might fill the page, so each was asked for up to w rows. The newest w of
  // both are kept below.
  std::vector<Item> merged = std::move(records.items);
  merged.insert(merged.end(), std::make_move_iterator(thoughts.items.begin()),
                std::make_move_iterator(thoughts.items.end()));
  // No two items tie, since ids are unique within a source, so an unstable sort still gives one
  // fixed order.
  std::sort(merged.begin(), merged.end(), newer_first);
  // The last test catches what the tables miss: with w = 3, two records and two thoughts leave
  // both flags false, yet one of the four items is cut.
  bool more = records.more || thoughts.more || merged.size() > w;
  if (merged.size() > w) merged.resize(w);
  Json items = Json::array();
  // Pages are cut from the newest end but sent oldest first, hence the reverse walk.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) items.push_back(std::move(it->json));

  return Json{{"items", std::move(items)},
              {"more", more},
              {"people", lists->people},
              {"channels", lists->channels}};
}

// Streams the range with one row per table in hand, so memory does not grow with its length. The
// views given to the sink are valid during that call alone. A read error ends the walk after
// earlier items have already been passed on.
Result<uint64_t> for_each_talk_item(
    const std::filesystem::path& path, const std::optional<std::string>& bot_user_id, double since,
    double until, const std::function<void(const conversation::TalkItemView&)>& sink) {
  if (!names_regular_file(path)) return uint64_t{0};
  const std::string bot = bot_user_id.value_or(std::string());
  HALVIK_TRY_ASSIGN(OpenedHistory opened, open_with_lists(path, bot));
  const HistoryDb& db = opened.db;
  const std::shared_ptr<const HistoryLists>& lists = opened.lists;
  const NameMap& names = lists->names;
  // Reuses the page's columns, with the bot ID as ?1 and the range as ?2 and ?3. Sorting is
  // ascending here, while the pages sort descending.
  HALVIK_TRY_ASSIGN(auto records,
                    run(db, record_select() + " AND h.ts >= ?2 AND h.ts < ?3 ORDER BY h.ts, h.id",
                        {bot, since, until}));
  // Stays null when there is no traces table; its head then never has a row, and the loop takes
  // records alone.
  std::unique_ptr<Statement> traces;
  if (has_traces_table(db)) {
    HALVIK_TRY_ASSIGN(traces,
                      run(db, std::string(kTraceSelect) + " AND ts >= ? AND ts < ? ORDER BY ts, id",
                          {since, until}));
  }
  // The head row of each table: its place in the merge order. Both tables
  // come in time order; the older head goes out first.
  struct Head {
    Statement* stmt = nullptr;
    bool row = false;
    double ts = 0;
    int64_t id = 0;
  };
  auto advance = [](Head& head) -> Result<void> {
    // Cleared first, so a missing statement, the end of the rows or an error leaves a head that is
    // not taken. Id and time are columns 0 and 1 in both queries.
    head.row = false;
    if (!head.stmt) return Ok();
    HALVIK_TRY_ASSIGN(head.row, head.stmt->step());
    if (!head.row) return Ok();
    HALVIK_TRY_ASSIGN(head.id, head.stmt->integer(0));
    HALVIK_TRY_ASSIGN(head.ts, head.stmt->real(1));
    return Ok();
  };
  Head record{records.get()}, thought{traces.get()};
  HALVIK_TRY(advance(record));
  HALVIK_TRY(advance(thought));
  base::JsonReadOptions options;
  options.skip_bom = false;
  uint64_t count = 0;
  while (record.row || thought.row) {
    // If both heads are at 50, newer() ranks the thought as the newer one, so the record goes out
    // first. This is the same order a page shows.
    const bool take_record =
        record.row && (!thought.row || newer(thought.ts, CursorSource::kTrace, thought.id,
                                             record.ts, CursorSource::kRecord, record.id));
    conversation::TalkItemView view;
    if (take_record) {
      const Statement& row = *record.stmt;
      // Just the value shown is replaced by 0; the merge above has already used the stored time.
      view.at = std::isfinite(record.ts) ? record.ts : 0;
      HALVIK_TRY_ASSIGN(std::string_view kind, row.text_view(2));
      HALVIK_TRY_ASSIGN(view.channel, row.text_view(3));
      HALVIK_TRY_ASSIGN(view.who_id, row.text_view(4));
      HALVIK_TRY_ASSIGN(view.who_name, row.text_view(5));
      HALVIK_TRY_ASSIGN(std::optional<std::string_view> to_id, row.optional_text_view(6));
      HALVIK_TRY_ASSIGN(view.text, row.text_view(7));
      HALVIK_TRY_ASSIGN(view.answered, row.boolean(8));
      view.via = kind == "chat" ? "chat" : "voice";
      if (to_id) {
        view.has_to = true;
        view.to_id = *to_id;
        view.to_name = name_view(names, *to_id);
      }
      sink(view);
      // Steps only after the sink has returned, because the step invalidates the views just handed
      // over.
      HALVIK_TRY(advance(record));
    } else {
      const Statement& row = *thought.stmt;
      view.thought = true;
      view.at = std::isfinite(thought.ts) ? thought.ts : 0;
      HALVIK_TRY_ASSIGN(view.via, row.text_view(2));
      HALVIK_TRY_ASSIGN(std::optional<std::string_view> channel, row.optional_text_view(3));
      view.channel = channel.value_or(std::string_view());
      HALVIK_TRY_ASSIGN(view.who_id, row.text_view(4));
      view.who_name = name_view(names, view.who_id);
      HALVIK_TRY_ASSIGN(view.question, row.text_view(5));
      HALVIK_TRY_ASSIGN(view.answer, row.text_view(6));
      HALVIK_TRY_ASSIGN(int64_t ms, row.integer(7));
      HALVIK_TRY_ASSIGN(std::string_view steps_text, row.text_view(8));
      // As on the pages, a negative stored duration shows as 0 with the pending flag set.
      view.ms = static_cast<double>(ms >= 0 ? ms : int64_t{0});
      view.pending = ms < 0;
      // Only a list of steps is shown; text that cannot hold one is not read.
      Result<Json> steps = Json();
      // Skips the white space that JSON allows before a value, then looks for the bracket that
      // opens a list.
      const size_t first = steps_text.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos && steps_text[first] == '[') {
        steps = base::parse_json(steps_text, options);
      }
      // Points at the local value above, which lives until the end of this branch and so outlasts
      // the sink call.
      if (steps && steps->is_array()) view.steps = &*steps;
      sink(view);
      HALVIK_TRY(advance(thought));
    }
    ++count;
  }
  return count;
}

Result<std::string> read_history_stamp(const std::filesystem::path& path) {
  if (!names_regular_file(path)) return std::string("missing");
  HALVIK_TRY_ASSIGN(HistoryDb db, open_history(path));
  HALVIK_TRY_ASSIGN(std::optional<int64_t> a, newest_record(db));
  // Without a traces table these defaults are used, and the second half of the stamp reads (None,
  // 0, None).
  PendingTraces pending;
  if (has_traces_table(db)) {
    // Device and inode let the pending cache notice that the path now names another file.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) st = {};
    HALVIK_TRY_ASSIGN(pending, pending_cache().read(db, path.native(), st.st_dev, st.st_ino));
  }
  // Newest record 120, newest trace 45 and two pending traces with 310 characters of steps give
  // "Some(120)/(Some(45), 2, Some(310))". A pending trace whose steps grow changes the last number
  // even though no row was added.
  return optional_text(a) + "/(" + optional_text(pending.newest) + ", " +
         std::to_string(pending.count) + ", " + optional_text(pending.steps) + ")";
}

}  // namespace halvik::admin
