// The two latency figures of the voice road, over loopback with the real
// voice connection (against the fake voice server) and the real worker link
// (against the fake voice worker program):
//
// PacketToWorkerFrame: from a voice packet leaving the voice server for the
// bot's UDP socket to its decoded audio frame arriving at the worker. The
// packets come in order, 20 ms apart, so the jitter buffer decodes each at
// once (no designed wait is counted). The measurement includes both loopback
// hops, so it is an upper bound of the bot's own share. Goal: p99 under 2 ms.
//
// SpeechChunkToOpusPacket: from the worker sending the first (and only)
// chunk of a spoken answer to the first Opus packet of it reaching the voice
// server: link, routing, speech queue, playback task, track, and the send
// path's 20 ms pacing. Goal: median under 25 ms.
//
// SilenceToSpeakingEnd: from the last packet of a talk spurt leaving the
// voice server to the worker receiving speaking_end for its speaker: the
// 100 ms of silence that end a spurt, the wait for the next 20 ms flush tick
// and both loopback hops. Goal: every one within 140 ms (the silence, one
// tick and 20 ms).
//
// The fake worker is looked for beside this benchmark, then in
// $HALVIK_FAKE_VOICE_WORKER (it is built with the tests and the benchmarks).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.hpp"
#include "core/settings.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/playback.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_receive.hpp"
#include "discord_client/dave/session.hpp"
#include "discord_client/dave/voice_e2ee.hpp"
#include "discord_client/fake_voice_server.hpp"
#include "discord_client/voice_manager.hpp"
#include "discord_client/voice_rtp.hpp"
#include "testing/temp_dir.hpp"
#include "testing/worker/fake_worker_link.hpp"
#include "worker/worker_client.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace dc = discord_client;
using namespace halvik;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr uint64_t kGuild = 1180000000000000001ull;
constexpr uint64_t kChannel = 1190000000000000004ull;
constexpr uint64_t kBot = 1090000000000000020ull;
constexpr uint64_t kSpeaker = 1090000000000000022ull;
constexpr uint32_t kSsrc = 7002;

uint64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

class NoDriver : public discord::VoiceDriver {
 public:
  asio::awaitable<Result<std::shared_ptr<discord::VoiceConnection>>> join(uint64_t,
                                                                          uint64_t) override {
    co_return Error("joined by the benchmark itself");
  }
  std::shared_ptr<discord::VoiceConnection> get(uint64_t) override { return nullptr; }
  asio::awaitable<Result<void>> remove(uint64_t) override { co_return Ok(); }
};

// The bot in the fake voice server's call, its worker link live to the fake
// worker, its receive handler and playback on the connection.
struct Road {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  testing::TempDir dir;
  dc::fake::FakeVoiceServer voice;
  std::shared_ptr<dc::fake::FakeMainGateway> main;
  std::unique_ptr<dc::VoiceManager> manager;
  testing::FakeWorkerLink worker{io.get_executor()};
  worker::WorkerClientRef link;
  discord::DiscordCoreRef core;
  std::shared_ptr<discord::ReceiveState> receive = std::make_shared<discord::ReceiveState>();
  std::string error;

  explicit Road(const Json& connection) {
    auto program = testing::fake_worker_program_near_self();
    if (!program) {
      error = program.error();
      return;
    }
    // Audio frames are recorded in full: the worker writes no line for a
    // frame without it, and the arrival stamps are those lines.
    std::ofstream(dir / "script.json")
        << Json{{"runs", Json::array({{{"stamp_records", true},
                                       {"record_binary", true},
                                       {"connections", Json::array({connection})}}})}}
               .dump();
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });

    if (auto started = worker.start(testing::fake_worker_process(*program, dir.path())); !started) {
      error = started.error();
      return;
    }
    link = worker.client();
    auto made = discord::new_discord_core(io, base::system_clock(), core::Settings{}, "token", link,
                                          worker.take_events(),
                                          {.voice_driver = std::make_shared<NoDriver>()});
    core = made.core;
    worker.connect();

    // The voice connection, as the join makes it.
    main = std::make_shared<dc::fake::FakeMainGateway>(voice, kGuild, kBot);
    dc::VoiceManagerOptions options;
    options.user_id = kBot;
    options.endpoint_scheme = "ws";
    options.max_dave_protocol_version = dc::dave::kMaxProtocolVersion;
    options.e2ee = dc::dave::make_voice_e2ee_factory();
    manager = std::make_unique<dc::VoiceManager>(io, main, options);
    main->bind(manager.get());
    auto joined = asio::co_spawn(io, manager->join(kGuild, kChannel), asio::use_future);
    if (joined.wait_for(20s) != std::future_status::ready) {
      error = "the voice connection did not come up";
      return;
    }
    auto conn = joined.get();
    if (!conn) {
      error = conn.error().text;
      return;
    }
    for (auto kind :
         {dc::VoiceEventKind::kSpeakingStateUpdate, dc::VoiceEventKind::kRtpPacket,
          dc::VoiceEventKind::kClientDisconnect, dc::VoiceEventKind::kDriverDisconnect}) {
      (*conn)->add_global_event(kind, std::make_shared<discord::ReceiveHandler>(core, receive));
    }
    core->current_voice.with([&](std::optional<discord::CurrentVoice>& v) {
      v = discord::CurrentVoice{receive, std::make_shared<std::atomic<bool>>(true), kGuild,
                                kChannel};
    });
    core->playback_tx(discord::SetCall{discord::voice_connection_of(*conn)});
    voice.announce_speaker(kSpeaker, kSsrc);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!worker::worker_status(*link) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (!worker::worker_status(*link)) error = "the worker link did not come up";
    std::this_thread::sleep_for(200ms);
  }

  ~Road() {
    core.reset();
    if (manager) (void)asio::co_spawn(io, manager->remove(kGuild), asio::use_future).wait_for(10s);
    worker.stop();
    manager.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(dir / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
};

// Follows the fake worker's record file as it grows: the stamps of the
// audio frames recorded since the last call.
class FrameStamps {
 public:
  explicit FrameStamps(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY)) {}
  ~FrameStamps() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<uint64_t> take() {
    std::vector<uint64_t> out;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = fd_ < 0 ? -1 : ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t from = 0;
    for (size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1) {
      auto j = Json::parse(pending_.substr(from, nl - from), nullptr, false);
      if (j.is_object() && j.value("event", "") == "binary")
        out.push_back(j.value("ns", uint64_t{0}));
    }
    pending_.erase(0, from);
    return out;
  }

 private:
  int fd_;
  std::string pending_;
};

void PacketToWorkerFrame(benchmark::State& state) {
  Road road(Json::object());
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  const int packets = static_cast<int>(state.range(0));
  std::vector<int16_t> frame(dc::kFrameSamples);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<int16_t>(3000 * std::sin(i * 0.05));
  FrameStamps stamps(road.dir / "record.jsonl");
  (void)stamps.take();
  // Each packet is paired with the frame recorded after it was sent and
  // before the next one leaves (20 ms later): a packet that made no frame in
  // that time is counted as missing, extra frames as extra.
  std::vector<double> ms;
  int missing = 0, extra = 0;
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < packets; ++k) {
      dc::fake::FakeSpeakerScript script;
      script.user_id = kSpeaker;
      script.ssrc = kSsrc;
      script.pcm = frame;
      script.first_sequence = static_cast<uint16_t>(100 + k);
      const auto sent = road.voice.play({script});
      next += 20ms;
      std::vector<uint64_t> got;
      while (got.empty() && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_for(200us);
        got = stamps.take();
      }
      std::this_thread::sleep_until(next);
      for (auto more : stamps.take()) got.push_back(more);
      if (sent.empty() || got.empty()) {
        ++missing;
        continue;
      }
      extra += static_cast<int>(got.size()) - 1;
      ms.push_back(
          (static_cast<double>(got.front()) - static_cast<double>(ns_of(sent.front().at))) / 1e6);
    }
  }
  if (ms.empty()) {
    state.SkipWithError("no packet reached the worker as a frame");
    return;
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["goal_p99_ms"] = 2.0;
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["missing"] = missing;
  state.counters["extra"] = extra;
}
BENCHMARK(PacketToWorkerFrame)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void SpeechChunkToOpusPacket(benchmark::State& state) {
  // The worker answers each reply with one chunk and its end at once.
  Json connection = {{"on",
                      {{"reply", Json::array({{{"speech_stamp", {{"id", "$id"}, {"chunk", 0}}}},
                                              {{"json",
                                                {{"type", "tts_done"},
                                                 {"id", "$id"},
                                                 {"chunks", 1},
                                                 {"cancelled", false},
                                                 {"failed", false}}}}})}}}};
  Road road(connection);
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  std::vector<double> ms;
  const std::vector<uint8_t> silence(std::begin(dc::kOpusSilenceFrame),
                                     std::end(dc::kOpusSilenceFrame));
  for (auto _ : state) {
    road.voice.clear_recording();
    auto id = discord::queue_answer(*road.core, kSpeaker, "말", {});
    if (!id) {
      state.SkipWithError("not in voice");
      return;
    }
    // The first Opus packet of the chunk at the voice server.
    std::optional<uint64_t> first_packet_ns;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!first_packet_ns && std::chrono::steady_clock::now() < until) {
      for (const auto& f : road.voice.recorded()) {
        if (f.opus != silence) {
          first_packet_ns = ns_of(f.at);
          break;
        }
      }
      if (!first_packet_ns) std::this_thread::sleep_for(1ms);
    }
    if (!first_packet_ns) {
      state.SkipWithError("the chunk was never heard");
      return;
    }
    // When the worker sent the chunk: right after it had recorded the reply.
    std::optional<uint64_t> chunk_ns;
    for (const auto& r : road.records()) {
      if (r.value("event", "") != "text") continue;
      auto m = Json::parse(r["data"].get<std::string>(), nullptr, false);
      if (m.is_object() && m.value("type", "") == "reply" && m.value("id", "") == *id) {
        chunk_ns = r.value("ns", uint64_t{0});
      }
    }
    if (!chunk_ns) {
      state.SkipWithError("the worker did not record the reply");
      return;
    }
    ms.push_back((double(*first_packet_ns) - double(*chunk_ns)) / 1e6);
    // Let the answer end and its transmission's trailing silence go by.
    std::this_thread::sleep_for(250ms);
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["goal_median_ms"] = 25.0;
}
BENCHMARK(SpeechChunkToOpusPacket)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stamps of the speaking_end messages the worker has recorded.
std::vector<uint64_t> speaking_ends(const Road& road) {
  std::vector<uint64_t> out;
  for (const auto& r : road.records()) {
    if (r.value("event", "") != "text") continue;
    auto m = Json::parse(r["data"].get<std::string>(), nullptr, false);
    if (m.is_object() && m.value("type", "") == "speaking_end") out.push_back(r.value("ns", 0ull));
  }
  return out;
}

void SilenceToSpeakingEnd(benchmark::State& state) {
  Road road(Json::object());
  if (!road.error.empty()) {
    state.SkipWithError(road.error.c_str());
    return;
  }
  // The silence-flush task, as a join starts it.
  auto listening = std::make_shared<std::atomic<bool>>(true);
  road.core->runtime->spawn("silence flush", [weak = std::weak_ptr<discord::DiscordCore>(road.core),
                                              receive = road.receive, listening] {
    return discord::flush_silent_speakers(weak, receive, listening);
  });
  // A talk spurt of ten frames.
  std::vector<int16_t> pcm(10 * dc::kFrameSamples);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(3000 * std::sin(i * 0.05));
  std::vector<double> ms;
  uint16_t sequence = 100;
  for (auto _ : state) {
    const size_t before = speaking_ends(road).size();
    dc::fake::FakeSpeakerScript script;
    script.user_id = kSpeaker;
    script.ssrc = kSsrc;
    script.pcm = pcm;
    script.first_sequence = sequence;
    sequence = static_cast<uint16_t>(sequence + 100);
    const auto sent = road.voice.play({script});
    if (sent.empty()) {
      state.SkipWithError("the voice server sent nothing");
      return;
    }
    std::chrono::steady_clock::time_point last = sent.front().at;
    for (const auto& p : sent) last = std::max(last, p.at);
    std::vector<uint64_t> ends;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((ends = speaking_ends(road)).size() <= before &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (ends.size() <= before) {
      state.SkipWithError("no speaking_end reached the worker");
      return;
    }
    ms.push_back((double(ends[before]) - double(ns_of(last))) / 1e6);
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["goal_max_ms"] = 140.0;
}
BENCHMARK(SilenceToSpeakingEnd)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
