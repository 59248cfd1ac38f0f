// The voice worker link against the fake voice worker over loopback:
//  - PlainWriteLoop (the anchor, run first): the same ten speakers' encoded
//    frames written with Beast's synchronous WebSocket write, in the same
//    20 ms ticks, to a reading peer in a child process;
//  - ten speakers' 20 ms frames (48 kHz stereo) through send_audio: the CPU
//    time this process spends, as a share of one core (the goal is under
//    1.5%), and its ratio to the anchor, times_plain_write (the goal is at
//    most 1.5);
//  - a speech frame from the worker until it is taken from the event queue.
// The fake worker program is looked for beside this benchmark, then in
// $HALVIK_FAKE_VOICE_WORKER (it is built with the tests).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "testing/temp_dir.hpp"
#include "testing/worker/fake_worker_link.hpp"
#include "worker/audio_frames.hpp"
#include "worker/worker_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace halvik;
using namespace std::chrono_literals;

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
  testing::TempDir dir;
  testing::FakeWorkerLink worker{io.get_executor()};
  worker::WorkerClientRef client;
  std::optional<worker::WorkerEventReceiver> events;
  std::string error;

  Link() {
    auto program = testing::fake_worker_program_near_self();
    if (!program) {
      error = program.error();
      return;
    }
    std::ofstream(dir / "script.json")
        << R"({"runs":[{"record_binary":false,"connections":[{"on":{"tts":[)"
           R"({"speech_stamp":{"id":"$id","chunk":0}}]}}]}]})";
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    if (auto started = worker.start(testing::fake_worker_process(*program, dir.path())); !started) {
      error = started.error();
      return;
    }
    client = worker.client();
    events.emplace(worker.take_events());
    worker.connect();
    auto f = asio::co_spawn(io, events->recv(), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready || !f.get() ||
        !worker::worker_status(*client)) {
      error = "the link did not come up";
    }
  }

  ~Link() {
    worker.stop();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

constexpr int kSpeakers = 10;
constexpr size_t kSamples = 960 * 2;  // 20 ms, 48 kHz, stereo

std::vector<int16_t> speaker_pcm() {
  std::vector<int16_t> pcm(kSamples);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 37);
  return pcm;
}

std::vector<std::string> speaker_names() {
  std::vector<std::string> names;
  for (int s = 0; s < kSpeakers; ++s) names.push_back(std::to_string(300000000000000000ull + s));
  return names;
}

// Runs `tick` every 20 ms for `duration` and answers the CPU share of one
// core this process spent.
template <typename Tick>
double cpu_share_of_ticks(std::chrono::seconds duration, Tick&& tick) {
  const double cpu0 = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (next - start < duration) {
    tick();
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (process_cpu_seconds() - cpu0) / wall;
}

double g_plain_write_share = 0;

// The reading peer of the anchor: a child process that accepts one
// WebSocket connection on `listener` and reads until it ends.
[[noreturn]] void plain_reader(int listener) {
  namespace beast = boost::beast;
  try {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4(), listener);
    asio::ip::tcp::socket socket(io);
    acceptor.accept(socket);
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept();
    beast::flat_buffer buffer;
    for (;;) {
      ws.read(buffer);
      buffer.consume(buffer.size());
    }
  } catch (...) {
  }
  ::_exit(0);
}

void BM_PlainWriteLoop(benchmark::State& state) {
  namespace beast = boost::beast;
  // The listening socket is made before the child is forked, while this
  // process has one thread and no I/O context.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no listening socket");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) plain_reader(listener);
  ::close(listener);
  std::vector<int16_t> pcm = speaker_pcm();
  std::vector<std::string> frames;
  for (const auto& name : speaker_names()) frames.push_back(*worker::encode_audio_frame(name, pcm));
  double share = 0;
  uint64_t sent = 0;
  try {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), ntohs(addr.sin_port)});
    socket.set_option(asio::ip::tcp::no_delay(true));
    beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1", "/");
    ws.binary(true);
    for (auto _ : state) {
      share = cpu_share_of_ticks(std::chrono::seconds(state.range(0)), [&] {
        for (const auto& f : frames) ws.write(asio::buffer(f));
        sent += frames.size();
      });
    }
    ws.close(beast::websocket::close_code::normal);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  ::waitpid(child, nullptr, 0);
  g_plain_write_share = share;
  state.counters["cpu_percent_of_one_core"] = 100.0 * share;
  state.counters["frames"] = static_cast<double>(sent);
}
BENCHMARK(BM_PlainWriteLoop)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenSpeakersAudio(benchmark::State& state) {
  Link link;
  if (!link.error.empty()) {
    state.SkipWithError(link.error.c_str());
    return;
  }
  std::vector<int16_t> pcm = speaker_pcm();
  std::vector<std::string> names = speaker_names();

  // What the 20 ms ticks of this loop cost by themselves, without frames.
  const double idle = cpu_share_of_ticks(2s, [] {});
  double share = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    share = cpu_share_of_ticks(std::chrono::seconds(state.range(0)), [&] {
      for (const auto& name : names) worker::send_audio(*link.client, name, pcm);
      frames += kSpeakers;
    });
  }
  state.counters["cpu_percent_of_one_core"] = 100.0 * share;
  state.counters["idle_ticks_percent"] = 100.0 * idle;
  state.counters["frames"] = static_cast<double>(frames);
  if (g_plain_write_share > 0) state.counters["times_plain_write"] = share / g_plain_write_share;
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
