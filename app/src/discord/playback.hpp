#pragma once

// Speech playback: the playback task turns the speech queue's chunks into
// tracks of the voice connection, and the core's speech operations let the
// conversation task and the slash command stop speech, ask the voice worker
// for a spoken answer, cancel one and play the earcon.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "conversation/events.hpp"
#include "discord/records.hpp"
#include "discord/speech_queue.hpp"
#include "discord/voice_driver.hpp"

namespace halvik::discord {

struct DiscordCore;

// The playback task: one command at a time until the channel closes or the
// core is gone.
boost::asio::awaitable<void> playback_task(
    std::weak_ptr<DiscordCore> core,
    std::shared_ptr<base::ChannelReceiver<PlaybackCommand>> commands);

// Tells the playback task that the track with `token` has ended (End or
// Error); stays registered with the track.
class TrackEndNotifier : public TrackEventHandler {
 public:
  TrackEndNotifier(PlaybackSender playback, uint64_t token)
      : playback_(std::move(playback)), token_(token) {}
  void on_track_event(TrackEvent event, const std::string& error) override;

 private:
  PlaybackSender playback_;
  uint64_t token_;
};

// Sends Stop to the conversation task and removes every speech request;
// returns how many were removed.
uint64_t stop_speaking(DiscordCore& core);
// Queues a spoken answer to `text` of `user` and asks the worker for it
// (reply, via "voice"); none when the bot is in no voice channel. `times`
// comes back in AnswerQueued. When the reply cannot be handed to the worker
// the request is cancelled at once, so that it never holds the queue.
std::optional<std::string> queue_answer(DiscordCore& core, uint64_t user, const std::string& text,
                                        conversation::TurnTimes times);
void cancel_answer(DiscordCore& core, const std::string& id);
// Queues the earcon; none when the bot is in no voice channel.
std::optional<std::string> queue_clip(DiscordCore& core);

// A WAV file (44-byte header, PCM 16-bit, 2 channels, 48000 Hz) around `pcm`.
std::vector<uint8_t> pcm_to_wav(const Pcm& pcm);
// The earcon: 310 ms of two rising tones, 16-bit stereo at 48 kHz.
Pcm chime_pcm();
// The earcon, built once per process.
const Pcm& earcon_pcm();

}  // namespace halvik::discord
