// The conversation screen asks for a page of the history at least every 3 s
// and searches it on demand: a 200-item page from a database of 100,000
// history rows and 100,000 traces, as the first page, a page in the middle
// by cursor and a text search, must each take under 20 ms (median).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "admin/history_db.hpp"
#include "admin/history_view.hpp"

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

}  // namespace
