// DAVE media frames: ULEB128, the protocol frame check, encryption and
// decryption with truncated tags, replays, key generations and the
// transition window.

#include "discord_client/dave/frame_crypto.hpp"

#include <gtest/gtest.h>

#include "discord_client/mls/codec.hpp"

namespace discord_client::dave {
namespace {

Bytes secret(uint8_t s) { return Bytes(16, s); }

TEST(DaveUleb128, EncodesAndDecodes) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},     {1, "01"},       {127, "7f"},       {128, "8001"},
               {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"}, {0xFFFFFFFF, "ffffffff0f"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    uint8_t buf[10];
    size_t n = write_uleb128(c.value, buf);
    EXPECT_EQ(mls::to_hex(Bytes(buf, buf + n)), c.hex);
    const uint8_t* p = buf;
    uint64_t v = 0;
    ASSERT_TRUE(read_uleb128(p, buf + n, v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(p, buf + n);
  }
  uint8_t unterminated[] = {0x80, 0x80};
  const uint8_t* p = unterminated;
  uint64_t v;
  EXPECT_FALSE(read_uleb128(p, unterminated + 2, v));
}

TEST(DaveFrames, ProtocolFrameCheck) {
  // tag(8) nonce ranges size marker
  const std::string tag = "0102030405060708";
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  } cases[] = {
      {"plain opus", "78aabbccdd", false},
      {"minimal, empty media", tag + "00" + "0c" + "fafa", true},
      {"with media", "aabb" + tag + "05" + "0c" + "fafa", true},
      {"range inside media", "aabbccdd" + tag + "00" + "0102" + "0e" + "fafa", true},
      {"range past the media", "aabb" + tag + "00" + "0105" + "0e" + "fafa", false},
      {"overlapping ranges", "aabbccdd" + tag + "00" + "00020101" + "10" + "fafa", false},
      {"size larger than frame", tag + "00" + "ff" + "fafa", false},
      {"size below minimum", "aabb" + tag + "00" + "05" + "fafa", false},
      {"wrong marker", tag + "00" + "0c" + "fafb", false},
      {"nonce runs into size", tag + "80" + "0c" + "fafa", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = mls::from_hex(c.hex).value();
    EXPECT_EQ(is_protocol_frame(f.data(), f.size()), c.ok);
  }
  Bytes silence{0xF8, 0xFF, 0xFE};
  EXPECT_TRUE(is_silence_frame(silence.data(), silence.size()));
}

struct Pair {
  FrameEncryptor enc;
  FrameDecryptor dec;
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  Pair() {
    enc.set_ratchet(std::make_shared<KeyRatchet>(secret(1)));
    dec.add_ratchet(std::make_shared<KeyRatchet>(secret(1)), now);
  }
  Bytes seal(const Bytes& f) {
    Bytes out;
    EXPECT_TRUE(enc.encrypt(f.data(), f.size(), out, now));
    return out;
  }
  FrameDecryptor::Outcome open(const Bytes& f, Bytes& out) {
    return dec.decrypt(f.data(), f.size(), out, now);
  }
};

TEST(DaveFrames, RoundTripTamperAndReplay) {
  Pair p;
  Bytes frame(100, 0x42), out;
  Bytes e = p.seal(frame);
  // Opus is encrypted whole: ciphertext, 8-byte tag, nonce 0, size 12, marker.
  ASSERT_EQ(e.size(), frame.size() + 8 + 1 + 1 + 2);
  EXPECT_EQ(e[e.size() - 3], 12);
  EXPECT_EQ(p.open(e, out), FrameDecryptor::Outcome::decrypted);
  EXPECT_EQ(out, frame);
  EXPECT_EQ(p.open(e, out), FrameDecryptor::Outcome::replayed);

  for (size_t i : {size_t{0}, size_t{99}, size_t{100}, size_t{107}}) {
    Bytes t = p.seal(frame);
    t[i] ^= 1;
    EXPECT_EQ(p.open(t, out), FrameDecryptor::Outcome::failed) << "byte " << i;
  }
  // Out-of-order frames within the window decrypt.
  Bytes a = p.seal(frame), b = p.seal(frame);
  EXPECT_EQ(p.open(b, out), FrameDecryptor::Outcome::decrypted);
  EXPECT_EQ(p.open(a, out), FrameDecryptor::Outcome::decrypted);
}

TEST(DaveFrames, UnencryptedRangesAreAuthenticated) {
  // A frame with a clear header byte: built by hand from a sealed body.
  Pair p;
  Bytes body = p.seal(Bytes{1, 2, 3});
  // Re-seal with an unencrypted range: not produced for Opus, but the
  // decryptor must handle what other senders (video) produce. Here we only
  // check a range that does not match the authenticated data fails.
  Bytes framed(body.begin(), body.begin() + 3);
  framed.insert(framed.begin(), 0x99);  // a clear byte in front
  Bytes trailer(body.begin() + 3, body.end() - 3);
  framed.insert(framed.end(), trailer.begin(), trailer.end());
  framed.push_back(0x00);  // range offset 0
  framed.push_back(0x01);  // length 1
  framed.push_back(static_cast<uint8_t>(body[body.size() - 3] + 2));
  framed.push_back(0xFA);
  framed.push_back(0xFA);
  ASSERT_TRUE(is_protocol_frame(framed.data(), framed.size()));
  Bytes out;
  EXPECT_EQ(p.open(framed, out), FrameDecryptor::Outcome::failed);
}

TEST(DaveFrames, PreviousEpochKeysLastTheTransitionWindow) {
  Pair p;
  Bytes frame(40, 7), out;
  Bytes old_epoch = p.seal(frame);
  Bytes old_epoch2 = p.seal(frame);
  // A new epoch arrives; the old key still opens frames in flight.
  p.dec.add_ratchet(std::make_shared<KeyRatchet>(secret(2)), p.now);
  FrameEncryptor next;
  next.set_ratchet(std::make_shared<KeyRatchet>(secret(2)));
  Bytes fresh;
  ASSERT_TRUE(next.encrypt(frame.data(), frame.size(), fresh, p.now));
  EXPECT_EQ(p.open(fresh, out), FrameDecryptor::Outcome::decrypted);
  p.now += std::chrono::seconds(9);
  EXPECT_EQ(p.open(old_epoch, out), FrameDecryptor::Outcome::decrypted);
  p.now += std::chrono::seconds(2);
  EXPECT_EQ(p.open(old_epoch2, out), FrameDecryptor::Outcome::failed);
}

TEST(DaveFrames, PassthroughOnlyWhenAllowed) {
  Pair p;
  Bytes plain{0x78, 1, 2, 3}, out;
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::failed);
  Bytes silence{0xF8, 0xFF, 0xFE};
  EXPECT_EQ(p.open(silence, out), FrameDecryptor::Outcome::passed_through);
  p.dec.set_passthrough(true, p.now);
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::passed_through);
  EXPECT_EQ(out, plain);
  p.dec.set_passthrough(false, p.now);
  p.now += std::chrono::seconds(5);
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::passed_through);
  p.now += std::chrono::seconds(6);
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::failed);

  FrameEncryptor none;
  EXPECT_FALSE(none.encrypt(plain.data(), plain.size(), out, p.now));
  none.set_passthrough(true);
  EXPECT_TRUE(none.encrypt(plain.data(), plain.size(), out, p.now));
  EXPECT_EQ(out, plain);
}

TEST(DaveFrames, NoKeyIsReportedSeparately) {
  FrameDecryptor dec;
  FrameEncryptor enc;
  enc.set_ratchet(std::make_shared<KeyRatchet>(secret(3)));
  Bytes frame(20, 1), e, out;
  auto now = Clock::now();
  ASSERT_TRUE(enc.encrypt(frame.data(), frame.size(), e, now));
  EXPECT_EQ(dec.decrypt(e.data(), e.size(), out, now), FrameDecryptor::Outcome::no_key);
}

}  // namespace
}  // namespace discord_client::dave
