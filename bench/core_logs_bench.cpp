// Logging throughput with secrets to mask against spdlog writing the same
// lines (the anchors, run first in the same program), and the cost of
// masking by line length and number of secret values.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/log_mask.hpp"
#include "core/logs.hpp"

namespace {

using namespace halvik::core;

std::vector<std::string> make_secrets(size_t n, std::mt19937& rng) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    size_t len = 12 + rng() % 28;
    for (size_t k = 0; k < len; ++k) s += kChars[rng() % (sizeof kChars - 1)];
    out.push_back(std::move(s));
  }
  return out;
}

// Ordinary English log text of about `len` bytes, with key=value fields.
std::string make_line(size_t len, std::mt19937& rng) {
  static const char* kWords[] = {"voice",  "worker",  "started", "pid=",   "port=", "session",
                                 "joined", "channel", "speech",  "queued", "id=",   "ms="};
  std::string s;
  while (s.size() < len) {
    s += kWords[rng() % 12];
    s += std::to_string(rng() % 100000);
    s += ' ';
  }
  s.resize(len);
  return s;
}

// Standard error goes to /dev/null while a benchmark runs (every line is
// echoed there).
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A temporary logs folder, removed when the program ends.
struct BenchFolder {
  BenchFolder() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "halvik-logs-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Wall time per line of the last anchor run, by line length.
std::map<int64_t, double> g_spdlog_file_ns;
std::map<int64_t, double> g_spdlog_echo_ns;

template <typename Body>
double ns_per_iteration(benchmark::State& state, Body&& body) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

std::vector<std::string> bench_lines(size_t len, const std::vector<std::string>& secrets,
                                     std::mt19937& rng) {
  std::vector<std::string> lines;
  for (int i = 0; i < 64; ++i) {
    std::string line = make_line(len, rng);
    if (i % 8 == 0 && !secrets.empty()) {  // some hits
      std::string hit = " token=" + secrets[static_cast<size_t>(i) % secrets.size()];
      line.replace(line.size() / 2, std::min(hit.size(), line.size() / 2), hit);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The anchors: spdlog writing the same lines to a file with a flush per line,
// alone and with the same echo to standard error.
void spdlog_anchor(benchmark::State& state, bool echo, std::map<int64_t, double>& out) {
  static const BenchFolder folder;
  static int serial = 0;
  std::string file = (folder.path / ("spdlog-" + std::to_string(serial++) + ".log")).string();
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file));
  if (echo) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  spdlog::logger logger("worker", sinks.begin(), sinks.end());
  logger.set_pattern("%Y-%m-%d %H:%M:%S.%e %-5l [%n] %v");
  logger.flush_on(spdlog::level::trace);
  std::mt19937 rng(1);
  std::vector<std::string> lines = bench_lines(static_cast<size_t>(state.range(0)), {}, rng);
  QuietStderr quiet;
  size_t i = 0;
  double ns = ns_per_iteration(state, [&] { logger.info(lines[i++ & 63]); });
  out[state.range(0)] = ns;
  state.counters["ns_per_line"] = ns;
}

void BM_SpdlogFile(benchmark::State& state) { spdlog_anchor(state, false, g_spdlog_file_ns); }
BENCHMARK(BM_SpdlogFile)->ArgName("len")->Arg(80)->Arg(200)->Arg(500)->Arg(1000);

void BM_SpdlogFileEcho(benchmark::State& state) { spdlog_anchor(state, true, g_spdlog_echo_ns); }
BENCHMARK(BM_SpdlogFileEcho)->ArgName("len")->Arg(80)->Arg(200)->Arg(500)->Arg(1000);

// The process-wide `log`: mask, echo, number, ring and daily file, with a
// number of secret values. times_spdlog_echo is the ratio to the anchor that
// also echoes (the goal is at most 1.3), times_spdlog_file the ratio to the
// file alone.
void BM_Log(benchmark::State& state) {
  static const BenchFolder folder;
  static const std::shared_ptr<Logger> logger = [] {
    install_logger(new_logger(folder.path));
    return installed_logger();
  }();
  std::mt19937 rng(1);
  std::vector<std::string> secrets = make_secrets(static_cast<size_t>(state.range(1)), rng);
  set_secret_values(*logger, secrets);
  std::vector<std::string> lines = bench_lines(static_cast<size_t>(state.range(0)), secrets, rng);
  QuietStderr quiet;
  size_t i = 0;
  double ns = ns_per_iteration(state, [&] { log(LogLevel::info, "worker", lines[i++ & 63]); });
  state.counters["ns_per_line"] = ns;
  if (auto it = g_spdlog_echo_ns.find(state.range(0)); it != g_spdlog_echo_ns.end()) {
    state.counters["times_spdlog_echo"] = ns / it->second;
  }
  if (auto it = g_spdlog_file_ns.find(state.range(0)); it != g_spdlog_file_ns.end()) {
    state.counters["times_spdlog_file"] = ns / it->second;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Log)
    ->ArgsProduct({{80, 200, 500, 1000}, {0, 10, 50, 200}})
    ->ArgNames({"len", "secrets"});

// Masking alone: compiled list against the text, for line lengths and list
// sizes. The cost should follow the length and hardly the number of values.
void BM_MaskCompiled(benchmark::State& state) {
  std::mt19937 rng(2);
  LogMasker masker(make_secrets(static_cast<size_t>(state.range(1)), rng));
  std::string text = make_line(static_cast<size_t>(state.range(0)), rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(masker.mask(text));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaskCompiled)
    ->ArgsProduct({{100, 1000, 10000}, {0, 10, 50, 200}})
    ->ArgNames({"len", "secrets"});

// The same work value by value, for comparison.
void BM_MaskValueByValue(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<std::string> values = make_secrets(static_cast<size_t>(state.range(1)), rng);
  std::string text = make_line(static_cast<size_t>(state.range(0)), rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(mask_tokens(replace_values_in_order(text, values)));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaskValueByValue)
    ->ArgsProduct({{100, 1000, 10000}, {10, 50, 200}})
    ->ArgNames({"len", "secrets"});

// Building the matcher when the list changes.
void BM_BuildMasker(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<std::string> values = make_secrets(static_cast<size_t>(state.range(0)), rng);
  for (auto _ : state) {
    LogMasker masker(values);
    benchmark::DoNotOptimize(masker.patterns().size());
  }
}
BENCHMARK(BM_BuildMasker)->Arg(50)->Arg(200);

}  // namespace
