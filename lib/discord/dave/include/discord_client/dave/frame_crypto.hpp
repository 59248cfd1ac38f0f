#pragma once

// Media frame encryption for DAVE protocol version 1: AES-128-GCM with 8-byte
// tags, the 32-bit truncated nonce and unencrypted ranges in ULEB128, the
// supplemental size byte and the 0xFAFA marker. Opus frames are encrypted
// whole; the decryptor is codec-unaware.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "discord_client/mls/key_schedule.hpp"

namespace discord_client::dave {

using mls::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kTagSize = 8;
constexpr uint8_t kMarkerByte = 0xFA;
// Keys of a previous epoch (and of passed generations) stay usable this long.
constexpr std::chrono::seconds kTransitionExpiry{10};

size_t write_uleb128(uint64_t value, uint8_t* out);
// Reads one value; false when it runs past `end` or does not fit 64 bits.
bool read_uleb128(const uint8_t*& p, const uint8_t* end, uint64_t& value);

// True for frames that carry the protocol's trailer (size, marker, nonce and
// well-formed ranges).
bool is_protocol_frame(const uint8_t* frame, size_t size);
// The SFU's synthesized silence frame, passed through in every mode.
bool is_silence_frame(const uint8_t* frame, size_t size);

// One AES-128-GCM key with its OpenSSL context kept between frames.
class FrameCipher {
 public:
  explicit FrameCipher(const Bytes& key);
  ~FrameCipher();
  FrameCipher(const FrameCipher&) = delete;
  FrameCipher& operator=(const FrameCipher&) = delete;
  bool seal(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len, const uint8_t* pt,
            size_t len, uint8_t* out, uint8_t tag[kTagSize]);
  bool open(const uint8_t nonce[12], const uint8_t* aad, size_t aad_len, const uint8_t* ct,
            size_t len, const uint8_t tag[kTagSize], uint8_t* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// A sender's media key ratchet for one epoch, from the MLS exporter.
class KeyRatchet {
 public:
  explicit KeyRatchet(Bytes base_secret) : ratchet_(std::move(base_secret)) {}
  // The cipher for a generation, or nullptr when it was erased.
  FrameCipher* cipher(uint32_t generation, Clock::time_point now);

 private:
  struct Entry {
    std::unique_ptr<FrameCipher> cipher;
    Clock::time_point retired_at{};  // set once a later generation is in use
  };
  mls::HashRatchet ratchet_;
  std::map<uint32_t, Entry> keys_;
  uint32_t erased_below_ = 0;
};

class FrameEncryptor {
 public:
  void set_ratchet(std::shared_ptr<KeyRatchet> ratchet);
  void set_passthrough(bool on) { passthrough_ = on; }
  bool passthrough() const { return passthrough_; }
  bool has_key() const { return ratchet_ != nullptr; }
  // Encrypts a whole Opus frame. False when there is no key (and no passthrough).
  bool encrypt(const uint8_t* frame, size_t size, Bytes& out, Clock::time_point now);

 private:
  std::shared_ptr<KeyRatchet> ratchet_;
  uint32_t nonce_ = 0;
  bool passthrough_ = false;
};

class FrameDecryptor {
 public:
  // failed: no key we hold opens the frame (it may be under one on its way);
  // replayed: the frame was already decrypted once.
  enum class Outcome { decrypted, passed_through, no_key, failed, replayed };
  // Adds the newest epoch's ratchet; the older ones expire kTransitionExpiry later.
  void add_ratchet(std::shared_ptr<KeyRatchet> ratchet, Clock::time_point now);
  // Allows unencrypted frames; when turned off, they stay allowed for the
  // transition window.
  void set_passthrough(bool on, Clock::time_point now);
  bool has_key() const { return !ratchets_.empty(); }
  // `out` is left as it was unless the frame is decrypted or passed through.
  // Its buffer is exchanged with one the decryptor keeps: a caller that
  // passes the same `out` frame after frame causes no allocation.
  Outcome decrypt(const uint8_t* frame, size_t size, Bytes& out, Clock::time_point now);

 private:
  struct Slot {
    std::shared_ptr<KeyRatchet> ratchet;
    Clock::time_point expires_at = Clock::time_point::max();
    // Replay window over truncated nonces.
    uint64_t highest = 0;
    bool any = false;
    uint64_t window[2] = {0, 0};
    bool accept_nonce(uint32_t nonce);
  };
  std::vector<Slot> ratchets_;  // newest last
  // The ratchet that opened the last frame: tried first, so that frames
  // still under the previous epoch's key cost no failed attempt each.
  const KeyRatchet* last_opened_ = nullptr;
  Bytes plain_;         // decrypted bytes, exchanged with the caller's `out`
  Bytes aad_, cipher_;  // the frame split by its unencrypted ranges
  bool passthrough_ = false;
  Clock::time_point passthrough_until_{};
};

}  // namespace discord_client::dave
