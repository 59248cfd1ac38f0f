#pragma once

// The receive path of one voice connection, without sockets: a datagram from
// the voice server goes in, RtpPacket events come out. It filters what is not
// Opus voice (RTCP, other payload types, keep-alive echoes, short or forged
// datagrams), opens the transport encryption, checks the header extension and
// padding against the decrypted bytes and hands the Opus frame to the
// end-to-end cryptor when one is set.
//
// Not thread-safe: the connection calls it on its strand only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "discord_client/voice_e2ee.hpp"
#include "discord_client/voice_events.hpp"
#include "discord_client/voice_transport_crypto.hpp"

namespace discord_client {

struct ReceiveStats {
  std::uint64_t delivered = 0;
  std::uint64_t rtcp = 0;
  std::uint64_t not_voice = 0;     // not RTP, or a payload type other than Opus
  std::uint64_t malformed = 0;     // too short, bad extension or padding
  std::uint64_t auth_failed = 0;   // transport decryption failed
  std::uint64_t e2ee_dropped = 0;  // refused by the cryptor or held too long
  std::uint64_t held = 0;          // kept for a later retry
};

class VoiceReceiver {
 public:
  using Sink = std::function<void(const RtpPacket&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit VoiceReceiver(TransportCipher cipher, FrameCryptor* cryptor = nullptr,
                         Clock clock = nullptr);

  // Call retry_held after a mapping: frames held for want of the user go
  // then, in order, before any newer frame of the SSRC.
  void map_ssrc(std::uint32_t ssrc, std::uint64_t user_id);
  void forget_user(std::uint64_t user_id);
  std::optional<std::uint64_t> user_of(std::uint32_t ssrc) const;
  void set_cryptor(FrameCryptor* cryptor) { cryptor_ = cryptor; }

  void process(std::span<const std::uint8_t> datagram, const Sink& sink);
  // Offers held frames to the cryptor again, oldest first per SSRC.
  void retry_held(const Sink& sink);

  const ReceiveStats& stats() const { return stats_; }

 private:
  struct Held {
    std::vector<std::uint8_t> packet;  // transport-decrypted layout
    RtpHeader header;
    std::size_t payload_offset;
    std::size_t payload_end_pad;
    std::chrono::steady_clock::time_point at;
  };
  // Returns false when the cryptor asked to hold the frame.
  bool deliver(std::span<const std::uint8_t> packet, const RtpHeader& header,
               std::size_t payload_offset, std::size_t payload_end_pad, const Sink& sink,
               bool from_hold);
  void hold(std::span<const std::uint8_t> packet, const RtpHeader& header,
            std::size_t payload_offset, std::size_t payload_end_pad);
  // Delivers the queue's frames from the front until one is held again.
  void release(std::deque<Held>& queue, const Sink& sink);
  std::chrono::steady_clock::time_point now() const;

  TransportCipher cipher_;
  FrameCryptor* cryptor_;
  Clock clock_;
  std::unordered_map<std::uint32_t, std::uint64_t> ssrc_users_;
  std::unordered_map<std::uint32_t, std::deque<Held>> held_;
  std::vector<std::uint8_t> plain_;
  std::vector<std::uint8_t> e2ee_out_;
  std::vector<std::uint8_t> rebuilt_;
  ReceiveStats stats_;
};

}  // namespace discord_client
