#pragma once

// Times our path and its anchor (the bare library calls under it) in the
// same benchmark, alternating which goes first, so that both see the same
// machine load, and reports both medians and their ratio:
//   anchor_ms, ours_ms, ratio (ours / anchor), load (the 1-minute load average).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace halvik::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double load_average() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

// `anchor` and `ours` return false on failure (the benchmark then stops
// with `what`).
template <class Anchor, class Ours>
void side_by_side(benchmark::State& state, Anchor&& anchor, Ours&& ours,
                  const char* what = "a run failed") {
  using Clock = std::chrono::steady_clock;
  std::vector<double> anchor_ms, ours_ms;
  bool ours_first = false;
  auto time = [](auto& f, std::vector<double>& out) {
    auto start = Clock::now();
    bool ok = f();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return ok;
  };
  for (auto _ : state) {
    bool ok = ours_first ? time(ours, ours_ms) && time(anchor, anchor_ms)
                         : time(anchor, anchor_ms) && time(ours, ours_ms);
    if (!ok) {
      state.SkipWithError(what);
      return;
    }
    ours_first = !ours_first;
  }
  double a = median(anchor_ms), o = median(ours_ms);
  state.counters["anchor_ms"] = a;
  state.counters["ours_ms"] = o;
  state.counters["ratio"] = a > 0 ? o / a : 0;
  state.counters["load"] = load_average();
}

}  // namespace halvik::bench
