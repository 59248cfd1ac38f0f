// The conversation screen asks for a page of the history at least every 3 s
// and searches it on demand: a 200-item page from a database of 100,000
// history rows and 100,000 traces, as the first page, a page in the middle
// by cursor and a text search, must each take under 20 ms (median).
//
// Side by side with their anchors (bench/side_by_side.hpp prints the ratio):
//  - the first page against its two SQL statements through the SQLite C API,
//    rows stepped and columns read (goal: ratio 1.3);
//  - the change stamp against the largest ids of both tables on a fresh
//    connection (goal: 5);
//  - the whole conversation's text export as the history_export command does
//    it (the text, its header, masking, write_atomic) against a raw export:
//    two ordered SELECTs, the same lines formatted, write, fsync and rename
//    (goal: 3).

#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "admin/history_commands.hpp"
#include "admin/history_db.hpp"
#include "admin/history_view.hpp"
#include "core/data_dir.hpp"
#include "core/log_mask.hpp"
#include "platform/fs.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
using halvik::admin::HistoryFilter;
using halvik::testing::HistoryDbWriter;

constexpr int kRows = 100'000;
constexpr double kStart = 1741273200.0;  // rows spread over 30 days from here

// One database for the whole program, made on first use.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::string pattern = (fs::temp_directory_path() / "halvik-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    path_ = root_ / "memory" / "history.sqlite";
    HistoryDbWriter db(path_);
    std::mt19937 rng(1);
    const char* words[] = {"날씨", "점심", "게임", "음악", "영화", "숙제", "회의", "산책"};
    db.begin();
    for (int i = 0; i < kRows; ++i) {
      double ts = kStart + i * 26.0 + (rng() % 1000) / 1000.0;
      HistoryDbWriter::Record r;
      r.ts = ts;
      int kind = static_cast<int>(rng() % 10);
      r.kind = kind < 5 ? "voice" : kind < 8 ? "chat" : "reply";
      r.channel = std::to_string(1000 + rng() % 8);
      r.author_id = std::to_string(100000000000000000ULL + rng() % 30);
      r.author_name = "사람" + r.author_id.substr(16);
      if (r.kind != "voice") r.to_id = std::to_string(100000000000000000ULL + rng() % 30);
      if (r.kind == "chat" && rng() % 2) r.to_id.reset();
      // About one row in fifty mentions the searched word.
      std::string word = rng() % 50 == 0 ? "우주선" : words[rng() % 8];
      r.text = "오늘 " + word + " 이야기를 좀 해 볼까요? 번호 " + std::to_string(i);
      db.add(r);
      HistoryDbWriter::Trace t;
      t.ts = ts + 0.5;
      t.via = kind < 5 ? "voice" : "chat";
      t.user_id = r.author_id;
      t.question = r.text;
      t.answer = "그 이야기라면 이렇게 생각해요. 번호 " + std::to_string(i);
      t.ms = 800 + static_cast<int64_t>(rng() % 3000);
      t.steps =
          R"([{"kind":"plan","steps":["찾기","답하기"]},{"kind":"tool","name":"search","ok":true,"args":{"q":")" +
          word + R"("},"result":"결과 세 건"}])";
      db.add(t);
    }
    db.commit();
  }
  ~BenchDatabase() { fs::remove_all(root_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path root_;
  fs::path path_;
};

const BenchDatabase& database() {
  static BenchDatabase db;
  return db;
}

void run_query(benchmark::State& state, const HistoryFilter& filter) {
  const auto& path = database().path();
  for (auto _ : state) {
    auto page = halvik::admin::query_history(path, std::nullopt, filter);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    if ((*page)["items"].size() != 200) {
      state.SkipWithError("the page is not full");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
}

void BM_HistoryFirstPage(benchmark::State& state) { run_query(state, HistoryFilter{}); }

void BM_HistoryMiddlePage(benchmark::State& state) {
  HistoryFilter filter;
  filter.before = halvik::admin::TalkCursor{kStart + kRows / 2 * 26.0,
                                            halvik::admin::CursorSource::kRecord, kRows / 2};
  run_query(state, filter);
}

void BM_HistoryTextSearch(benchmark::State& state) {
  HistoryFilter filter;
  filter.find = "우주선";
  run_query(state, filter);
}

void BM_HistoryTextSearchRecords(benchmark::State& state) {
  HistoryFilter filter;
  filter.find = "우주선";
  filter.thought = false;
  run_query(state, filter);
}
void BM_HistoryTextSearchThoughts(benchmark::State& state) {
  HistoryFilter filter;
  filter.find = "우주선";
  filter.said = filter.answered = false;
  run_query(state, filter);
}
BENCHMARK(BM_HistoryTextSearchRecords)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryTextSearchThoughts)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryFirstPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryMiddlePage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryTextSearch)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// A connection as the history browser opens one.
sqlite3* open_raw(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::abort();
  }
  sqlite3_busy_timeout(db, 3000);
  sqlite3_exec(db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
  return db;
}

// Steps a statement to its end, touching every column; the rows seen.
size_t step_all(sqlite3_stmt* s) {
  size_t rows = 0, bytes = 0;
  int columns = sqlite3_column_count(s);
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(s, c) == SQLITE_TEXT) {
        bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int64(s, c));
      }
    }
  }
  benchmark::DoNotOptimize(bytes);
  return rows;
}

constexpr const char* kAssistantSql =
    "(h.to_id IS NOT NULL OR h.author_id = ?1 OR h.author_id IN (SELECT author_id FROM history "
    "WHERE kind = 'chat' AND to_id IS NOT NULL))";

// The first page's two statements as the browser writes them.
bool raw_first_page(const fs::path& path) {
  sqlite3* db = open_raw(path);
  std::string records = std::string(
                            "SELECT h.id, h.ts, h.kind, h.channel_id, h.author_id, h.author_name, "
                            "h.to_id, h.text, (") +
                        kAssistantSql +
                        " AND h.kind = 'chat') OR h.kind = 'reply' FROM history h WHERE 1 ORDER "
                        "BY h.ts DESC, h.id DESC LIMIT 201";
  const char* traces =
      "SELECT id, ts, via, channel_id, user_id, question, answer, ms, steps FROM traces WHERE 1 "
      "ORDER BY ts DESC, id DESC LIMIT 201";
  size_t rows = 0;
  for (const std::string& sql : {records, std::string(traces)}) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_text(s, 1, "", 0, SQLITE_STATIC);
    rows += step_all(s);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return rows == 402;
}

void BM_FirstPageVsItsSql(benchmark::State& state) {
  const auto& path = database().path();
  halvik::bench::side_by_side(
      state, [&] { return raw_first_page(path); },
      [&] {
        auto page = halvik::admin::query_history(path, std::nullopt, HistoryFilter{});
        return page && (*page)["items"].size() == 200;
      });
}
BENCHMARK(BM_FirstPageVsItsSql)->Unit(benchmark::kMillisecond)->Iterations(200);

bool raw_max_ids(const fs::path& path) {
  sqlite3* db = open_raw(path);
  int64_t sum = 0;
  for (const char* sql : {"SELECT MAX(id) FROM history", "SELECT MAX(id) FROM traces"}) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) sum += sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return sum == 2 * kRows;
}

void BM_StampVsMaxIds(benchmark::State& state) {
  const auto& path = database().path();
  halvik::bench::side_by_side(
      state, [&] { return raw_max_ids(path); },
      [&] {
        auto stamp = halvik::admin::read_history_stamp(path);
        return stamp && *stamp == "Some(100000)/(Some(100000), 0, None)";
      });
}
BENCHMARK(BM_StampVsMaxIds)->Unit(benchmark::kMillisecond)->Iterations(2000);

// The raw export: both tables in time order, merged, the lines an export
// holds formatted by hand, then written, flushed and renamed.
bool raw_export(const fs::path& path, const fs::path& out) {
  sqlite3* db = open_raw(path);
  sqlite3_stmt* h = nullptr;
  sqlite3_stmt* t = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, ts, kind, channel_id, author_id, author_name, to_id, text FROM "
                     "history ORDER BY ts, id",
                     -1, &h, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT id, ts, via, channel_id, user_id, question, answer, ms, steps FROM "
                     "traces ORDER BY ts, id",
                     -1, &t, nullptr);
  auto text = [](sqlite3_stmt* s, int c) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, c)));
  };
  auto local = [](double ts, char* buf) {
    time_t secs = static_cast<time_t>(ts) + 9 * 3600;
    struct tm tm {};
    gmtime_r(&secs, &tm);
    strftime(buf, 32, "%Y-%m-%d %H:%M:%S", &tm);
  };
  std::string body;
  bool has_h = sqlite3_step(h) == SQLITE_ROW, has_t = sqlite3_step(t) == SQLITE_ROW;
  char when[32];
  size_t items = 0;
  while (has_h || has_t) {
    bool record = has_h && (!has_t || sqlite3_column_double(h, 1) <= sqlite3_column_double(t, 1));
    ++items;
    if (record) {
      local(sqlite3_column_double(h, 1), when);
      fmt::format_to(std::back_inserter(body), "[{}] {}({}) · 음성 · 음성 채널 {}\n  {}\n\n", when,
                     text(h, 5), text(h, 4), text(h, 3), text(h, 7));
      has_h = sqlite3_step(h) == SQLITE_ROW;
    } else {
      local(sqlite3_column_double(t, 1), when);
      fmt::format_to(std::back_inserter(body),
                     "[{}] 할비크 생각 · {}의 말에 답하며 · 도구 1번 · {:.1f}초 · 음성\n  받은 말: "
                     "{}\n  {}\n  답: {}\n\n",
                     when, text(t, 4), sqlite3_column_int64(t, 7) / 1000.0, text(t, 5), text(t, 8),
                     text(t, 6));
      has_t = sqlite3_step(t) == SQLITE_ROW;
    }
  }
  sqlite3_finalize(h);
  sqlite3_finalize(t);
  sqlite3_close_v2(db);
  fs::path temporary = out;
  temporary += ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  std::rename(temporary.c_str(), out.c_str());
  return items == 2 * kRows && done == body.size();
}

// What history_export does once it has its arguments.
bool our_export(const fs::path& path, const fs::path& out) {
  const auto* zone = date::locate_zone("Asia/Seoul");
  auto body = halvik::admin::export_traces_text(path, std::nullopt, kStart - 1, kStart + 40 * 86400,
                                                {}, zone);
  if (!body || body->items != 2 * kRows) return false;
  std::string text =
      fmt::format("Halvik 대화 기록 {} ~ {} · {}개 · 내보낸 때 {}\n\n{}", "2025-03-07",
                  "2025-04-15", body->items, "2025-04-15 12:00:00", body->body);
  std::string masked = halvik::core::redact(text, {"not-in-the-text-secret"});
  return static_cast<bool>(
      halvik::core::write_atomic(out, masked, halvik::platform::FilePermission::owner_only));
}

void BM_ExportVsRawExport(benchmark::State& state) {
  const auto& path = database().path();
  fs::path folder = path.parent_path().parent_path() / "logs";
  fs::create_directories(folder);
  halvik::bench::side_by_side(
      state, [&] { return raw_export(path, folder / "raw.txt"); },
      [&] { return our_export(path, folder / "halvik-talk.txt"); });
  state.counters["text_mb"] = static_cast<double>(fs::file_size(folder / "halvik-talk.txt")) / 1e6;
}
BENCHMARK(BM_ExportVsRawExport)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
