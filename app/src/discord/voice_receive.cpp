/*
 * Turns the voice packets of a connection into PCM frames for the worker. An event handler maps
 * each stream number (SSRC) to a user, then passes the user's packets through a decoder and jitter
 * buffer kept per SSRC, which restores order and fills gaps. A periodic task finds users who have
 * gone silent, empties their buffers and reports the end of their speech. ReceiveState is
 * protected by its mutex; where the heard-speakers guard is needed too, the mutex is taken first.
 */
#include "discord/voice_receive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/clock.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/voice_join.hpp"
#include "discord_client/voice_rtp.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace dc = discord_client;

// Both count values, not samples per channel: at 48 kHz, 20 ms is 960 per channel and 1920 for
// two, and 120 ms, the longest Opus packet, is 5760 and 11520.
constexpr size_t kSmallFrame = 1920;   // 20 ms, both channels
constexpr size_t kLargeFrame = 11520;  // 120 ms, both channels

// Subtracts `by` from every key of the jitter buffer.
void rekey(std::map<int16_t, std::vector<uint8_t>>& jitter, int by) {
  // Map keys cannot be changed in place, so the payloads move to a new map: keys 2, 3, 5 less 2
  // become 0, 1, 3. Callers never subtract more than the smallest key, so keys stay at 0 or above.
  std::map<int16_t, std::vector<uint8_t>> moved;
  for (auto& [key, payload] : jitter) {
    moved.emplace(static_cast<int16_t>(key - by), std::move(payload));
  }
  jitter = std::move(moved);
}

// Concealment (empty payload) or error-correction decode into a 20 ms frame;
// a failure adds nothing and is not counted.
void decode_small(SpeakerDecoder& d, std::span<const uint8_t> payload, bool fec,
                  std::vector<PcmFrame>& frames) {
  PcmFrame frame(kSmallFrame);
  // The decoder counts samples per channel: with two channels it is offered 960, and a result of
  // 960 means 1920 values.
  const int n =
      d.decoder.decode(payload, frame.data(), static_cast<int>(kSmallFrame / d.channels), fec);
  if (n <= 0) return;
  frame.resize(std::min(kSmallFrame, static_cast<size_t>(2 * n)));
  frames.push_back(std::move(frame));
}

void send_frames(DiscordCore& core, uint64_t user, const std::vector<PcmFrame>& frames) {
  const std::string name = std::to_string(user);
  for (const PcmFrame& frame : frames) worker::send_audio(*core.worker_link, name, frame);
}

void on_speaking(ReceiveState& receive, const dc::SpeakingStateUpdate& update) {
  if (!update.user_id) return;
  std::lock_guard lock(receive.mutex);
  // An SSRC announced again for another user goes over to that user.
  receive.ssrc_users.insert_or_assign(update.ssrc, *update.user_id);
}

void on_packet(ReceiveState& receive, DiscordCore& core, const dc::RtpPacket& rtp) {
  // The header as the driver parsed it; the payload must lie inside the
  // packet and not be empty.
  const size_t size = rtp.packet.size();
  const size_t start = dc::kRtpFixedHeaderSize + 4u * rtp.header.csrc_count + rtp.payload_offset;
  // The first test must come first, or size - start would wrap around. With size 30 and start 24,
  // a padding of 5 leaves one byte and passes, while 6 leaves none and is refused.
  if (start >= size || rtp.payload_end_pad >= size - start) return;
  const std::span<const uint8_t> payload = rtp.opus();
  const uint16_t sequence = rtp.header.sequence;
  const uint32_t ssrc = rtp.header.ssrc;

  std::lock_guard lock(receive.mutex);
  const auto mapped = receive.ssrc_users.find(ssrc);
  if (mapped == receive.ssrc_users.end()) return;
  const uint64_t user = mapped->second;
  if (!is_heard(core, user)) return;

  core.heard_speakers.with([&](HeardSpeakers& speakers) {
    const auto now = core.clock.now();
    // True only when the user had no entry, which is so at first and after flush_silent or
    // forget_speaker removed it. A place is therefore given only at the start of a spurt: with
    // max_speakers 2 and two users heard, a third stays unheard until they pause, even if a place
    // frees up meanwhile.
    const bool new_spurt = receive.last_packet.insert_or_assign(user, now).second;
    if (new_spurt && !speakers.heard.contains(user)) {
      if (speakers.heard.size() < speakers.max_speakers) {
        speakers.heard.insert(user);
      } else {
        core::log_debug("voice", [&] {
          return fmt::format("speaker {} not heard: {} already speaking", user,
                             speakers.heard.size());
        });
      }
    }

    auto it = receive.decoders.find(ssrc);
    if (it == receive.decoders.end()) {
      auto created = dc::OpusFrameDecoder::create();
      if (!created) {
        // Warns once per connection; later packets still try to create the decoder.
        if (!receive.decoder_warned) {
          receive.decoder_warned = true;
          core::log(core::LogLevel::warn, "receive",
                    fmt::format("voice of {} cannot be decoded: {}", user, created.error().text));
        }
        return;
      }
      it = receive.decoders.emplace(ssrc, SpeakerDecoder(std::move(*created))).first;
    }
    std::vector<PcmFrame> frames;
    // Unheard speakers are decoded too, which keeps the decoder and its expected sequence number
    // current; their frames are dropped below.
    receive_payload(it->second, sequence, payload, frames);
    if (speakers.heard.contains(user) && !frames.empty()) {
      // Outlasts the spurt, so a user who is silent by the time they leave is still reported with
      // speaker_leave.
      receive.forwarded.insert(user);
      send_frames(core, user, frames);
    }
  });
}

}  // namespace

// Callers must hold the receive mutex. Decoders that forget_speaker erased are no longer counted.
PacketCounters sum_counters(const ReceiveState& state) {
  PacketCounters out;
  for (const auto& [ssrc, d] : state.decoders) {
    out.lost += d.lost;
    out.late += d.late;
    out.bad += d.bad;
  }
  return out;
}

// A decoder error gives nullopt and zero samples an empty frame; decode_into counts both as bad.
// Normal decoding offers room for the longest packet, since the length is not known beforehand.
std::optional<PcmFrame> decode_packet(SpeakerDecoder& d, std::span<const uint8_t> payload,
                                      bool fec) {
  const size_t length = fec ? kSmallFrame : kLargeFrame;
  PcmFrame frame(length);
  const int n = d.decoder.decode(payload, frame.data(), static_cast<int>(length / d.channels), fec);
  if (n < 0) return std::nullopt;
  frame.resize(std::min(length, static_cast<size_t>(2 * n)));
  return frame;
}

void decode_into(SpeakerDecoder& d, std::span<const uint8_t> payload,
                 std::vector<PcmFrame>& frames) {
  std::optional<PcmFrame> frame = decode_packet(d, payload, false);
  if (!frame || frame->empty()) {
    d.bad += 1;
    return;
  }
  frames.push_back(std::move(*frame));
}

// Keys are distances from `expected`. Say 100 is expected and 102, 103, 104 wait under 2, 3, 4.
// The third arrival ends the wait: 100 is concealed, 101 is rebuilt from 102, `expected` becomes
// 102 and the keys 0, 1, 2, and the next round decodes all three and leaves 105 expected.
void drain_jitter(SpeakerDecoder& d, std::vector<PcmFrame>& frames, bool force) {
  for (;;) {
    while (!d.jitter.empty() && d.jitter.begin()->first == 0) {
      std::vector<uint8_t> payload = std::move(d.jitter.begin()->second);
      d.jitter.erase(d.jitter.begin());
      decode_into(d, payload, frames);
      d.expected = static_cast<uint16_t>(d.expected.value_or(0) + 1);
      // Key and `expected` must move together, even after a bad packet, or every waiting packet
      // would be off by one.
      rekey(d.jitter, 1);
    }
    if (d.jitter.empty()) return;
    // One or two waiting packets may only be out of order, so the gap gets time to fill unless the
    // caller forces it.
    if (!force && d.jitter.size() < 3) return;
    const int k = d.jitter.begin()->first;
    for (int i = 0; i < k; ++i) {
      d.lost += 1;
      if (i == k - 1) {
        // Opus error correction carries a copy of the frame just before a packet, so only the last
        // lost one can be rebuilt. The payload stays in the buffer for its own decoding.
        decode_small(d, d.jitter.begin()->second, true, frames);
      } else {
        decode_small(d, {}, false, frames);
      }
    }
    d.expected = static_cast<uint16_t>(d.expected.value_or(0) + k);
    rekey(d.jitter, k);
  }
}

void receive_payload(SpeakerDecoder& d, uint16_t sequence, std::span<const uint8_t> payload,
                     std::vector<PcmFrame>& frames) {
  std::vector<uint8_t> owned(payload.begin(), payload.end());
  if (!d.expected) d.expected = sequence;
  // Wraps modulo 65536: with 65535 expected, sequence 1 is 2 ahead; with 100 expected, sequence 98
  // gives 65534, which is 2 behind. Up to 63 ahead is buffered, up to 64 behind is late, and
  // anything between is a jump that restarts the count.
  const uint16_t distance = static_cast<uint16_t>(sequence - *d.expected);
  if (distance >= 64 && distance <= 65471) {
    // The waiting keys are relative to the old `expected`, so they must be drained before it
    // changes.
    drain_jitter(d, frames, true);
    d.expected = sequence;
    decode_into(d, owned, frames);
    d.expected = static_cast<uint16_t>(sequence + 1);
  } else if (distance >= 65472) {
    d.late += 1;
  } else {
    // A repeat of a waiting packet replaces it; a repeat of one already decoded is counted as late
    // above.
    d.jitter.insert_or_assign(static_cast<int16_t>(distance), std::move(owned));
    drain_jitter(d, frames, false);
  }
}

void ReceiveHandler::on_voice_event(const VoiceEvent& event) {
  std::shared_ptr<DiscordCore> core = core_.lock();
  if (!core) return;
  if (const auto* update = std::get_if<dc::SpeakingStateUpdate>(&event)) {
    on_speaking(*receive_, *update);
  } else if (const auto* packet = std::get_if<dc::RtpPacket>(&event)) {
    on_packet(*receive_, *core, *packet);
  } else if (const auto* gone = std::get_if<dc::ClientDisconnect>(&event)) {
    forget_speaker(*receive_, *core, gone->user_id);
  } else if (const auto* ended = std::get_if<dc::DriverDisconnect>(&event)) {
    // A disconnect asked for through the driver (a leave) carries no reason.
    if (!ended->reason) return;
    // The clean-up has to wait for the voice lock, which this plain callback cannot do, so it runs
    // as a task.
    core->runtime->spawn("driver disconnect", [core, receive = receive_]() {
      return driver_disconnect_task(core, receive);
    });
  }
}

void forget_speaker(ReceiveState& receive, DiscordCore& core, uint64_t user) {
  std::lock_guard lock(receive.mutex);
  receive.last_packet.erase(user);
  for (auto it = receive.ssrc_users.begin(); it != receive.ssrc_users.end();) {
    if (it->second == user) {
      receive.decoders.erase(it->first);
      it = receive.ssrc_users.erase(it);
    } else {
      ++it;
    }
  }
  const bool was_heard =
      core.heard_speakers.with([&](HeardSpeakers& s) { return s.heard.erase(user) > 0; });
  // Erased in a separate statement, so that the || below cannot skip it.
  const bool was_forwarded = receive.forwarded.erase(user) > 0;
  if (was_heard || was_forwarded) {
    worker::send_speaker_leave(*core.worker_link, std::to_string(user));
  }
}

void flush_silent(ReceiveState& receive, DiscordCore& core) {
  std::lock_guard lock(receive.mutex);
  const auto now = core.clock.now();
  // Collected first because the loop below erases from last_packet.
  std::vector<uint64_t> silent;
  for (const auto& [user, at] : receive.last_packet) {
    if (at <= now && now - at >= kSilence) silent.push_back(user);
  }
  for (uint64_t user : silent) {
    receive.last_packet.erase(user);
    std::vector<uint32_t> ssrcs;
    for (const auto& [ssrc, owner] : receive.ssrc_users) {
      if (owner == user) ssrcs.push_back(ssrc);
    }
    core.heard_speakers.with([&](HeardSpeakers& speakers) {
      const bool heard = speakers.heard.contains(user);
      for (uint32_t ssrc : ssrcs) {
        auto it = receive.decoders.find(ssrc);
        if (it == receive.decoders.end()) continue;
        std::vector<PcmFrame> frames;
        // Forced, as no further packet is expected to fill the gap; this brings out the last one
        // or two packets of the spurt.
        drain_jitter(it->second, frames, true);
        if (heard) send_frames(core, user, frames);
      }
      if (heard) {
        // Frees the place for another speaker. The remaining audio has been sent by now, so it
        // reaches the worker link before the end of speech.
        speakers.heard.erase(user);
        worker::send_speaking_end(*core.worker_link, std::to_string(user));
        send_conversation(core, conversation::SpeakingEnd{user});
      }
    });
  }
}

// Holds the core only while a tick runs, so sleeping does not keep it alive. The flag is checked
// on both sides of the sleep because a leave may happen during it.
asio::awaitable<void> flush_silent_speakers(std::weak_ptr<DiscordCore> weak,
                                            std::shared_ptr<ReceiveState> receive,
                                            std::shared_ptr<std::atomic<bool>> listening) {
  const base::Clock* clock = nullptr;
  {
    std::shared_ptr<DiscordCore> core = weak.lock();
    if (!core) co_return;
    clock = &core->clock;
  }
  auto next = clock->now();
  for (;;) {
    if (!listening->load()) co_return;
    co_await base::sleep_until(*clock, next);
    if (!listening->load()) co_return;
    // A tick that comes late is not made up for: the next one is a whole
    // period after it.
    next += kFlushPeriod;
    // With a period of 100 ms, say, a tick due at 0 that runs at 250 would give 100, already past,
    // so the next is 350.
    if (const auto now = clock->now(); next <= now) next = now + kFlushPeriod;
    std::shared_ptr<DiscordCore> core = weak.lock();
    if (!core) co_return;
    flush_silent(*receive, *core);
  }
}

}  // namespace halvik::discord
