#pragma once

// A Discord voice server on loopback for tests: the voice gateway (WebSocket,
// version 8, plain ws://) and the UDP peer (IP discovery, both rtpsize
// transport modes), scripted speakers that send libopus-encoded RTP with the
// impairments real networks and clients produce (loss, reordering,
// duplicates, padding, header extensions, CSRCs, RTCP mixed in), and a
// recorder that decrypts and decodes what the bot sends.
//
// It runs on a thread of its own; every method may be called from any thread.
//
// Extension points for end-to-end encryption tests: message hooks see every
// JSON and binary message the client sends; send_json / send_binary send any
// opcode (numbered like the real gateway); frame hooks transform the Opus
// frame of each speaker packet before transport encryption and each recorded
// frame after transport decryption.
//
// FakeMainGateway plays the main gateway's part for a VoiceManager: it answers
// each Update Voice State with the VOICE_STATE_UPDATE and VOICE_SERVER_UPDATE
// that point the bot at the fake, with a fresh token for every join.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "discord_client/voice_manager.hpp"

namespace discord_client::fake {

struct FakeVoiceServerOptions {
  std::vector<std::string> modes = {"aead_aes256_gcm_rtpsize", "aead_xchacha20_poly1305_rtpsize"};
  int heartbeat_interval_ms = 500;
  std::uint32_t bot_ssrc = 4242;
  int dave_protocol_version = 0;  // sent in Session Description
  bool answer_ip_discovery = true;
};

struct FakeSpeakerScript {
  std::uint64_t user_id = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::int16_t> pcm;  // 48 kHz stereo, interleaved; sent as 20 ms frames
  std::uint16_t first_sequence = 1000;
  double loss = 0.0;        // share of frames never sent
  double duplicate = 0.0;   // share of frames sent twice
  double reorder = 0.0;     // share of frames swapped with the next one
  int padding = 0;          // RTP padding bytes on each packet (0: none)
  int extension_words = 0;  // words of header extension body on each packet (0: none)
  int csrcs = 0;            // CSRCs on each packet
  int rtcp_every = 0;       // an RTCP receiver report after every N packets (0: none)
  std::uint32_t seed = 1;
};

// One datagram a speaker sent.
struct SentPacket {
  std::uint64_t user_id = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  std::vector<std::uint8_t> opus;
  std::chrono::steady_clock::time_point at;  // when it left the server's socket
};

// One frame the bot sent, after transport decryption.
struct RecordedFrame {
  std::chrono::steady_clock::time_point at;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint8_t> opus;
};

class FakeVoiceServer {
 public:
  explicit FakeVoiceServer(FakeVoiceServerOptions options = {});
  ~FakeVoiceServer();
  FakeVoiceServer(const FakeVoiceServer&) = delete;
  FakeVoiceServer& operator=(const FakeVoiceServer&) = delete;

  // "127.0.0.1:<port>" of the voice gateway, as a VOICE_SERVER_UPDATE gives it.
  std::string endpoint() const;

  // --- what the client did ---
  std::vector<nlohmann::json> received() const;  // every JSON message, in order
  int connections() const;
  int identifies() const;
  int resumes() const;
  std::optional<std::string> selected_mode() const;
  std::uint64_t keepalives() const;
  std::vector<RecordedFrame> recorded() const;
  // The recorded frames decoded to PCM (48 kHz stereo), in sequence order.
  std::vector<std::int16_t> recorded_pcm() const;
  void clear_recording();
  // Waits (up to timeout) until pred() holds; pred is evaluated under no lock.
  bool wait_for(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- what the server does ---
  void send_json(int op, nlohmann::json d);
  void send_binary(int op, std::vector<std::uint8_t> payload);
  void announce_speaker(std::uint64_t user_id, std::uint32_t ssrc);  // opcode 5
  void client_disconnect(std::uint64_t user_id);                     // opcode 13
  // Ends the WebSocket without a close frame (a dropped connection).
  void drop_connection();
  void close_connection(std::uint16_t code, std::string reason = {});
  // Leaves the next `count` heartbeats without an ACK (a slow server).
  void skip_heartbeat_acks(int count);
  // Answers every Resume with 4006, as for a session the server has dropped.
  // (A session it closed with 4014 is refused so always, as Discord does.)
  void refuse_resumes(bool on);
  // Sends the speakers' packets, interleaved, and returns what went out.
  std::vector<SentPacket> play(std::vector<FakeSpeakerScript> speakers);
  // A datagram of arbitrary bytes to the client's UDP address.
  void send_udp(std::vector<std::uint8_t> datagram);

  // --- hooks ---
  void set_message_hook(std::function<void(int op, const nlohmann::json& d)> hook);
  void set_binary_hook(std::function<void(int op, std::span<const std::uint8_t> payload)> hook);
  void set_frame_hooks(
      std::function<std::vector<std::uint8_t>(std::uint32_t ssrc, std::span<const std::uint8_t>)>
          outgoing,
      std::function<std::vector<std::uint8_t>(std::uint32_t ssrc, std::span<const std::uint8_t>)>
          incoming);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class FakeMainGateway : public VoiceStateSink {
 public:
  FakeMainGateway(FakeVoiceServer& server, std::uint64_t guild_id, std::uint64_t user_id);
  void bind(VoiceManager* manager);
  // When off, Update Voice State goes unanswered (a gateway that never replies).
  void set_answering(bool on);
  // While holding, answers wait (in order) until release_held() gives them,
  // as a gateway that answers late.
  void set_holding(bool on);
  void release_held();
  // A VOICE_SERVER_UPDATE of Discord's own (a new token; a null endpoint
  // while the voice server is being reallocated), as on a server change.
  void announce_server(std::optional<std::string> endpoint);
  // A VOICE_STATE_UPDATE of the bot (no channel: kicked out).
  void announce_state(std::optional<std::uint64_t> channel_id);

  void update_voice_state(std::uint64_t guild_id, std::optional<std::uint64_t> channel_id,
                          bool self_mute, bool self_deaf) override;

  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> requests() const;
  std::string last_token() const;

 private:
  void answer(std::optional<std::uint64_t> channel_id);

  FakeVoiceServer& server_;
  std::uint64_t guild_id_;
  std::uint64_t user_id_;
  mutable std::mutex mu_;
  VoiceManager* manager_ = nullptr;
  bool answering_ = true;
  bool holding_ = false;
  std::vector<std::optional<std::uint64_t>> held_;  // the channels asked for, in order
  int tokens_ = 0;
  std::string last_token_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> requests_;
};

// PCM helpers for tests.
std::vector<std::int16_t> make_tone(double seconds, double hz, double amplitude = 0.5);
std::vector<std::uint8_t> make_wav(std::span<const std::int16_t> pcm);

}  // namespace discord_client::fake
