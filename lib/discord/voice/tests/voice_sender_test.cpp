#include "discord_client/voice_sender.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "discord_client/fake_voice_server.hpp"
#include "discord_client/voice_opus.hpp"
#include "discord_client/voice_rtp.hpp"

namespace discord_client {
namespace {

const std::vector<std::uint8_t> kKey(32, 0x17);

// Records what a VoiceSender does, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;  // "speaking 1", "frame", "end", "error: ..."
  std::vector<std::vector<std::uint8_t>> datagrams;
  bool held = false;  // the speaking flag's hook waits while set

  // Holds the pacing thread in its speaking-flag call until release(), so
  // that what is queued meanwhile is there before the first frame.
  void hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }

  VoiceSender::Hooks hooks() {
    VoiceSender::Hooks h;
    h.send_datagram = [this](std::span<const std::uint8_t> d) {
      std::lock_guard lock(mu);
      datagrams.emplace_back(d.begin(), d.end());
      log.push_back("frame");
    };
    h.set_speaking = [this](bool on) {
      add(on ? "speaking 1" : "speaking 0");
      // The pacing thread mixes the first frame only once this returns.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held; });
    };
    h.post_event = [](std::function<void()> fn) { fn(); };
    return h;
  }
  void add(std::string s) {
    std::lock_guard lock(mu);
    log.push_back(std::move(s));
    cv.notify_all();
  }
  bool wait_for(const std::string& entry) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(log.begin(), log.end(), entry) != log.end(); });
  }
  std::shared_ptr<TrackEventHandler> track_handler() {
    return make_track_event_handler([this](TrackEvent e, const std::string& text) {
      add(e == TrackEvent::kEnd ? "end" : "error: " + text);
    });
  }
};

TEST(VoiceSender, SendsATrackThenFiveSilenceFramesBetweenSpeakingFlags) {
  Recorder rec;
  VoiceSender sender(rec.hooks());
  sender.set_transport(*TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey), 77);
  // Two and a half frames of audio: three audio frames, the last zero-filled.
  auto pcm = fake::make_tone(0.05, 440);
  auto track = sender.play(fake::make_wav(pcm));
  ASSERT_TRUE(track->add_event(TrackEvent::kEnd, rec.track_handler()));
  ASSERT_TRUE(rec.wait_for("speaking 0"));

  std::vector<std::string> expected = {"speaking 1", "frame", "frame", "frame", "end"};
  for (int i = 0; i < 5; ++i) expected.push_back("frame");
  expected.push_back("speaking 0");
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.log, expected);
  }
  EXPECT_EQ(track->outcome(), TrackEvent::kEnd);

  auto opener = TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey);
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.datagrams.size(), 8u);
  std::optional<std::uint16_t> first_seq;
  std::optional<std::uint32_t> first_ts;
  for (std::size_t i = 0; i < rec.datagrams.size(); ++i) {
    auto h = parse_rtp_header(rec.datagrams[i]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->ssrc, 77u);
    EXPECT_EQ(h->payload_type, kOpusPayloadType);
    if (!first_seq) first_seq = h->sequence, first_ts = h->timestamp;
    EXPECT_EQ(h->sequence, static_cast<std::uint16_t>(*first_seq + i));
    EXPECT_EQ(h->timestamp, *first_ts + static_cast<std::uint32_t>(i * kSamplesPerFrame));
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(opener->open(rec.datagrams[i], 12, plain));
    std::vector<std::uint8_t> opus(plain.begin() + 12, plain.end());
    if (i >= 3) {
      EXPECT_EQ(opus, std::vector<std::uint8_t>(std::begin(kOpusSilenceFrame),
                                                std::end(kOpusSilenceFrame)));
    } else {
      EXPECT_GT(opus.size(), 3u);
    }
  }
}

TEST(VoiceSender, ATrackThatCannotPlayRaisesErrorEvenToALateHandler) {
  Recorder rec;
  VoiceSender sender(rec.hooks());
  auto track = sender.play({'n', 'o', 't', ' ', 'w', 'a', 'v'});
  EXPECT_EQ(track->outcome(), TrackEvent::kError);
  ASSERT_TRUE(track->add_event(TrackEvent::kEnd, rec.track_handler()));
  ASSERT_TRUE(track->add_event(TrackEvent::kError, rec.track_handler()));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.log, std::vector<std::string>{"error: the track is not a WAV file"});
}

TEST(VoiceSender, StoppingATrackEndsIt) {
  Recorder rec;
  VoiceSender sender(rec.hooks());
  auto track = sender.play(fake::make_wav(fake::make_tone(5.0, 300)));
  ASSERT_TRUE(track->add_event(TrackEvent::kEnd, rec.track_handler()));
  ASSERT_TRUE(rec.wait_for("speaking 1"));
  ASSERT_TRUE(track->stop());
  ASSERT_TRUE(rec.wait_for("end"));
  ASSERT_TRUE(rec.wait_for("speaking 0"));
  EXPECT_EQ(track->outcome(), TrackEvent::kEnd);
}

TEST(VoiceSender, AConnectionGoingAwayEndsItsTracks) {
  Recorder rec;
  std::shared_ptr<TrackHandle> track;
  {
    VoiceSender sender(rec.hooks());
    track = sender.play(fake::make_wav(fake::make_tone(5.0, 300)));
    ASSERT_TRUE(track->add_event(TrackEvent::kEnd, rec.track_handler()));
  }
  EXPECT_EQ(track->outcome(), TrackEvent::kEnd);
  EXPECT_TRUE(rec.wait_for("end"));
}

TEST(VoiceSender, MixesTracksThatPlayTogether) {
  Recorder rec;
  VoiceSender sender(rec.hooks());
  sender.set_transport(*TransportCipher::create(TransportMode::kXChaCha20Poly1305RtpSize, kKey), 5);
  auto tone = fake::make_tone(0.2, 440, 0.6);  // ten frames, peaks near 0.6 of full scale
  // Both tracks are queued before the first frame is mixed: they start at
  // the same frame.
  rec.hold();
  auto a = sender.play(fake::make_wav(tone));
  auto b = sender.play(fake::make_wav(tone));
  rec.release();
  ASSERT_TRUE(a->add_event(TrackEvent::kEnd, rec.track_handler()));
  ASSERT_TRUE(rec.wait_for("speaking 0"));
  // Summed, the two tones reach (and clip at) full scale; one alone stays
  // near 0.6 of it.
  auto opener = TransportCipher::create(TransportMode::kXChaCha20Poly1305RtpSize, kKey);
  auto decoder = OpusFrameDecoder::create();
  std::vector<std::int16_t> pcm(5760 * 2);
  int peak = 0;
  std::lock_guard lock(rec.mu);
  for (auto& d : rec.datagrams) {
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(opener->open(d, 12, plain));
    int n = decoder->decode(std::span(plain).subspan(12), pcm.data(), 5760);
    for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, std::abs(int{pcm[i]}));
  }
  EXPECT_GT(peak, 28000);
  EXPECT_EQ(rec.datagrams.size(), 15u);  // ten mixed frames, five of silence
}

}  // namespace
}  // namespace discord_client
