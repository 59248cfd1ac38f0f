#pragma once

// Voice receive: the voice packets of the bot's current call become decoded
// audio for the voice worker. Each packet's SSRC is mapped to the person who
// speaks; people who are not heard (the bot, other bots) and people over the
// speaker limit are not forwarded; each SSRC's packets are put back in
// sequence order in a small jitter buffer and decoded by an Opus decoder of
// their own (48 kHz stereo), gaps filled with packet-loss concealment and
// the next packet's forward error correction. The audio goes to the worker
// as audio frames named by the user ID. A flush task ends a person's talk
// spurt after 100 ms without packets (speaking_end, SpeakingEnd).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "discord/voice_driver.hpp"
#include "discord_client/voice_opus.hpp"

namespace halvik::discord {

struct DiscordCore;

// Signed 16-bit samples, stereo interleaved, 48 kHz.
using PcmFrame = std::vector<int16_t>;

// The decoding state of one SSRC.
struct SpeakerDecoder {
  explicit SpeakerDecoder(discord_client::OpusFrameDecoder d) : decoder(std::move(d)) {}

  discord_client::OpusFrameDecoder decoder;
  uint8_t channels = 2;
  // Packets waiting for their turn: distance from `expected` (0 to 63) ->
  // Opus payload.
  std::map<int16_t, std::vector<uint8_t>> jitter;
  // The sequence number to decode next; none until the first packet.
  std::optional<uint16_t> expected;
  uint64_t lost = 0;  // sequence numbers given up as missing
  uint64_t late = 0;  // packets 1 to 64 behind `expected`, dropped
  uint64_t bad = 0;   // packets the decoder refused or that gave no samples
};

// The receive state of one voice connection; every field under `mutex`.
struct ReceiveState {
  std::mutex mutex;
  std::map<uint32_t, uint64_t> ssrc_users;  // filled by speaking-state updates only
  std::map<uint32_t, SpeakerDecoder> decoders;
  // Latest packet per person; an entry means their talk spurt is open.
  std::map<uint64_t, std::chrono::steady_clock::time_point> last_packet;
  // People whose audio reached the worker since they were last forgotten.
  std::set<uint64_t> forwarded;
  bool decoder_warned = false;
};

// The packet counters summed over the decoders present now.
struct PacketCounters {
  uint64_t lost = 0;
  uint64_t late = 0;
  uint64_t bad = 0;
};
// Call with the state locked.
PacketCounters sum_counters(const ReceiveState& state);

// Decodes one payload (an empty one conceals a lost packet): a buffer of 1920
// samples with the error-correction flag, else 11520. None on a decoder error.
std::optional<PcmFrame> decode_packet(SpeakerDecoder& decoder, std::span<const uint8_t> payload,
                                      bool fec);
// Decodes normally and appends the frame; no frame or an empty one counts as bad.
void decode_into(SpeakerDecoder& decoder, std::span<const uint8_t> payload,
                 std::vector<PcmFrame>& frames);
// Decodes what the jitter buffer allows, in order; with force it gives up the
// gaps before every packet still waiting.
void drain_jitter(SpeakerDecoder& decoder, std::vector<PcmFrame>& frames, bool force);
// One packet's Opus payload for the SSRC's decoder: the jitter buffer step
// (buffer, decode in order, give up gaps, drop late packets, resynchronise).
void receive_payload(SpeakerDecoder& decoder, uint16_t sequence, std::span<const uint8_t> payload,
                     std::vector<PcmFrame>& frames);

// The handler registered with the voice driver for the four core events of
// one connection. It never asks the driver to remove it.
class ReceiveHandler : public VoiceEventHandler {
 public:
  ReceiveHandler(std::weak_ptr<DiscordCore> core, std::shared_ptr<ReceiveState> receive)
      : core_(std::move(core)), receive_(std::move(receive)) {}
  void on_voice_event(const VoiceEvent& event) override;

 private:
  std::weak_ptr<DiscordCore> core_;
  std::shared_ptr<ReceiveState> receive_;
};

// Drops a person who left the call: their decoders, mappings and talk spurt;
// tells the worker speaker_leave when they were heard or forwarded.
void forget_speaker(ReceiveState& receive, DiscordCore& core, uint64_t user);

// Ends the talk spurts of people silent for 100 ms (one tick of the flush task).
void flush_silent(ReceiveState& receive, DiscordCore& core);

// The flush task of one connection: a tick every 20 ms until `listening` is
// cleared or the core is gone.
boost::asio::awaitable<void> flush_silent_speakers(std::weak_ptr<DiscordCore> core,
                                                   std::shared_ptr<ReceiveState> receive,
                                                   std::shared_ptr<std::atomic<bool>> listening);

inline constexpr std::chrono::milliseconds kSilence{100};
inline constexpr std::chrono::milliseconds kFlushPeriod{20};

}  // namespace halvik::discord
