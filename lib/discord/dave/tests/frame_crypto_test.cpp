// DAVE media frames: ULEB128, the protocol frame check, encryption and
// decryption with truncated tags, replays, key generations and the
// transition window.

#include "discord_client/dave/frame_crypto.hpp"

#include <gtest/gtest.h>

#include "discord_client/mls/codec.hpp"

namespace discord_client::dave {
namespace {

// Checks the media frame encryptor and decryptor against each other and against frames assembled
// by hand. Most tests go through Pair, which holds one sender and one receiver with the same
// secret and a time that the test moves itself, so key expiry is tested without waiting. Frames
// with clear ranges come from seal_with_ranges, which repeats the wire layout independently of
// FrameEncryptor. A decryptor remembers the nonces it has opened, so frames meant to succeed on
// one Pair each need a nonce of their own under their key.
Bytes secret(uint8_t s) { return Bytes(16, s); }

// Seven bits go into each byte, lowest group first, and the high bit says that more follow. 300 is
// 0x12c: the low seven bits 0x2c with the high bit set give ac, and the remaining 2 gives 02.
TEST(DaveUleb128, EncodesAndDecodes) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},     {1, "01"},       {127, "7f"},       {128, "8001"},
               {300, "ac02"}, {16383, "ff7f"}, {16384, "808001"}, {0xFFFFFFFF, "ffffffff0f"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Ten bytes hold any 64-bit value, since 64 bits split into groups of seven need ten groups.
    uint8_t buf[10];
    size_t n = write_uleb128(c.value, buf);
    EXPECT_EQ(mls::to_hex(Bytes(buf, buf + n)), c.hex);
    const uint8_t* p = buf;
    uint64_t v = 0;
    ASSERT_TRUE(read_uleb128(p, buf + n, v));
    EXPECT_EQ(v, c.value);
    // The reader has to stop right behind the number, because the next field of a trailer is read
    // from that position.
    EXPECT_EQ(p, buf + n);
  }
  // Both bytes announce a successor, so the number is still open at the end of the input and the
  // read must report failure instead of running on.
  uint8_t unterminated[] = {0x80, 0x80};
  const uint8_t* p = unterminated;
  uint64_t v;
  EXPECT_FALSE(read_uleb128(p, unterminated + 2, v));
}

TEST(DaveFrames, ProtocolFrameCheck) {
  // tag(8) nonce ranges size marker
  const std::string tag = "0102030405060708";
  // The size byte counts the whole trailer, itself and the marker included: 8 + 1 + 1 + 2 = 12
  // (0c) without ranges, 14 (0e) with one range of two one-byte numbers, 16 (10) with two. Offsets
  // refer to the media in front of the tag. In the overlapping case the first range covers bytes 0
  // and 1, and the second starts at 1. In the last case 80 announces another nonce byte, but a
  // size of 12 leaves room for only one.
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

// Sender and receiver get separate KeyRatchet objects made from the same secret, as two clients
// would, so neither works only because it shares state with the other.
struct Pair {
  FrameEncryptor enc;
  FrameDecryptor dec;
  // Tests advance this value by hand, and both seal and open pass it on, so the expiry steps are
  // exact and do not depend on how fast the test runs.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  Pair() {
    enc.set_ratchet(std::make_shared<KeyRatchet>(secret(1)));
    dec.add_ratchet(std::make_shared<KeyRatchet>(secret(1)), now);
  }
  // A failed encryption marks the test as failed but still returns out, so callers go on with
  // whatever is in it.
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
  // The size byte sits in front of the two marker bytes, hence third from the end. The frame is
  // 100 + 12 = 112 bytes long, so this is index 109.
  EXPECT_EQ(e[e.size() - 3], 12);
  EXPECT_EQ(p.open(e, out), FrameDecryptor::Outcome::decrypted);
  EXPECT_EQ(out, frame);
  EXPECT_EQ(p.open(e, out), FrameDecryptor::Outcome::replayed);

  // Indexes 0 and 99 are the first and last ciphertext bytes, 100 and 107 the first and last tag
  // bytes. Each round seals a new frame, so a refusal cannot come from a nonce already seen.
  for (size_t i : {size_t{0}, size_t{99}, size_t{100}, size_t{107}}) {
    Bytes t = p.seal(frame);
    t[i] ^= 1;
    EXPECT_EQ(p.open(t, out), FrameDecryptor::Outcome::failed) << "byte " << i;
  }
  // Out-of-order frames within the window decrypt.
  Bytes a = p.seal(frame), b = p.seal(frame);
  // Opening b first moves the receiver past the nonce of a, which must still be accepted because
  // it was skipped and not used.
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
  // The sealed body is 3 ciphertext bytes, 8 tag bytes, 1 nonce byte, then size and marker.
  // Cutting three bytes at each end leaves the 9 bytes of tag and nonce.
  Bytes trailer(body.begin() + 3, body.end() - 3);
  framed.insert(framed.end(), trailer.begin(), trailer.end());
  framed.push_back(0x00);  // range offset 0
  framed.push_back(0x01);  // length 1
  // The two range bytes just added belong to the trailer, so its size grows from 12 to 14.
  framed.push_back(static_cast<uint8_t>(body[body.size() - 3] + 2));
  framed.push_back(0xFA);
  framed.push_back(0xFA);
  // The layout has to be valid here, otherwise the refusal below could come from the frame check
  // and would say nothing about authentication.
  ASSERT_TRUE(is_protocol_frame(framed.data(), framed.size()));
  Bytes out;
  // The body was sealed without additional data, while the receiver now takes 0x99 as additional
  // data, so the tag cannot match.
  EXPECT_EQ(p.open(framed, out), FrameDecryptor::Outcome::failed);
}

TEST(DaveFrames, PreviousEpochKeysLastTheTransitionWindow) {
  Pair p;
  Bytes frame(40, 7), out;
  Bytes old_epoch = p.seal(frame);
  // A second old frame is needed for the late check, because reopening the first would meet the
  // replay check.
  Bytes old_epoch2 = p.seal(frame);
  // A new epoch arrives; the old key still opens frames in flight.
  p.dec.add_ratchet(std::make_shared<KeyRatchet>(secret(2)), p.now);
  FrameEncryptor next;
  next.set_ratchet(std::make_shared<KeyRatchet>(secret(2)));
  Bytes fresh;
  ASSERT_TRUE(next.encrypt(frame.data(), frame.size(), fresh, p.now));
  EXPECT_EQ(p.open(fresh, out), FrameDecryptor::Outcome::decrypted);
  // Nine seconds after the new key the old one still works, and two seconds later, at eleven, it
  // is gone. The window therefore ends somewhere between these two points.
  p.now += std::chrono::seconds(9);
  EXPECT_EQ(p.open(old_epoch, out), FrameDecryptor::Outcome::decrypted);
  p.now += std::chrono::seconds(2);
  EXPECT_EQ(p.open(old_epoch2, out), FrameDecryptor::Outcome::failed);
}

// A frame with unencrypted ranges as another sender (video) builds it: the
// ranges stay clear and are the additional data, the rest is sealed.
Bytes seal_with_ranges(const Bytes& media, const std::vector<std::pair<size_t, size_t>>& ranges,
                       uint32_t nonce, Clock::time_point now) {
  // This is the secret Pair uses, so its decryptor can open the result.
  KeyRatchet ratchet(secret(1));
  // The top byte of the nonce selects the key generation: nonces below 0x1000000 use generation 0,
  // and 0x1000000 itself would use generation 1.
  FrameCipher* cipher = ratchet.cipher(nonce >> 24, now);
  Bytes aad, pt;
  // pos is the end of the last clear range, so ranges must be sorted and must not overlap, or the
  // iterator pairs below would run backwards. With 60 bytes and ranges {0,4}, {20,3}, {55,5}, the
  // plaintext is bytes 4 to 19 and 23 to 54, 48 in all, and the additional data is the other 12.
  size_t pos = 0;
  for (auto [off, len] : ranges) {
    pt.insert(pt.end(), media.begin() + pos, media.begin() + off);
    aad.insert(aad.end(), media.begin() + off, media.begin() + off + len);
    pos = off + len;
  }
  pt.insert(pt.end(), media.begin() + pos, media.end());
  // The 32-bit nonce fills the last four bytes of the IV, lowest byte first, and the eight bytes
  // before it stay zero.
  uint8_t iv[12] = {};
  for (int i = 0; i < 4; ++i) iv[8 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  // The spare byte gives the cipher a real output pointer even when there is no plaintext. Only
  // pt.size() bytes are copied into the frame.
  Bytes sealed(pt.size() + 1), tag(kTagSize);
  EXPECT_TRUE(
      cipher->seal(iv, aad.data(), aad.size(), pt.data(), pt.size(), sealed.data(), tag.data()));
  Bytes frame;
  pos = 0;
  // This pass weaves the pieces back together: pos walks the media, cpos the ciphertext. Both
  // advance by off - pos for a sealed piece, but a clear range moves only pos.
  size_t cpos = 0;
  for (auto [off, len] : ranges) {
    frame.insert(frame.end(), sealed.begin() + cpos, sealed.begin() + cpos + (off - pos));
    cpos += off - pos;
    frame.insert(frame.end(), media.begin() + off, media.begin() + off + len);
    pos = off + len;
  }
  frame.insert(frame.end(), sealed.begin() + cpos, sealed.begin() + pt.size());
  const size_t media_end = frame.size();
  frame.insert(frame.end(), tag.begin(), tag.end());
  uint8_t buf[10];
  // The arguments are evaluated before insert runs, so buf already holds the encoded number when
  // it is copied, and the one buffer can serve all numbers.
  frame.insert(frame.end(), buf, buf + write_uleb128(nonce, buf));
  for (auto [off, len] : ranges) {
    frame.insert(frame.end(), buf, buf + write_uleb128(off, buf));
    frame.insert(frame.end(), buf, buf + write_uleb128(len, buf));
  }
  // The 3 stands for the size byte itself and the two marker bytes that are not in the frame yet.
  // The value is stored in one byte, so the ranges must be few enough to keep the trailer below
  // 256.
  frame.push_back(static_cast<uint8_t>(frame.size() - media_end + 3));
  frame.push_back(kMarkerByte);
  frame.push_back(kMarkerByte);
  return frame;
}

TEST(DaveFrames, RangesDecryptToTheWholeMedia) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::pair<size_t, size_t>> ranges;
  };
  const std::vector<Case> cases = {
      {"clear header byte", 50, {{0, 1}}},
      {"clear bytes in the middle", 50, {{10, 7}}},
      {"two ranges and a clear end", 60, {{0, 4}, {20, 3}, {55, 5}}},
      {"everything clear", 12, {{0, 12}}},
      {"an empty range", 30, {{5, 0}}},
      // No ciphertext is left: the cipher opens an empty text.
      {"everything clear in two ranges", 8, {{0, 3}, {3, 5}}},
      {"no media at all", 0, {}},
      {"no media, an empty range", 0, {{0, 0}}},
  };
  Pair p;
  // One decryptor serves all cases, so the nonce keeps counting across them. Starting again for
  // each case would turn the later frames into replays.
  uint32_t nonce = 1;
  Bytes out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes media(c.size);
    // Neighbouring bytes differ, so a piece put back in the wrong place changes the comparison
    // below.
    for (size_t i = 0; i < media.size(); ++i) media[i] = static_cast<uint8_t>(i * 7 + c.size);
    Bytes frame = seal_with_ranges(media, c.ranges, nonce++, p.now);
    ASSERT_TRUE(is_protocol_frame(frame.data(), frame.size()));
    ASSERT_EQ(p.open(frame, out), FrameDecryptor::Outcome::decrypted);
    EXPECT_EQ(out, media);
    // A clear byte changed is refused: the ranges are authenticated.
    Bytes tampered = seal_with_ranges(media, c.ranges, nonce++, p.now);
    // Without ranges, or with an empty first one, there is no clear byte to change. Otherwise the
    // media offset is also the frame offset, because sealing keeps the length of each piece.
    if (!c.ranges.empty() && c.ranges[0].second > 0) {
      tampered[c.ranges[0].first] ^= 0x10;
      EXPECT_EQ(p.open(tampered, out), FrameDecryptor::Outcome::failed);
      EXPECT_EQ(out, media) << "a refused frame leaves the output as it was";
    }
  }
}

// While two epochs overlap, a sender's frames may come under either key in
// any mix: each opens with its own key, to its own bytes, and a replay is
// caught whichever key was tried first.
TEST(DaveFrames, FramesOfBothEpochsInAnyOrder) {
  Pair p;
  p.dec.add_ratchet(std::make_shared<KeyRatchet>(secret(2)), p.now);
  FrameEncryptor next;
  next.set_ratchet(std::make_shared<KeyRatchet>(secret(2)));
  // An o is sent under the old key, an n under the new one. Each encryptor counts its own nonces,
  // so frames 0 and 2 carry the same nonce under different keys and must not be taken for replays
  // of each other.
  const std::string order = "oonnonnoooon";
  std::vector<Bytes> sent, frames;
  for (size_t i = 0; i < order.size(); ++i) {
    // Length and content both depend on i, so a frame opened to the bytes of another is noticed.
    Bytes media(30 + i, static_cast<uint8_t>(i));
    Bytes e;
    ASSERT_TRUE((order[i] == 'o' ? p.enc : next).encrypt(media.data(), media.size(), e, p.now));
    sent.push_back(media);
    frames.push_back(e);
  }
  Bytes out;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    ASSERT_EQ(p.open(frames[i], out), FrameDecryptor::Outcome::decrypted);
    EXPECT_EQ(out, sent[i]);
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(p.open(frames[i], out), FrameDecryptor::Outcome::replayed) << "frame " << i;
  }
  // A frame under neither key leaves the output alone.
  FrameEncryptor other;
  other.set_ratchet(std::make_shared<KeyRatchet>(secret(3)));
  Bytes stranger, before = out;
  ASSERT_TRUE(other.encrypt(sent[0].data(), sent[0].size(), stranger, p.now));
  EXPECT_EQ(p.open(stranger, out), FrameDecryptor::Outcome::failed);
  EXPECT_EQ(out, before);
}

TEST(DaveFrames, PassthroughOnlyWhenAllowed) {
  Pair p;
  Bytes plain{0x78, 1, 2, 3}, out;
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::failed);
  Bytes silence{0xF8, 0xFF, 0xFE};
  // Silence passes although passthrough is off, while the other plain frame has just been refused.
  EXPECT_EQ(p.open(silence, out), FrameDecryptor::Outcome::passed_through);
  p.dec.set_passthrough(true, p.now);
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::passed_through);
  EXPECT_EQ(out, plain);
  p.dec.set_passthrough(false, p.now);
  // Switching passthrough off does not act at once: plain frames still pass after 5 seconds and
  // are refused after 11, much like an old key.
  p.now += std::chrono::seconds(5);
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::passed_through);
  p.now += std::chrono::seconds(6);
  EXPECT_EQ(p.open(plain, out), FrameDecryptor::Outcome::failed);

  FrameEncryptor none;
  // Without a ratchet the encryptor refuses by default. Only explicit passthrough lets the frame
  // out, and then unchanged.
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
  // A receiver that never got a ratchet answers no_key, whereas one holding only the wrong keys
  // answers failed, so callers can tell the two apart.
  EXPECT_EQ(dec.decrypt(e.data(), e.size(), out, now), FrameDecryptor::Outcome::no_key);
}

}  // namespace
}  // namespace discord_client::dave
