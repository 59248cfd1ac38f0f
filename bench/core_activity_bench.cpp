// Reading the activity journal when it holds lines that are not records
// (blank lines, torn lines, other text): each is skipped at the cost of a
// look at its ends, against a well-formed record read in full.

#include <benchmark/benchmark.h>

#include <string>

#include "core/activity.hpp"

namespace {

using halvik::core::parse_activity_line;

const std::string kRecord =
    R"({"at":"2026-01-01T10:00:00+09:00","kind":"voice.join","target":"123","ok":true})";

void BM_ActivityRecordLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_activity_line(kRecord));
}
BENCHMARK(BM_ActivityRecordLine);

void BM_ActivityBadLine(benchmark::State& state) {
  static const std::string kLines[] = {"", "   ", kRecord.substr(0, 40), "not a record", "[1,2,3]"};
  const std::string& line = kLines[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parse_activity_line(line));
  state.SetLabel(state.range(0) == 0   ? "blank"
                 : state.range(0) == 1 ? "spaces"
                 : state.range(0) == 2 ? "torn"
                 : state.range(0) == 3 ? "text"
                                       : "array");
}
BENCHMARK(BM_ActivityBadLine)->DenseRange(0, 4);

// 100,000 blank lines, as a journal filled by a broken writer: well under
// a second.
void BM_ActivityManyBlankLines(benchmark::State& state) {
  const std::string blank;
  for (auto _ : state) {
    int records = 0;
    for (int i = 0; i < 100000; ++i) records += parse_activity_line(blank).has_value();
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_ActivityManyBlankLines)->Unit(benchmark::kMillisecond);

}  // namespace
