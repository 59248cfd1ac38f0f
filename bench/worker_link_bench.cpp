// The voice worker link against the fake voice worker over loopback:
//  - ten speakers' 20 ms frames (48 kHz stereo) through send_audio: the CPU
//    time this process spends, as a share of one core;
//  - a speech frame from the worker until it is taken from the event queue.
// The fake worker program is looked for beside this benchmark, then in
// $HALVIK_FAKE_VOICE_WORKER (it is built with the tests).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task_scope.hpp"
#include "base/clock.hpp"
#include "base/task.hpp"
#include "worker/worker_client.hpp"
#include "worker/worker_process.hpp"
#include "worker/worker_start.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace halvik;
using namespace std::chrono_literals;

std::string fake_worker_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && fs::exists(self.parent_path() / "fake_voice_worker")) {
    return (self.parent_path() / "fake_voice_worker").string();
  }
  if (const char* env = std::getenv("HALVIK_FAKE_VOICE_WORKER")) return env;
  return {};
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + ts.tv_nsec;
}

// The fake worker and a live link to it.
struct Link {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  fs::path dir;
  std::optional<worker::WorkerProcess> proc;
  worker::WorkerClientRef client;
  std::optional<worker::WorkerEventReceiver> events;
  base::TaskScope tasks{io.get_executor()};
  std::string error;

  Link() {
    std::string program = fake_worker_program();
    if (program.empty()) {
      error = "fake_voice_worker not found (set HALVIK_FAKE_VOICE_WORKER)";
      return;
    }
    dir = fs::temp_directory_path() / ("halvik-worker-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "script.json")
        << R"({"runs":[{"record_binary":false,"connections":[{"on":{"tts":[)"
           R"({"speech_stamp":{"id":"$id","chunk":0}}]}}]}]})";
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });

    auto p = worker::new_worker_process(program, dir, {"--fake-dir", dir.string()});
    p.line_sink = [](std::string_view) {};
    auto prepared = worker::prepare_worker_process(std::move(p));
    if (!prepared) {
      error = prepared.error();
      return;
    }
    proc.emplace(std::move(*prepared));
    auto ready = worker::subscribe_process_events(*proc);
    worker::start_worker_process(*proc, io.get_executor());

    worker::WorkerClientConfig cfg;
    cfg.url = worker::worker_url(*proc);
    cfg.token = proc->run_token;
    cfg.verify_listener = worker::worker_listener_check(*proc);
    auto started = worker::start_worker_client(cfg);
    client = started.client;
    events.emplace(std::move(started.events));
    tasks.spawn("worker link", [this, ready, c = client]() mutable {
      return worker::worker_link_task(std::move(ready), c, tasks);
    });
    auto f = asio::co_spawn(io, events->recv(), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready || !f.get() ||
        !worker::worker_status(*client)) {
      error = "the link did not come up";
    }
  }

  ~Link() {
    if (client) worker::stop_worker_client(*client);
    asio::co_spawn(io, tasks.close(), asio::use_future).wait_for(10s);
    if (proc) {
      asio::co_spawn(io, worker::stop_worker_process(*proc), asio::use_future).wait_for(10s);
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_TenSpeakersAudio(benchmark::State& state) {
  Link link;
  if (!link.error.empty()) {
    state.SkipWithError(link.error.c_str());
    return;
  }
  constexpr int kSpeakers = 10;
  constexpr size_t kSamples = 960 * 2;  // 20 ms, 48 kHz, stereo
  std::vector<int16_t> pcm(kSamples);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 37);
  std::vector<std::string> names;
  for (int s = 0; s < kSpeakers; ++s) names.push_back(std::to_string(300000000000000000ull + s));

  const auto duration = std::chrono::seconds(state.range(0));
  // What the 20 ms ticks of this loop cost by themselves, without frames.
  double idle_cpu = 0;
  {
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto next = start + 20ms; next - start < 2s; next += 20ms) {
      std::this_thread::sleep_until(next);
    }
    idle_cpu = (process_cpu_seconds() - cpu0) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double cpu = 0, wall = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (next - start < duration) {
      for (const auto& name : names) worker::send_audio(*link.client, name, pcm);
      frames += kSpeakers;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += process_cpu_seconds() - cpu0;
  }
  state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
  state.counters["idle_ticks_percent"] = 100.0 * idle_cpu;
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_TenSpeakersAudio)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeechFrameToEventQueue(benchmark::State& state) {
  Link link;
  if (!link.error.empty()) {
    state.SkipWithError(link.error.c_str());
    return;
  }
  std::vector<double> latencies_us;
  uint64_t n = 0;
  for (auto _ : state) {
    const std::string id = "r" + std::to_string(++n);
    worker::send_tts(*link.client, id, "x", false);
    auto f = asio::co_spawn(link.io, link.events->recv(), asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) {
      state.SkipWithError("no speech frame");
      return;
    }
    auto event = f.get();
    const uint64_t now = monotonic_ns();
    const auto* audio = event ? std::get_if<worker::TtsAudio>(&*event) : nullptr;
    if (!audio || audio->payload.size() != 8) {
      state.SkipWithError("unexpected event");
      return;
    }
    uint64_t stamp = 0;
    for (int i = 0; i < 8; ++i) {
      stamp |= static_cast<uint64_t>(static_cast<uint8_t>(audio->payload[i])) << (8 * i);
    }
    latencies_us.push_back((now - stamp) / 1000.0);
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
  state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}
BENCHMARK(BM_SpeechFrameToEventQueue)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
