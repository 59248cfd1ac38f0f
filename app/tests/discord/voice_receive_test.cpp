// Voice receive: the jitter buffer and its decodes, the speaker gate, the
// silence flush and the people who leave the call.

#include "discord/voice_receive.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/timer.hpp"
#include "discord_client/voice_rtp.hpp"
#include "discord_test_support.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace dc = discord_client;
using Lines = std::vector<std::string>;

// Feeds hand-made packets to the receive code and checks what comes out in decoded frames,
// counters, worker messages and conversation events. The jitter tests call receive_payload on a
// bare SpeakerDecoder, while the ReceiveTest fixture goes through ReceiveHandler: a speaking
// update ties an SSRC to a user, then packets of that SSRC are decoded and forwarded. ReceiveState
// is shared between handler, flush functions and tests, so the tests lock its mutex to look
// inside. Time moves only through the fixture's clock, which decides when a speaker counts as
// silent.
constexpr uint64_t kGuild = 500;
constexpr uint64_t kVoice = 600;

// Twenty-millisecond Opus packets of a tone, one per sequence number asked.
class Packets {
 public:
  // The cache matters because the encoder keeps state: encoding the same number twice could give
  // different bytes. A packet fed to the decoder under test and later to the reference is
  // therefore byte for byte the same.
  std::vector<uint8_t> operator()(uint16_t sequence) {
    auto it = packets_.find(sequence);
    if (it != packets_.end()) return it->second;
    std::vector<int16_t> pcm(dc::kFrameSamples);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
      // Each number starts where the one before it stopped, so the tone runs on across packets:
      // number 10 starts at sample 9600, which is 0.2 s. Both channels get the same value.
      const double t = (sequence * 960.0 + i) / 48000.0;
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    }
    std::vector<uint8_t> out(dc::kMaxOpusFrameBytes);
    const int n = encoder_.encode(pcm.data(), out);
    // Cuts the buffer to the bytes written; a failed encode leaves an empty packet.
    out.resize(n > 0 ? n : 0);
    return packets_[sequence] = out;
  }

 private:
  dc::OpusFrameEncoder encoder_ = std::move(*dc::OpusFrameEncoder::create());
  std::map<uint16_t, std::vector<uint8_t>> packets_;
};

SpeakerDecoder new_decoder() { return SpeakerDecoder(std::move(*dc::OpusFrameDecoder::create())); }

struct JitterCase {
  const char* name;
  std::vector<int> arrivals;  // sequence numbers; -1 for an invalid packet
  bool flush;                 // a forced drain at the end
  // The decodes expected, in order: "N" decodes packet N, "fecN" recovers
  // the packet before N from N's error correction, "plc" conceals.
  std::vector<std::string> decodes;
  // Lost counts every number given up, even one recovered by error correction: with 10, 13, 14, 15
  // both 11 (concealed) and 12 (from 13) count. A repeat or a slightly older packet is late, and
  // one the decoder refuses is bad.
  uint64_t lost, late, bad;
  // The number wanted next, which wraps at 16 bits: after 65535, 0 and 1 it is 2.
  uint16_t expected_next;
};

TEST(JitterBufferTest, PacketsAreDecodedInSequenceOrder) {
  // Distances are measured from the number expected next, not from the last packet. After 100 that
  // is 101, so 37 is 64 behind and late, while 36 is 65 behind and restarts the sequence. After 10
  // it is 11, so 74 is 63 ahead and waits, while 75 is 64 ahead and forces a drain first. A gap is
  // given up once three packets wait behind it: 12 and 13 stay buffered until 14 arrives.
  const JitterCase cases[] = {
      {"reordered", {10, 12, 11}, false, {"10", "11", "12"}, 0, 0, 0, 13},
      {"one lost, three waiting",
       {10, 12, 13, 14},
       false,
       {"10", "fec12", "12", "13", "14"},
       1,
       0,
       0,
       15},
      {"two lost", {10, 13, 14, 15}, false, {"10", "plc", "fec13", "13", "14", "15"}, 2, 0, 0, 16},
      {"two waiting stay", {10, 12, 13}, false, {"10"}, 0, 0, 0, 11},
      {"forced drain gives up the gap",
       {10, 12, 13},
       true,
       {"10", "fec12", "12", "13"},
       1,
       0,
       0,
       14},
      {"repeats and older packets are late", {10, 10, 9, 11}, false, {"10", "11"}, 0, 2, 0, 12},
      {"64 behind is late", {100, 37}, false, {"100"}, 0, 1, 0, 101},
      {"65 behind resynchronises", {100, 36, 37}, false, {"100", "36", "37"}, 0, 0, 0, 38},
      {"63 ahead is buffered", {10, 74}, false, {"10"}, 0, 0, 0, 11},
      {"64 ahead resynchronises after draining",
       {10, 12, 75, 76},
       false,
       {"10", "fec12", "12", "75", "76"},
       1,
       0,
       0,
       77},
      {"sequence numbers wrap",
       {65534, 0, 65535, 1},
       false,
       {"65534", "65535", "0", "1"},
       0,
       0,
       0,
       2},
      {"a rejected packet counts as bad", {10, -1, 12}, false, {"10", "12"}, 0, 0, 1, 13},
  };
  for (const auto& c : cases) {
    Packets packets;
    SpeakerDecoder decoder = new_decoder();
    std::vector<PcmFrame> frames;
    uint16_t invalid_at = 0;
    for (int arrival : c.arrivals) {
      // A negative arrival cannot come first, since the expected number exists only after a
      // packet. In 10, -1, 12 the broken packet takes number 11 and uses it up, so 12 is decoded
      // at once and nothing is lost.
      if (arrival < 0) {
        // An Opus packet the decoder refuses, under the next number.
        invalid_at = static_cast<uint16_t>(*decoder.expected);
        const std::vector<uint8_t> broken = {0x03};
        receive_payload(decoder, invalid_at, broken, frames);
        continue;
      }
      const auto seq = static_cast<uint16_t>(arrival);
      receive_payload(decoder, seq, packets(seq), frames);
    }
    // Without the forced drain, 12 and 13 would go on waiting for 11.
    if (c.flush) drain_jitter(decoder, frames, true);

    // The same decodes on a decoder of our own.
    SpeakerDecoder reference = new_decoder();
    std::vector<PcmFrame> expected;
    // Opus decoding depends on what was decoded before, so the reference has to make the same
    // calls in the same order for its samples to match exactly.
    for (const std::string& op : c.decodes) {
      if (op == "plc") {
        // An empty payload with the flag set conceals a frame; the same flag with a packet decodes
        // the error correction that packet carries for the one before it.
        expected.push_back(*decode_packet(reference, {}, true));
      } else if (op.rfind("fec", 0) == 0) {
        expected.push_back(*decode_packet(
            reference, packets(static_cast<uint16_t>(std::stoi(op.substr(3)))), true));
      } else {
        expected.push_back(
            *decode_packet(reference, packets(static_cast<uint16_t>(std::stoi(op))), false));
      }
    }
    // The size check tells a missing or extra frame apart from one with different samples.
    EXPECT_EQ(frames.size(), expected.size()) << c.name;
    EXPECT_TRUE(frames == expected) << c.name;
    // 20 ms at 48 kHz is 960 samples for each of two channels.
    for (const auto& frame : frames) EXPECT_EQ(frame.size(), 1920u) << c.name;
    EXPECT_EQ(decoder.lost, c.lost) << c.name;
    EXPECT_EQ(decoder.late, c.late) << c.name;
    EXPECT_EQ(decoder.bad, c.bad) << c.name;
    EXPECT_EQ(decoder.expected, c.expected_next) << c.name;
  }
}

TEST(JitterBufferTest, APacketStoredTwiceKeepsTheLaterPayload) {
  Packets packets;
  SpeakerDecoder decoder = new_decoder();
  std::vector<PcmFrame> frames;
  receive_payload(decoder, 10, packets(10), frames);
  // Number 12 first arrives with the payload of 20, so the two copies can be told apart. It has to
  // wait because 11 is missing, which leaves room for the second copy to replace it.
  receive_payload(decoder, 12, packets(20), frames);
  receive_payload(decoder, 12, packets(12), frames);
  ASSERT_EQ(decoder.jitter.size(), 1u);
  // The buffer holds 12 under 1, its distance from the expected 11.
  EXPECT_EQ(decoder.jitter.at(1), packets(12));
}

// One RTP packet as the driver hands it over.
struct WirePacket {
  std::vector<uint8_t> bytes;
  dc::RtpPacket event(std::optional<uint64_t> user = std::nullopt, size_t offset = 0,
                      size_t pad = 0) const {
    dc::RtpPacket p;
    p.packet = bytes;
    // The bytes must hold a whole RTP header, because the parse result is dereferenced unchecked.
    p.header = *dc::parse_rtp_header(bytes);
    p.payload_offset = offset;
    p.payload_end_pad = pad;
    p.user_id = user;
    return p;
  }
};

WirePacket wire(uint32_t ssrc, uint16_t sequence, const std::vector<uint8_t>& opus,
                std::vector<uint8_t> before = {}, std::vector<uint8_t> after = {}, int csrcs = 0) {
  WirePacket w;
  w.bytes.resize(12);
  dc::write_rtp_header(w.bytes.data(), sequence, sequence * 960u, ssrc);
  // RTP keeps the CSRC count in the low four bits of the first byte, and each CSRC takes four
  // bytes after the fixed 12. The count and the inserted bytes must agree, or the payload start is
  // computed wrongly.
  w.bytes[0] = static_cast<uint8_t>(w.bytes[0] | csrcs);
  w.bytes.insert(w.bytes.end(), 4 * csrcs, 0xCC);
  w.bytes.insert(w.bytes.end(), before.begin(), before.end());
  w.bytes.insert(w.bytes.end(), opus.begin(), opus.end());
  w.bytes.insert(w.bytes.end(), after.begin(), after.end());
  return w;
}

// An audio frame to the worker: the user ID text and its sample count.
std::pair<std::string, size_t> audio_frame(const std::string& bytes) {
  // Byte 0 is the frame tag, byte 1 the length of the ID, then come the ID and two-byte samples.
  // For "42" with 1920 samples that is 3844 bytes, and (3844 - 2 - 2) / 2 gives 1920 again. The
  // cast keeps a length above 127 from turning negative.
  const size_t n = static_cast<uint8_t>(bytes.at(1));
  return {bytes.substr(2, n), (bytes.size() - 2 - n) / 2};
}

// Puts the core into a voice channel and wires a handler to the resulting state. Derived fixtures
// can pass other settings, which must be ready before the core is built.
class ReceiveTest : public ::testing::Test {
 protected:
  explicit ReceiveTest(core::Settings settings = test_settings()) : f(std::move(settings)) {
    receive = enter_voice(*f.core, kGuild, kVoice);
    handler = std::make_shared<ReceiveHandler>(f.core, receive);
  }
  void speaking(uint32_t ssrc, uint64_t user) {
    handler->on_voice_event(dc::SpeakingStateUpdate{ssrc, user, 1});
  }
  // The event carries no user ID, so the person is found only through an earlier speaking() for
  // the same SSRC.
  void packet(uint32_t ssrc, uint16_t sequence) {
    handler->on_voice_event(wire(ssrc, sequence, packets(sequence)).event());
  }
  // Who the worker got audio frames from, in order, one entry per frame.
  Lines frames() {
    Lines out;
    // Reading the audio also takes it, so each call returns just the frames since the previous
    // one.
    for (const auto& b : f.audio()) out.push_back(audio_frame(b).first);
    return out;
  }

  CoreFixture f;
  Packets packets;
  std::shared_ptr<ReceiveState> receive;
  std::shared_ptr<ReceiveHandler> handler;
};

TEST_F(ReceiveTest, DecodedAudioGoesToTheWorkerNamedByTheUser) {
  speaking(1111, 42);
  packet(1111, 10);
  packet(1111, 11);
  auto audio = f.audio();
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio_frame(audio[0]), (std::pair<std::string, size_t>{"42", 1920}));
  EXPECT_EQ(audio[0][0], '\x01');
  std::lock_guard lock(receive->mutex);
  EXPECT_EQ(receive->forwarded, (std::set<uint64_t>{42}));
  EXPECT_TRUE(receive->last_packet.contains(42));
}

TEST_F(ReceiveTest, PacketsNobodyIsHeardForAreDropped) {
  f.core->bot_user_id.set(9);
  speaking(2222, 9);  // the bot itself
  packet(2222, 1);
  packet(3333, 1);  // no speaking update for this SSRC
  // An update without a user gives the SSRC nobody to belong to, so its packets fare like those of
  // an unknown one.
  handler->on_voice_event(dc::SpeakingStateUpdate{4444, std::nullopt, 1});
  packet(4444, 1);
  EXPECT_TRUE(frames().empty());
  std::lock_guard lock(receive->mutex);
  // The packets are dropped before decoding: not even a decoder is created for them.
  EXPECT_TRUE(receive->decoders.empty());
  EXPECT_TRUE(receive->last_packet.empty());
}

TEST_F(ReceiveTest, ThePayloadLiesBetweenTheHeaderPartsAndThePadding) {
  speaking(1111, 42);
  // The offset given to event() covers the extension alone; the CSRCs are counted from the header.
  // Opus therefore starts at 12 + 8 + 8 = 28 and ends 3 bytes before the end.
  const auto opus = packets(10);
  // Two CSRCs, a 8-byte header extension and 3 bytes of padding.
  handler->on_voice_event(
      wire(1111, 10, opus, std::vector<uint8_t>(8, 0xEE), {0, 0, 3}, 2).event(42, 8, 3));
  EXPECT_EQ(frames(), (Lines{"42"}));
  // Too short, an empty payload, and a range that does not fit: ignored.
  WirePacket short_packet;
  short_packet.bytes = std::vector<uint8_t>(11, 0x80);
  // Filled in by hand because event() needs a parsable header, and 11 bytes are one short of the
  // fixed RTP header.
  dc::RtpPacket p;
  p.packet = short_packet.bytes;
  handler->on_voice_event(p);
  handler->on_voice_event(wire(1111, 11, {}).event());
  // Padding one byte longer than the payload would put its end before its start.
  handler->on_voice_event(wire(1111, 12, opus).event(42, 0, opus.size() + 1));
  EXPECT_TRUE(frames().empty());
  std::lock_guard lock(receive->mutex);
  // Still 11 after packet 10: none of the ignored packets moved the sequence on.
  EXPECT_EQ(receive->decoders.at(1111).expected, 11);
}

class SpeakerLimitTest : public ReceiveTest {
 protected:
  // Static because it runs before the base fixture is constructed.
  static core::Settings one_speaker() {
    core::Settings s;
    s.voice.max_speakers = 1;
    return s;
  }
  SpeakerLimitTest() : ReceiveTest(one_speaker()) {}
};

TEST_F(SpeakerLimitTest, ASecondSpeakerWaitsForTheNextSpurt) {
  speaking(1, 100);
  speaking(2, 200);
  LogCapture log;
  packet(1, 10);
  packet(2, 50);
  packet(2, 51);
  EXPECT_EQ(frames(), (Lines{"100"}));
  // Two packets of speaker 200 were refused but only one line is logged for the spurt.
  EXPECT_EQ(log.lines(), (Lines{"DEBUG speaker 200 not heard: 1 already speaking"}));
  // Both fall silent; only the heard one gets speaking_end.
  f.clock.advance(100ms);
  flush_silent(*receive, *f.core);
  EXPECT_EQ(f.sent(), (Lines{"speaking_end 100"}));
  EXPECT_EQ(event_names(f.conversation()), (Lines{"SpeakingEnd"}));
  // The refused speaker was decoded all along and is heard at the next spurt.
  packet(2, 52);
  EXPECT_EQ(frames(), (Lines{"200"}));
  std::lock_guard lock(receive->mutex);
  EXPECT_EQ(receive->decoders.at(2).expected, 53);
}

TEST_F(ReceiveTest, SilenceEndsTheSpurtAfterTheBufferedPackets) {
  speaking(1, 100);
  packet(1, 10);
  packet(1, 12);  // waits for 11
  EXPECT_EQ(frames(), (Lines{"100"}));
  // The limit is inclusive: 99 ms after the last packet the speaker still counts as talking, at
  // 100 ms as silent.
  f.clock.advance(99ms);
  flush_silent(*receive, *f.core);
  EXPECT_TRUE(f.sent().empty());
  f.clock.advance(1ms);
  flush_silent(*receive, *f.core);
  // 11 is given up (its error correction comes from 12), then 12.
  EXPECT_EQ(frames(), (Lines{"100", "100"}));
  EXPECT_EQ(f.sent(), (Lines{"speaking_end 100"}));
  auto events = f.conversation();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<conversation::SpeakingEnd>(events[0]).user, 100u);
  std::lock_guard lock(receive->mutex);
  EXPECT_TRUE(receive->last_packet.empty());
  EXPECT_EQ(receive->decoders.at(1).lost, 1u);
  // Silence must not clear this entry, as it decides whether the worker is told when the person
  // leaves.
  EXPECT_TRUE(receive->forwarded.contains(100));  // stays until the person leaves
}

TEST_F(ReceiveTest, TheFlushTaskTicksEveryTwentyMilliseconds) {
  auto listening = std::make_shared<std::atomic<bool>>(true);
  f.core->runtime->spawn("silence flush",
                         [weak = std::weak_ptr<DiscordCore>(f.core), r = receive, listening]() {
                           return flush_silent_speakers(weak, r, listening);
                         });
  speaking(1, 100);
  // Time may move only once the task sleeps on the clock; otherwise the step would pass before the
  // wait began and the ticks would be miscounted.
  ASSERT_TRUE(eventually([&] { return f.clock.waiter_count() == 1; }));
  packet(1, 10);
  // Ticks at 20, 40, 60, 80 ms: still talking; 100 ms: silent.
  for (int tick = 1; tick <= 4; ++tick) {
    f.clock.advance(20ms);
    ASSERT_TRUE(eventually([&] { return f.clock.waiter_count() == 1; }));
  }
  EXPECT_TRUE(f.sent().empty());
  f.clock.advance(20ms);
  std::vector<std::string> sent;
  EXPECT_TRUE(eventually([&] {
    // Each poll takes the messages out, so they are gathered across polls.
    for (auto& s : f.sent()) sent.push_back(s);
    return !sent.empty();
  }));
  EXPECT_EQ(sent, (Lines{"speaking_end 100"}));
  // Once listening is cleared the task ends at its next tick.
  listening->store(false);
  f.clock.advance(20ms);
  // The two tasks left are playback and worker events.
  EXPECT_TRUE(eventually([&] { return core_tasks(*f.core).size() == 2; }));
}

TEST_F(ReceiveTest, PeopleWhoLeaveAreForgotten) {
  speaking(1, 100);
  speaking(2, 200);
  speaking(3, 100);  // a second SSRC of the same person
  packet(1, 10);
  (void)frames();
  handler->on_voice_event(dc::ClientDisconnect{100});
  handler->on_voice_event(dc::ClientDisconnect{200});  // never heard, never forwarded
  // Person 100 leaves in mid-spurt, yet the worker gets only speaker_leave, with no speaking_end
  // before it.
  EXPECT_EQ(f.sent(), (Lines{"speaker_leave 100"}));
  {
    std::lock_guard lock(receive->mutex);
    // One disconnect removes both SSRCs of person 100.
    EXPECT_EQ(receive->ssrc_users, (std::map<uint32_t, uint64_t>{}));
    EXPECT_TRUE(receive->decoders.empty());
    EXPECT_TRUE(receive->forwarded.empty());
    EXPECT_TRUE(receive->last_packet.empty());
  }
  EXPECT_TRUE(f.core->heard_speakers.get().heard.empty());
  EXPECT_TRUE(f.conversation().empty());
}

TEST_F(ReceiveTest, OnlyAnUnaskedDriverDisconnectStartsTheCleanUp) {
  // No reason means the disconnect was asked for, so no clean-up task is started.
  handler->on_voice_event(dc::DriverDisconnect{kGuild, kVoice, std::nullopt});
  EXPECT_EQ(core_tasks(*f.core).size(), 2u);  // playback and worker events only
  EXPECT_TRUE(current_voice_channel(*f.core));

  dc::DisconnectReason reason;
  reason.kind = dc::DisconnectReason::Kind::kConnectionLost;
  handler->on_voice_event(dc::DriverDisconnect{kGuild, kVoice, reason});
  // The clean-up runs as a task of its own, so its effects have to be waited for.
  EXPECT_TRUE(eventually([&] { return !current_voice_channel(*f.core); }));
  EXPECT_TRUE(eventually([&] {
    auto names = event_names(f.conversation());
    return !names.empty() && names.back() == "Reset";
  }));
}

TEST_F(ReceiveTest, NothingHappensOnceTheCoreIsGone) {
  speaking(1, 100);
  // The handler does not keep the core alive, so dropping the fixture's pointer is enough. The
  // receive state survives because the fixture shares it.
  f.core.reset();
  packet(1, 10);
  std::lock_guard lock(receive->mutex);
  EXPECT_TRUE(receive->decoders.empty());
}

}  // namespace
}  // namespace halvik::discord
