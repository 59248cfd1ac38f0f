#pragma once

// The seam for end-to-end media encryption (Discord's DAVE protocol). The
// voice driver itself only does transport encryption; a component that
// implements the end-to-end protocol plugs in here:
//
//  * VoiceManagerOptions::e2ee is called once per voice gateway session (at
//    each Identify; a resumed session keeps its object) and returns a
//    VoiceE2eeSession. By default it makes the DAVE session of
//    lib/discord/dave (default_voice_e2ee()), since Discord requires
//    end-to-end encryption for every call. Without a factory every frame
//    passes unchanged.
//  * VoiceManagerOptions::max_dave_protocol_version is advertised in
//    Identify only when the factory made a session for the connection; a
//    connection without one advertises 0.
//  * The session sees the voice gateway opcodes 21 to 31 in both forms the
//    gateway uses: JSON ({"op":N,"d":...}) through on_gateway_json and binary
//    (a sequence number, the opcode byte, the payload) through
//    on_gateway_binary, which gets the payload only. It answers through the
//    VoiceGatewayLink: send_json writes {"op":N,"d":...}, send_binary writes
//    the opcode byte followed by the payload.
//  * It also learns the session description's dave_protocol_version, the
//    people who join and leave the call, and who sends on which SSRC.
//  * FrameCryptor transforms Opus frames: encrypt on the send path (called on
//    the connection's sender thread), decrypt on the receive path (called on
//    the connection's strand). The two may run at the same time.
//  * kHold on decrypt keeps the frame briefly (up to kHeldFramesPerSsrc
//    frames per SSRC, none older than kHeldFrameLifetime) until the session
//    calls VoiceGatewayLink::retry_held_frames(), for instance once the key
//    of that sender is known; the frames are then offered again in order.
//    kHold on encrypt drops the outgoing frame (live audio cannot wait).
//
// All session callbacks run on the connection's strand, one at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <vector>

namespace discord_client {

inline constexpr std::size_t kHeldFramesPerSsrc = 50;
inline constexpr std::chrono::milliseconds kHeldFrameLifetime{1000};

enum class FrameOutcome {
  kOk,    // `out` holds the frame to use
  kHold,  // no key yet: keep the frame and offer it again later
  kDrop,  // the frame cannot be used
};

class FrameCryptor {
 public:
  virtual ~FrameCryptor() = default;
  // An outgoing Opus frame of our own SSRC.
  virtual FrameOutcome encrypt(std::uint32_t ssrc, std::span<const std::uint8_t> frame,
                               std::vector<std::uint8_t>& out) = 0;
  // An incoming Opus frame; user_id is known once a speaking update mapped
  // the SSRC.
  virtual FrameOutcome decrypt(std::optional<std::uint64_t> user_id, std::uint32_t ssrc,
                               std::span<const std::uint8_t> frame,
                               std::vector<std::uint8_t>& out) = 0;
};

// What the driver offers the session. Safe to call from any thread.
class VoiceGatewayLink {
 public:
  virtual ~VoiceGatewayLink() = default;
  virtual void send_json(int op, const nlohmann::json& d) = 0;
  virtual void send_binary(int op, std::span<const std::uint8_t> payload) = 0;
  virtual void retry_held_frames() = 0;
};

struct VoiceE2eeContext {
  std::uint64_t guild_id = 0;
  std::uint64_t channel_id = 0;
  std::uint64_t user_id = 0;
  int max_dave_protocol_version = 0;
};

class VoiceE2eeSession {
 public:
  virtual ~VoiceE2eeSession() = default;
  // Null for passthrough.
  virtual FrameCryptor* cryptor() = 0;
  virtual void on_session_description(int dave_protocol_version) {}
  virtual void on_clients_connect(const std::vector<std::uint64_t>& user_ids) {}
  virtual void on_client_disconnect(std::uint64_t user_id) {}
  virtual void on_ssrc_mapped(std::uint32_t ssrc, std::uint64_t user_id) {}
  virtual void on_gateway_json(int op, const nlohmann::json& d) {}
  virtual void on_gateway_binary(int op, std::span<const std::uint8_t> payload) {}
};

// The link stays valid for the session's whole life.
using VoiceE2eeFactory = std::function<std::unique_ptr<VoiceE2eeSession>(
    const VoiceE2eeContext& context, std::shared_ptr<VoiceGatewayLink> link)>;

inline bool is_e2ee_opcode(int op) { return op >= 21 && op <= 31; }

// The DAVE protocol version the default session speaks.
inline constexpr int kDefaultDaveProtocolVersion = 1;

// The DAVE session factory (lib/discord/dave).
VoiceE2eeFactory default_voice_e2ee();

}  // namespace discord_client
