#include "discord_client/voice_receiver.hpp"

#include <gtest/gtest.h>

#include <array>

#include "discord_client/voice_rtp.hpp"
#include "user_keyed_cryptor.hpp"

namespace discord_client {
namespace {

const std::vector<std::uint8_t> kKey(32, 0x42);

struct PacketSpec {
  std::uint32_t ssrc = 100;
  std::uint16_t sequence = 1;
  std::uint8_t payload_type = kOpusPayloadType;
  int csrcs = 0;
  int extension_words = 0;
  int padding = 0;
  std::vector<std::uint8_t> opus = {0xFC, 0x01, 0x02, 0x03};
};

// Builds a sealed packet like a Discord client would.
std::vector<std::uint8_t> build(TransportCipher& c, const PacketSpec& s, std::uint32_t nonce = 1) {
  std::vector<std::uint8_t> header(12 + 4 * s.csrcs + (s.extension_words ? 4 : 0));
  write_rtp_header(header.data(), s.sequence, 0, s.ssrc);
  header[0] = static_cast<std::uint8_t>(0x80 | (s.padding ? 0x20 : 0) |
                                        (s.extension_words ? 0x10 : 0) | s.csrcs);
  header[1] = s.payload_type;
  for (int i = 0; i < s.csrcs; ++i) write_be32(header.data() + 12 + 4 * i, 900 + i);
  std::vector<std::uint8_t> plain;
  if (s.extension_words) {
    auto* pre = header.data() + 12 + 4 * s.csrcs;
    pre[0] = 0xBE;
    pre[1] = 0xDE;
    write_be16(pre + 2, static_cast<std::uint16_t>(s.extension_words));
    plain.assign(4u * s.extension_words, 0xEE);
  }
  plain.insert(plain.end(), s.opus.begin(), s.opus.end());
  if (s.padding) {
    plain.insert(plain.end(), static_cast<std::size_t>(s.padding), 0);
    plain.back() = static_cast<std::uint8_t>(s.padding);
  }
  std::vector<std::uint8_t> out;
  c.seal(header, plain, nonce, out);
  return out;
}

struct Received {
  std::vector<std::uint8_t> opus;
  std::size_t offset, pad;
  std::optional<std::uint64_t> user;
  std::uint16_t sequence;
  std::size_t packet_size;
};

class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest()
      : sealer_(std::move(*TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey))),
        receiver_(std::move(*TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey))) {}

  void feed(const std::vector<std::uint8_t>& datagram) { receiver_.process(datagram, sink()); }
  VoiceReceiver::Sink sink() {
    return [this](const RtpPacket& p) {
      auto o = p.opus();
      got_.push_back({std::vector<std::uint8_t>(o.begin(), o.end()), p.payload_offset,
                      p.payload_end_pad, p.user_id, p.header.sequence, p.packet.size()});
    };
  }

  TransportCipher sealer_;
  VoiceReceiver receiver_;
  std::vector<Received> got_;
};

TEST_F(ReceiverTest, ReportsPayloadOffsetAndPaddingForEveryHeaderShape) {
  struct Case {
    const char* name;
    int csrcs, ext, pad;
    std::size_t offset;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, 0}, {"padding", 0, 0, 5, 0},    {"extension", 0, 2, 0, 12},
      {"CSRCs", 3, 0, 0, 0}, {"everything", 2, 1, 3, 8}, {"one pad byte", 0, 0, 1, 0},
  };
  std::uint16_t seq = 10;
  for (const auto& c : cases) {
    got_.clear();
    PacketSpec s;
    s.sequence = seq++;
    s.csrcs = c.csrcs;
    s.extension_words = c.ext;
    s.padding = c.pad;
    feed(build(sealer_, s));
    ASSERT_EQ(got_.size(), 1u) << c.name;
    EXPECT_EQ(got_[0].opus, s.opus) << c.name;
    EXPECT_EQ(got_[0].offset, c.offset) << c.name;
    EXPECT_EQ(got_[0].pad, static_cast<std::size_t>(c.pad)) << c.name;
    EXPECT_EQ(got_[0].sequence, s.sequence) << c.name;
    // The event keeps the wire layout without tag and nonce.
    EXPECT_EQ(got_[0].packet_size,
              12 + 4u * c.csrcs + c.offset + s.opus.size() + static_cast<std::size_t>(c.pad))
        << c.name;
  }
  EXPECT_EQ(receiver_.stats().delivered, std::size(cases));
}

TEST_F(ReceiverTest, FiltersWhatIsNotOpusVoice) {
  PacketSpec other;
  other.payload_type = 96;
  feed(build(sealer_, other));
  feed({0x81, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});  // RTCP receiver report
  feed({0, 1, 0, 70});                                          // not RTP
  auto sealed = build(sealer_, PacketSpec{});
  sealed[14] ^= 0x80;  // forged
  feed(sealed);
  feed(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 20));  // too short
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(receiver_.stats().not_voice, 2u);
  EXPECT_EQ(receiver_.stats().rtcp, 1u);
  EXPECT_EQ(receiver_.stats().auth_failed, 1u);
  EXPECT_EQ(receiver_.stats().malformed, 1u);
}

TEST_F(ReceiverTest, DropsPacketsWhosePaddingOrExtensionDoesNotFit) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plain;  // decrypted part
    std::uint8_t b0;
    std::uint16_t ext_words;
  };
  const Case cases[] = {
      {"padding longer than the body", {1, 2, 9}, 0xA0, 0},
      {"padding count zero", {1, 2, 0}, 0xA0, 0},
      {"padding only", {1, 2, 3}, 0xA0, 0},
      {"extension longer than the body", {1, 2, 3, 4}, 0x90, 2},
      {"nothing after the extension", {1, 2, 3, 4}, 0x90, 1},
      {"empty payload", {}, 0x80, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> header(c.b0 & 0x10 ? 16 : 12);
    write_rtp_header(header.data(), 1, 0, 5);
    header[0] = c.b0;
    if (c.b0 & 0x10) write_be16(header.data() + 14, c.ext_words);
    std::vector<std::uint8_t> sealed;
    sealer_.seal(header, c.plain, 3, sealed);
    feed(sealed);
    EXPECT_TRUE(got_.empty()) << c.name;
  }
  EXPECT_EQ(receiver_.stats().malformed, std::size(cases));
}

TEST_F(ReceiverTest, MapsSsrcsToUsersUntilTheyAreForgotten) {
  receiver_.map_ssrc(100, 7001);
  PacketSpec a;
  feed(build(sealer_, a));
  PacketSpec b;
  b.ssrc = 200;
  feed(build(sealer_, b));
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[0].user, 7001u);
  EXPECT_EQ(got_[1].user, std::nullopt);
  receiver_.forget_user(7001);
  feed(build(sealer_, a));
  EXPECT_EQ(got_.back().user, std::nullopt);
}

// A cryptor that holds frames until a key arrives, then strips a prefix byte.
class KeyedCryptor : public FrameCryptor {
 public:
  bool have_key = false;
  FrameOutcome encrypt(std::uint32_t, std::span<const std::uint8_t> f,
                       std::vector<std::uint8_t>& out) override {
    out.assign(f.begin(), f.end());
    return FrameOutcome::kOk;
  }
  FrameOutcome decrypt(std::optional<std::uint64_t>, std::uint32_t, std::span<const std::uint8_t> f,
                       std::vector<std::uint8_t>& out) override {
    if (f.empty() || f[0] == 0xDD) return FrameOutcome::kDrop;
    if (!have_key) return FrameOutcome::kHold;
    out.assign(f.begin() + 1, f.end());
    return FrameOutcome::kOk;
  }
};

TEST_F(ReceiverTest, HoldsFramesWithoutAKeyAndReleasesThemInOrder) {
  KeyedCryptor cryptor;
  std::chrono::steady_clock::time_point now{};
  VoiceReceiver rx(std::move(*TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey)),
                   &cryptor, [&] { return now; });
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    PacketSpec s;
    s.sequence = seq;
    s.padding = 2;
    s.opus = {0xAA, static_cast<std::uint8_t>(seq)};
    rx.process(build(sealer_, s, seq), sink());
  }
  // Another sender's frame the cryptor refuses is dropped, not held (one of
  // the held sender's would queue behind its held frames).
  PacketSpec refused;
  refused.ssrc = 300;
  refused.opus = {0xDD, 1};
  rx.process(build(sealer_, refused, 9), sink());
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(rx.stats().held, 3u);
  EXPECT_EQ(rx.stats().e2ee_dropped, 1u);

  rx.retry_held(sink());  // still no key: nothing moves
  EXPECT_TRUE(got_.empty());

  cryptor.have_key = true;
  rx.retry_held(sink());
  ASSERT_EQ(got_.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got_[i].sequence, i + 1);
    EXPECT_EQ(got_[i].opus, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1)});
    EXPECT_EQ(got_[i].pad, 0u);  // the rebuilt packet carries no padding
  }
}

using testing::UserKeyedCryptor;

TEST_F(ReceiverTest, FramesHeldForAnUnmappedSsrcGoFirstOnceMapped) {
  UserKeyedCryptor cryptor;
  std::chrono::steady_clock::time_point now{};
  VoiceReceiver rx(std::move(*TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey)),
                   &cryptor, [&] { return now; });
  auto packet = [&](std::uint16_t seq) {
    PacketSpec s;
    s.sequence = seq;
    s.opus = {0xAB, static_cast<std::uint8_t>(seq)};
    return build(sealer_, s, seq);
  };
  for (std::uint16_t seq = 1; seq <= 10; ++seq) rx.process(packet(seq), sink());
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(rx.stats().held, 10u);
  // Whether the mapping is followed by the retry or first by a newer frame,
  // all ten come out, in order, before it.
  rx.map_ssrc(100, 7001);
  rx.process(packet(11), sink());
  rx.retry_held(sink());
  rx.process(packet(12), sink());
  ASSERT_EQ(got_.size(), 12u);
  for (std::uint16_t i = 0; i < 12; ++i) {
    EXPECT_EQ(got_[i].sequence, i + 1);
    EXPECT_EQ(got_[i].user, 7001u);
  }
}

TEST_F(ReceiverTest, HeldFramesExpire) {
  KeyedCryptor cryptor;
  std::chrono::steady_clock::time_point now{};
  VoiceReceiver rx(std::move(*TransportCipher::create(TransportMode::kAes256GcmRtpSize, kKey)),
                   &cryptor, [&] { return now; });
  PacketSpec s;
  s.opus = {0xAA, 1};
  rx.process(build(sealer_, s), sink());
  now += kHeldFrameLifetime + std::chrono::milliseconds(1);
  cryptor.have_key = true;
  rx.retry_held(sink());
  EXPECT_TRUE(got_.empty());
  EXPECT_EQ(rx.stats().e2ee_dropped, 1u);
}

}  // namespace
}  // namespace discord_client
