/*
 * Encrypts and decrypts single media frames with AES-128-GCM and tells encrypted frames from plain
 * ones by the trailer at their end. That trailer holds a shortened tag, a ULEB128 nonce, optional
 * offset and size pairs for ranges left in clear, one length byte and two marker bytes. The
 * encryptor counts up a 32-bit nonce whose top eight bits pick the key generation, for which
 * KeyRatchet supplies a FrameCipher. The decryptor parses the trailer, tries its ratchets until
 * one authenticates the frame, and only then checks the nonce for replay.
 */
#include "discord_client/dave/frame_crypto.hpp"

#include <openssl/evp.h>

#include <cstring>

#include "discord_client/mls/crypto.hpp"

namespace discord_client::dave {

// Seven bits go into each byte, lowest group first, with the top bit set on all but the last: 300
// becomes 0xAC 0x02, and 0 still takes one byte. The caller must provide the room, up to ten bytes
// for a 64-bit value.
size_t write_uleb128(uint64_t value, uint8_t* out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(0x80 | (value & 0x7F));
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

bool read_uleb128(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (int shift = 0; p < end; shift += 7) {
    uint8_t b = *p++;
    // The tenth byte starts at bit 63, so only its lowest bit still fits; a larger payload is
    // refused instead of being cut off.
    if (shift == 63 && (b & 0x7E)) return false;
    if (shift > 63) return false;
    value |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

namespace {

struct Trailer {
  size_t media_size = 0;  // interleaved frame bytes
  const uint8_t* tag = nullptr;
  uint32_t nonce = 0;
  struct Range {
    uint64_t offset, size;
  };
  Range ranges[16];
  size_t n_ranges = 0;
};

// The smallest trailer is the tag, a one-byte nonce, the length byte and two markers, with no
// clear ranges.
constexpr size_t kMinSupplemental = kTagSize + 1 + 1 + 2;

bool parse_trailer(const uint8_t* frame, size_t size, Trailer& t) {
  if (size < kMinSupplemental) return false;
  if (frame[size - 1] != kMarkerByte || frame[size - 2] != kMarkerByte) return false;
  size_t supplemental = frame[size - 3];
  // The length byte counts the whole trailer, itself and the markers included; bounding it by size
  // keeps the subtraction below from wrapping.
  if (supplemental < kMinSupplemental || supplemental > size) return false;
  t.media_size = size - supplemental;
  t.tag = frame + t.media_size;
  const uint8_t* p = t.tag + kTagSize;
  const uint8_t* end = frame + size - 3;
  uint64_t nonce = 0;
  if (!read_uleb128(p, end, nonce) || nonce > 0xFFFFFFFFu) return false;
  t.nonce = static_cast<uint32_t>(nonce);
  uint64_t covered = 0;
  t.n_ranges = 0;
  while (p < end) {
    Trailer::Range r;
    if (!read_uleb128(p, end, r.offset) || !read_uleb128(p, end, r.size)) return false;
    // Ranges must ascend without overlap and end inside the media part. Subtracting r.size first
    // avoids an overflow in offset + size: with media_size 100, offset 90 and size 20 fail because
    // 90 > 80. The unsigned subtractions and copies in decrypt() depend on this.
    if (r.offset < covered || r.size > t.media_size || r.offset > t.media_size - r.size)
      return false;
    if (t.n_ranges == std::size(t.ranges)) return false;
    t.ranges[t.n_ranges++] = r;
    covered = r.offset + r.size;
  }
  return p == end;
}

// Empty buffers may have a null data pointer, which memcpy does not allow even for zero bytes.
void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n) std::memcpy(to, from, n);
}

// Both sides must expand the nonce identically. The other eight bytes stay zero, so uniqueness
// under one key rests on the 32-bit counter alone.
void full_nonce(uint32_t truncated, uint8_t out[12]) {
  std::memset(out, 0, 12);
  // The truncated nonce fills the low four bytes, least significant first.
  out[8] = static_cast<uint8_t>(truncated);
  out[9] = static_cast<uint8_t>(truncated >> 8);
  out[10] = static_cast<uint8_t>(truncated >> 16);
  out[11] = static_cast<uint8_t>(truncated >> 24);
}

}  // namespace

// Checks only the trailer's structure, without a key, so a true result does not mean that the
// frame will decrypt.
bool is_protocol_frame(const uint8_t* frame, size_t size) {
  Trailer t;
  return parse_trailer(frame, size, t);
}

bool is_silence_frame(const uint8_t* frame, size_t size) {
  return size == 3 && frame[0] == 0xF8 && frame[1] == 0xFF && frame[2] == 0xFE;
}

struct FrameCipher::Ctx {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
};

// The key schedule is set up once and the IV left for each frame. OpenSSL reads 16 bytes from the
// key without knowing its length, so the caller must supply at least that many.
FrameCipher::FrameCipher(const Bytes& key) : ctx_(std::make_unique<Ctx>()) {
  ctx_->enc = EVP_CIPHER_CTX_new();
  ctx_->dec = EVP_CIPHER_CTX_new();
  if (!ctx_->enc || !ctx_->dec ||
      !EVP_EncryptInit_ex(ctx_->enc, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) ||
      !EVP_DecryptInit_ex(ctx_->dec, EVP_aes_128_gcm(), nullptr, key.data(), nullptr))
    mls::invariant_failed("cannot set up AES-GCM");
}

FrameCipher::~FrameCipher() {
  EVP_CIPHER_CTX_free(ctx_->enc);
  EVP_CIPHER_CTX_free(ctx_->dec);
}

bool FrameCipher::seal(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                       const uint8_t* pt, size_t len, uint8_t* out, uint8_t tag[kTagSize]) {
  EVP_CIPHER_CTX* c = ctx_->enc;
  int n = 0;
  uint8_t full_tag[16];
  // An empty frame may come with no buffer at all; GCM's final step writes nothing.
  uint8_t none[1];
  if (len == 0 || out == nullptr) out = none;
  // Null cipher and key arguments keep the schedule from the constructor and change only the IV.
  if (!EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce)) return false;
  if (aad_len && !EVP_EncryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len))) return false;
  if (len && !EVP_EncryptUpdate(c, out, &n, pt, static_cast<int>(len))) return false;
  if (!EVP_EncryptFinal_ex(c, out + n, &n)) return false;
  if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, full_tag)) return false;
  // Only the first kTagSize bytes of the 16-byte GCM tag travel with the frame.
  copy_bytes(tag, full_tag, kTagSize);
  return true;
}

bool FrameCipher::open(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len,
                       const uint8_t* ct, size_t len, const uint8_t tag[kTagSize], uint8_t* out) {
  EVP_CIPHER_CTX* c = ctx_->dec;
  int n = 0;
  // Every byte may be in clear ranges, leaving no ciphertext and no buffer.
  uint8_t none[1];
  if (len == 0 || out == nullptr) out = none;
  if (!EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce)) return false;
  if (aad_len && !EVP_DecryptUpdate(c, nullptr, &n, aad, static_cast<int>(aad_len))) return false;
  if (len && !EVP_DecryptUpdate(c, out, &n, ct, static_cast<int>(len))) return false;
  // The expected tag must be set before the final step, which does the comparison. Until that step
  // succeeds, the bytes already written to out are unauthenticated.
  if (!EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<uint8_t*>(tag)))
    return false;
  return EVP_DecryptFinal_ex(c, out + n, &n) == 1;
}

// Returns the cached cipher for a generation or derives a new one, and null if the generation was
// erased, was passed without being cached, or lies too far ahead. The pointer belongs to keys_ and
// ends with its entry.
FrameCipher* KeyRatchet::cipher(uint32_t generation, Clock::time_point now) {
  // Generations passed for longer than the transition window are erased.
  while (!keys_.empty()) {
    auto& first = *keys_.begin();
    if (first.second.retired_at == Clock::time_point{} ||
        now - first.second.retired_at < kTransitionExpiry)
      break;
    erased_below_ = first.first + 1;
    keys_.erase(keys_.begin());
  }
  if (generation < erased_below_) return nullptr;
  if (auto it = keys_.find(generation); it != keys_.end()) return it->second.cipher.get();
  if (generation < ratchet_.next_generation()) return nullptr;
  auto kn = ratchet_.get(generation);
  if (!kn) return nullptr;  // more than the ratchet looks ahead
  // Reaching a new generation starts the expiry clock of the older ones, once each, so late frames
  // still open for a while.
  for (auto& [g, e] : keys_)
    if (g < generation && e.retired_at == Clock::time_point{}) e.retired_at = now;
  auto& e = keys_[generation];
  e.cipher = std::make_unique<FrameCipher>(kn->key);
  return e.cipher.get();
}

void FrameEncryptor::set_ratchet(std::shared_ptr<KeyRatchet> ratchet) {
  ratchet_ = std::move(ratchet);
  // The count may restart because a new ratchet brings new keys; setting the same ratchet again
  // would repeat nonces under its keys.
  nonce_ = 0;
}

// Encrypts the whole frame and writes no clear ranges. Without a ratchet it fails unless
// passthrough is on, which copies the frame even if a ratchet is set. The frame must not lie
// inside out, which is resized before it is read.
bool FrameEncryptor::encrypt(const uint8_t* frame, size_t size, Bytes& out, Clock::time_point now) {
  if (passthrough_ || !ratchet_) {
    if (!passthrough_) return false;
    out.assign(frame, frame + size);
    return true;
  }
  uint32_t nonce = nonce_++;
  FrameCipher* cipher = ratchet_->cipher(nonce >> 24, now);
  if (!cipher) return false;
  uint8_t iv[12];
  full_nonce(nonce, iv);
  // Reserves the worst case: a 32-bit nonce takes at most five ULEB128 bytes, then come the length
  // byte and two markers. The final resize drops what was not used.
  out.resize(size + kTagSize + 5 + 3);
  if (!cipher->seal(iv, nullptr, 0, frame, size, out.data(), out.data() + size)) return false;
  size_t pos = size + kTagSize;
  pos += write_uleb128(nonce, out.data() + pos);
  size_t supplemental = pos - size + 3;
  out[pos++] = static_cast<uint8_t>(supplemental);
  out[pos++] = kMarkerByte;
  out[pos++] = kMarkerByte;
  out.resize(pos);
  return true;
}

// Keeps a 128-bit map of seen nonces in which bit 0 of window[0] stands for highest. With highest
// at 103, nonce 97 is 6 back and tests bit 6 of window[0]; one 70 back tests bit 6 of window[1];
// one 128 or more back is refused as too old to judge.
bool FrameDecryptor::Slot::accept_nonce(uint32_t nonce) {
  constexpr uint64_t kWindow = 128;
  if (!any || nonce > highest) {
    uint64_t shift = any ? nonce - highest : kWindow;
    if (shift >= kWindow) {
      // Shifts of 64 or more have their own branches because shifting a 64-bit word by its full
      // width is undefined.
      window[0] = window[1] = 0;
    } else if (shift >= 64) {
      window[1] = window[0] << (shift - 64);
      window[0] = 0;
    } else if (shift > 0) {
      window[1] = (window[1] << shift) | (window[0] >> (64 - shift));
      window[0] <<= shift;
    }
    window[0] |= 1;
    highest = nonce;
    any = true;
    return true;
  }
  uint64_t back = highest - nonce;
  if (back >= kWindow) return false;
  uint64_t& word = window[back / 64];
  uint64_t bit = uint64_t{1} << (back % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void FrameDecryptor::add_ratchet(std::shared_ptr<KeyRatchet> ratchet, Clock::time_point now) {
  // Only slots without an expiry get one, so adding further ratchets does not prolong those
  // already running out.
  for (auto& s : ratchets_)
    if (s.expires_at == Clock::time_point::max()) s.expires_at = now + kTransitionExpiry;
  Slot s;
  s.ratchet = std::move(ratchet);
  ratchets_.push_back(std::move(s));
}

void FrameDecryptor::set_passthrough(bool on, Clock::time_point now) {
  if (on) {
    passthrough_ = true;
  } else if (passthrough_) {
    passthrough_ = false;
    passthrough_until_ = now + kTransitionExpiry;
  }
}

FrameDecryptor::Outcome FrameDecryptor::decrypt(const uint8_t* frame, size_t size, Bytes& out,
                                                Clock::time_point now) {
  if (is_silence_frame(frame, size)) {
    out.assign(frame, frame + size);
    return Outcome::passed_through;
  }
  std::erase_if(ratchets_, [&](const Slot& s) { return now >= s.expires_at; });
  Trailer t;
  if (!parse_trailer(frame, size, t)) {
    if (passthrough_ || now < passthrough_until_) {
      out.assign(frame, frame + size);
      return Outcome::passed_through;
    }
    return Outcome::failed;
  }
  if (ratchets_.empty()) return Outcome::no_key;

  // Additional data: the unencrypted ranges; ciphertext: everything else.
  const uint8_t* aad = nullptr;
  size_t aad_len = 0;
  const uint8_t* ct = frame;
  size_t ct_len = t.media_size;
  if (t.n_ranges) {
    for (size_t i = 0; i < t.n_ranges; ++i) aad_len += t.ranges[i].size;
    aad_.resize(aad_len);
    // Cannot wrap, since parse_trailer() admits only disjoint ranges within the media part.
    cipher_.resize(t.media_size - aad_len);
    size_t pos = 0, cpos = 0, apos = 0;
    for (size_t i = 0; i < t.n_ranges; ++i) {
      auto& r = t.ranges[i];
      copy_bytes(cipher_.data() + cpos, frame + pos, r.offset - pos);
      cpos += r.offset - pos;
      copy_bytes(aad_.data() + apos, frame + r.offset, r.size);
      apos += r.size;
      pos = r.offset + r.size;
    }
    copy_bytes(cipher_.data() + cpos, frame + pos, t.media_size - pos);
    aad = aad_.data();
    ct = cipher_.data();
    ct_len = cipher_.size();
  }

  uint8_t iv[12];
  full_nonce(t.nonce, iv);
  plain_.resize(ct_len);
  const uint32_t generation = t.nonce >> 24;
  // The ratchet that opened the last frame first, then the others newest first.
  auto try_slot = [&](Slot& slot) {
    FrameCipher* cipher = slot.ratchet->cipher(generation, now);
    return cipher && cipher->open(iv, aad, aad_len, ct, ct_len, t.tag, plain_.data());
  };
  Slot* hinted = nullptr;
  // last_opened_ is compared but not dereferenced, so it may outlive its ratchet. A wrong match
  // would change only the order of attempts.
  for (Slot& s : ratchets_) {
    if (s.ratchet.get() == last_opened_) hinted = &s;
  }
  Slot* opened = hinted && try_slot(*hinted) ? hinted : nullptr;
  for (auto it = ratchets_.rbegin(); !opened && it != ratchets_.rend(); ++it) {
    if (&*it != hinted && try_slot(*it)) opened = &*it;
  }
  if (!opened) return Outcome::failed;
  last_opened_ = opened->ratchet.get();
  // The nonce is recorded only after authentication, so a frame that fails to open cannot move the
  // window.
  if (!opened->accept_nonce(t.nonce)) return Outcome::replayed;
  if (!t.n_ranges) {
    out.swap(plain_);
    return Outcome::decrypted;
  }
  // Puts the frame back in its original order, filling the gaps between ranges from the plaintext
  // and the ranges from the authenticated copy.
  out.resize(t.media_size);
  size_t pos = 0, cpos = 0, apos = 0;
  for (size_t i = 0; i < t.n_ranges; ++i) {
    auto& r = t.ranges[i];
    size_t n = r.offset - pos;
    copy_bytes(out.data() + pos, plain_.data() + cpos, n);
    cpos += n;
    copy_bytes(out.data() + r.offset, aad + apos, r.size);
    apos += r.size;
    pos = r.offset + r.size;
  }
  copy_bytes(out.data() + pos, plain_.data() + cpos, t.media_size - pos);
  return Outcome::decrypted;
}

}  // namespace discord_client::dave
