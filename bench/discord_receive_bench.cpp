// The voice receive path per speaker, against its anchor.
//
// RawOpusDecode (the anchor): libopus decoding the speaker's 20 ms frames
// into the same 48 kHz stereo buffers.
//
// ReceivePathPerSpeaker: the same frames as they arrive from the voice
// server, one packet at a time: transport decryption, end-to-end (DAVE)
// decryption and the header checks of the voice driver, then the receive
// handler: speaker lookup, speaker gate, jitter buffer, Opus decode and the
// audio frame put on the worker link's outgoing queue. Its counters give the
// ratio to the anchor (the goal is at most 1.2) and what 25 people speaking
// at once cost as a share of one core.

#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <random>

#include "base/clock.hpp"
#include "core/settings.hpp"
#include "discord/discord_core.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_receive.hpp"
#include "discord_client/dave/frame_crypto.hpp"
#include "discord_client/voice_e2ee.hpp"
#include "discord_client/voice_opus.hpp"
#include "discord_client/voice_receiver.hpp"
#include "discord_client/voice_rtp.hpp"
#include "discord_client/voice_transport_crypto.hpp"
#include "worker/worker_client_state.hpp"

namespace {

using namespace halvik;
namespace dc = discord_client;
namespace dave = discord_client::dave;

constexpr uint32_t kSsrc = 4321;
constexpr uint64_t kUser = 123456789012345678ull;
constexpr size_t kFrames = 1 << 14;  // a good five minutes of one person speaking
const std::vector<uint8_t> kTransportKey(32, 0x2B);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

dave::Bytes base_secret() {
  dave::Bytes b(16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(7 + i);
  return b;
}

// A speaking voice: a few harmonics of a wandering pitch, with some noise,
// encoded as a client does (64 kbit/s, in-band error correction).
const std::vector<std::vector<uint8_t>>& opus_frames() {
  static const std::vector<std::vector<uint8_t>> frames = [] {
    auto encoder = std::move(*dc::OpusFrameEncoder::create(64000));
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 300);
    std::vector<std::vector<uint8_t>> out;
    std::vector<int16_t> pcm(dc::kFrameSamples);
    double phase = 0;
    for (size_t f = 0; f < kFrames; ++f) {
      for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const double t = (f * 960.0 + i) / 48000;
        const double pitch = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * pitch / 48000;
        double v = 0;
        for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
        const auto s = static_cast<int16_t>(std::clamp(6000 * v + noise(rng), -32768.0, 32767.0));
        pcm[2 * i] = pcm[2 * i + 1] = s;
      }
      std::vector<uint8_t> packet(dc::kMaxOpusFrameBytes);
      packet.resize(static_cast<size_t>(encoder.encode(pcm.data(), packet)));
      out.push_back(std::move(packet));
    }
    return out;
  }();
  return frames;
}

// The datagrams of those frames as the voice server sends them: each frame
// end-to-end encrypted, in RTP, transport-encrypted.
const std::vector<std::vector<uint8_t>>& datagrams() {
  static const std::vector<std::vector<uint8_t>> out = [] {
    dave::FrameEncryptor encryptor;
    encryptor.set_ratchet(std::make_shared<dave::KeyRatchet>(base_secret()));
    auto sealer = std::move(
        *dc::TransportCipher::create(dc::TransportMode::kAes256GcmRtpSize, kTransportKey));
    std::vector<std::vector<uint8_t>> list;
    const auto now = dave::Clock::now();
    for (size_t f = 0; f < kFrames; ++f) {
      dave::Bytes sealed;
      encryptor.encrypt(opus_frames()[f].data(), opus_frames()[f].size(), sealed, now);
      std::vector<uint8_t> header(12);
      dc::write_rtp_header(header.data(), static_cast<uint16_t>(f), static_cast<uint32_t>(f * 960),
                           kSsrc);
      std::vector<uint8_t> datagram;
      sealer.seal(header, sealed, static_cast<uint32_t>(f), datagram);
      list.push_back(std::move(datagram));
    }
    return list;
  }();
  return out;
}

// The receiving side of DAVE for the one sender.
class Decryptor : public dc::FrameCryptor {
 public:
  Decryptor() { decryptor_.add_ratchet(std::make_shared<dave::KeyRatchet>(base_secret()), now_); }
  dc::FrameOutcome encrypt(uint32_t, std::span<const uint8_t>, std::vector<uint8_t>&) override {
    return dc::FrameOutcome::kDrop;
  }
  dc::FrameOutcome decrypt(std::optional<uint64_t>, uint32_t, std::span<const uint8_t> frame,
                           std::vector<uint8_t>& out) override {
    return decryptor_.decrypt(frame.data(), frame.size(), out, now_) ==
                   dave::FrameDecryptor::Outcome::decrypted
               ? dc::FrameOutcome::kOk
               : dc::FrameOutcome::kDrop;
  }

 private:
  dave::Clock::time_point now_ = dave::Clock::now();
  dave::FrameDecryptor decryptor_;
};

// The core needs a driver; nothing here joins.
class NoDriver : public discord::VoiceDriver {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<discord::VoiceConnection>>> join(
      uint64_t, uint64_t) override {
    co_return Error("no voice here");
  }
  std::shared_ptr<discord::VoiceConnection> get(uint64_t) override { return nullptr; }
  boost::asio::awaitable<Result<void>> remove(uint64_t) override { co_return Ok(); }
};

// A Discord core whose worker link has a live session without a socket: the
// audio frames pile up on the session's outgoing queue.
struct Receiver {
  boost::asio::io_context io;
  base::UnboundedQueue<worker::WsMessage> wire;
  worker::WorkerClientRef link;
  discord::DiscordCoreRef core;
  std::shared_ptr<discord::ReceiveState> receive = std::make_shared<discord::ReceiveState>();
  std::shared_ptr<discord::ReceiveHandler> handler;
  Decryptor cryptor;
  std::unique_ptr<dc::VoiceReceiver> voice;

  Receiver() {
    auto started = worker::start_worker_client({});
    link = started.client;
    link->link.with([&](worker::LinkState& l) { l.outgoing = wire; });
    link->status.set(worker::WorkerStatus{true, true, base::Json::object()});
    auto made = discord::new_discord_core(io, base::system_clock(), core::Settings{}, "token", link,
                                          std::move(started.events),
                                          {.voice_driver = std::make_shared<NoDriver>()});
    core = made.core;
    handler = std::make_shared<discord::ReceiveHandler>(core, receive);
    handler->on_voice_event(dc::SpeakingStateUpdate{kSsrc, kUser, 1});
    voice = std::make_unique<dc::VoiceReceiver>(
        std::move(
            *dc::TransportCipher::create(dc::TransportMode::kAes256GcmRtpSize, kTransportKey)),
        &cryptor);
    voice->map_ssrc(kSsrc, kUser);
  }
  size_t drain() {
    size_t n = 0;
    while (wire.try_recv()) ++n;
    return n;
  }
};

double g_raw_seconds_per_frame = 0;

void RawOpusDecode(benchmark::State& state) {
  const auto& frames = opus_frames();
  auto decoder = std::move(*dc::OpusFrameDecoder::create());
  size_t i = 0;
  const double cpu0 = thread_cpu_seconds();
  for (auto _ : state) {
    std::vector<int16_t> pcm(11520);
    const int n = decoder.decode(frames[i % kFrames], pcm.data(), 5760);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(pcm.data());
    ++i;
  }
  g_raw_seconds_per_frame = (thread_cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["us_per_frame"] = g_raw_seconds_per_frame * 1e6;
  state.counters["core_percent_per_speaker"] = 100.0 * g_raw_seconds_per_frame * 50;
}
BENCHMARK(RawOpusDecode)->Unit(benchmark::kMicrosecond);

void ReceivePathPerSpeaker(benchmark::State& state) {
  const auto& packets = datagrams();
  auto receiver = std::make_unique<Receiver>();
  const dc::VoiceReceiver::Sink sink = [&](const dc::RtpPacket& p) {
    receiver->handler->on_voice_event(p);
  };
  size_t i = 0;
  size_t frames_out = 0;
  double cpu = 0;
  double cpu0 = thread_cpu_seconds();
  for (auto _ : state) {
    if (i == kFrames) {
      // Every packet has been used once (DAVE refuses a repeated nonce): a
      // new receiver for the next round, set up off the clock.
      cpu += thread_cpu_seconds() - cpu0;
      state.PauseTiming();
      frames_out += receiver->drain();
      receiver = std::make_unique<Receiver>();
      i = 0;
      state.ResumeTiming();
      cpu0 = thread_cpu_seconds();
    }
    receiver->voice->process(packets[i], sink);
    ++i;
    if (i % 256 == 0) {
      // The link's writer takes the frames off the queue; not counted here.
      cpu += thread_cpu_seconds() - cpu0;
      frames_out += receiver->drain();
      cpu0 = thread_cpu_seconds();
    }
  }
  cpu += thread_cpu_seconds() - cpu0;
  frames_out += receiver->drain();
  if (frames_out < state.iterations()) {
    state.SkipWithError("frames did not reach the worker link");
    return;
  }
  const double per_frame = cpu / static_cast<double>(state.iterations());
  state.counters["us_per_frame"] = per_frame * 1e6;
  if (g_raw_seconds_per_frame > 0) {
    state.counters["times_raw_decode"] = per_frame / g_raw_seconds_per_frame;
    state.counters["goal_times_raw"] = 1.2;
  }
  // 50 frames a second per person.
  state.counters["core_percent_25_speakers"] = 100.0 * per_frame * 50 * 25;
}
BENCHMARK(ReceivePathPerSpeaker)->Unit(benchmark::kMicrosecond);

}  // namespace
