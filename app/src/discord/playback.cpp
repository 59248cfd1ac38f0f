/*
 * Plays queued speech one chunk at a time and offers the calls that add to, cancel or clear the
 * speech queue. A single task owns the call and the current track and changes them only on
 * commands from its channel; finished tracks report back through that same channel, so the track
 * state needs no lock. The queue itself is shared and sits behind its mutex. Each change to it
 * collects the resulting notices under the lock and delivers them after the release, since
 * delivery reaches other shared state of the core.
 */
#include "discord/playback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/services.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;

// Retires the chunk that has ended (or was dropped) and starts the next.
void advance_after_chunk(DiscordCore& core) {
  std::vector<SpeechNotice> notices;
  core.speech_queue.with([&](SpeechQueue& queue) {
    // playing has to be cleared before said(), and the notices are taken last so that they include
    // what both steps caused.
    queue.playing = false;
    queue.said();
    notices = queue.take_notices();
  });
  deliver_speech_notices(std::move(notices), core.notice_targets());
}

// Lives inside playback_task alone. track_token counts the Play commands, and current_token is the
// number given to current_track.
struct PlaybackState {
  std::shared_ptr<VoiceConnection> call;
  uint64_t track_token = 0;
  std::shared_ptr<Track> current_track;
  uint64_t current_token = 0;

  void stop_current() {
    if (current_track) current_track->stop();
    // With the pointer cleared, the end event of a stopped track no longer matches and does not
    // advance the queue.
    current_track.reset();
  }
};

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  // Lowest byte first, as WAV requires: 48000 (0xBB80) is stored as 80 BB 00 00.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The sine of a 32-bit argument, computed in double and rounded to 32 bits.
float sine(float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }

// A tone with a second harmonic at a quarter of its amplitude, a 5 ms linear
// attack and a quadratic decay to 0 at g seconds; w1 and w2 are the angular
// frequencies of the tone and its harmonic.
float tone(float w1, float w2, float h, float g) {
  // h must lie between 0 and g, as beyond g the square would grow again. Halfway, at h = 0.055 and
  // g = 0.11, decay is 0.5 and the level 0.25. Dividing by 1.25, the sum of both amplitudes, keeps
  // the result within -1 to 1.
  const float decay = 1.0f - h / g;
  return ((sine(w1 * h) + 0.25f * sine(w2 * h)) * ((decay * decay) * std::min(h / 0.005f, 1.0f))) /
         1.25f;
}

}  // namespace

void TrackEndNotifier::on_track_event(TrackEvent, const std::string&) {
  // End and error are reported alike, so a failed track also lets the queue move on.
  if (playback_) playback_(TrackEnded{token_});
}

asio::awaitable<void> playback_task(
    std::weak_ptr<DiscordCore> weak,
    std::shared_ptr<base::ChannelReceiver<PlaybackCommand>> commands) {
  PlaybackState state;
  for (;;) {
    if (weak.expired()) co_return;
    std::optional<PlaybackCommand> command = co_await commands->recv();
    if (!command) co_return;
    // The core is held only while a command is handled, never during the wait, so this task
    // doesn't keep it alive.
    std::shared_ptr<DiscordCore> core = weak.lock();
    if (!core) co_return;

    if (auto* play = std::get_if<Play>(&*command)) {
      state.track_token += 1;
      if (!state.call) {
        // With no call the chunk is dropped and counted as finished; otherwise the queue would
        // wait for an end that never comes.
        advance_after_chunk(*core);
        continue;
      }
      std::shared_ptr<VoiceConnection> call = state.call;
      VoiceConnectionGuard guard = co_await call->lock();
      std::shared_ptr<Track> track = call->play(pcm_to_wav(play->pcm));
      // The connection is locked just for the start of the track.
      guard.reset();
      track->add_event(TrackEvent::kEnd,
                       std::make_shared<TrackEndNotifier>(core->playback_tx, state.track_token));
      track->add_event(TrackEvent::kError,
                       std::make_shared<TrackEndNotifier>(core->playback_tx, state.track_token));
      // A previous track is released without being stopped.
      state.current_track = std::move(track);
      state.current_token = state.track_token;
    } else if (std::holds_alternative<StopTrack>(*command)) {
      state.stop_current();
    } else if (auto* set = std::get_if<SetCall>(&*command)) {
      // The track belongs to the old call, so it is stopped before the call is replaced, possibly
      // by none.
      state.stop_current();
      state.call = set->call;
    } else if (auto* ended = std::get_if<TrackEnded>(&*command)) {
      // Late ends are ignored: if track 5 has replaced track 4, TrackEnded{4} must not retire the
      // chunk that track 5 is playing.
      if (state.current_track && state.current_token == ended->token) {
        state.current_track.reset();
        advance_after_chunk(*core);
      }
    }
  }
}

std::vector<uint8_t> pcm_to_wav(const Pcm& pcm) {
  const uint32_t n = static_cast<uint32_t>(pcm.size());
  std::vector<uint8_t> out(44);
  out.reserve(44 + pcm.size());
  std::copy_n("RIFF", 4, out.begin());
  // The RIFF size leaves out its own first 8 bytes: 44 + n - 8 = n + 36.
  put_u32(out, 4, n + 36);
  std::copy_n("WAVE", 4, out.begin() + 8);
  std::copy_n("fmt ", 4, out.begin() + 12);
  put_u32(out, 16, 16);
  // Format 1 is plain integer PCM. The fields after it must agree with each other: 2 channels of
  // 16 bits make 4 bytes a frame, and 48000 frames make 192000 bytes a second.
  put_u16(out, 20, 1);
  put_u16(out, 22, 2);
  put_u32(out, 24, 48000);
  put_u32(out, 28, 192000);
  put_u16(out, 32, 4);
  put_u16(out, 34, 16);
  std::copy_n("data", 4, out.begin() + 36);
  put_u32(out, 40, n);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

Pcm chime_pcm() {
  // 0.31 s at 48000 frames a second: the second tone starts at 0.09 s and lasts 0.22 s.
  constexpr int kFrames = 14880;
  Pcm out;
  out.reserve(kFrames * 4);
  for (int j = 0; j < kFrames; ++j) {
    const float t = static_cast<float>(j) / 48000.0f;
    const float late = t - 0.09f;
    float s = 0.0f;
    // The first tone, 1318.5 Hz, ends at 0.11 s, so both sound together from 0.09 s on. The
    // literals 12412.433 and 24824.865 are the second tone's 1975.5 Hz times 2 pi and 4 pi, as in
    // the other branch.
    if (t < 0.11f) {
      s = tone(1318.5f * 6.2831855f, 1318.5f * 12.566371f, t, 0.11f);
      if (late >= 0.0f) s += tone(12412.433f, 24824.865f, late, 0.22f);
    } else if (late >= 0.0f && late < 0.22f) {
      s = tone(1975.5f * 6.2831855f, 1975.5f * 12.566371f, late, 0.22f);
    }
    // The sum of two tones may pass 1, hence the first clamp. Full level becomes 0.3 * 32767,
    // which is cut to 9830 and stored as 66 26.
    float v = std::clamp(s, -1.0f, 1.0f) * 0.3f * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    const auto sample = static_cast<int16_t>(v);
    const auto bits = static_cast<uint16_t>(sample);
    for (int c = 0; c < 2; ++c) {
      out.push_back(static_cast<uint8_t>(bits));
      out.push_back(static_cast<uint8_t>(bits >> 8));
    }
  }
  return out;
}

const Pcm& earcon_pcm() {
  // Built on the first call and kept until the program ends, so the reference stays valid.
  static const Pcm pcm = chime_pcm();
  return pcm;
}

uint64_t stop_speaking(DiscordCore& core) {
  // Sent ahead of the queue's notices, so the conversation task receives the stop before any event
  // that their delivery sends it.
  send_conversation(core, conversation::Stop{});
  std::vector<SpeechNotice> notices;
  uint64_t removed = 0;
  core.speech_queue.with([&](SpeechQueue& queue) {
    removed = queue.stop_all();
    notices = queue.take_notices();
  });
  deliver_speech_notices(std::move(notices), core.notice_targets());
  return removed;
}

std::optional<std::string> queue_answer(DiscordCore& core, uint64_t user, const std::string& text,
                                        conversation::TurnTimes times) {
  if (!current_voice_channel(core)) return std::nullopt;
  std::string id;
  std::vector<SpeechNotice> notices;
  // The request enters the queue, still without audio, before the worker gets the text, so the id
  // is known by the time speech for it arrives.
  core.speech_queue.with([&](SpeechQueue& queue) {
    id = queue.next_request_id();
    SpeechRequest request;
    request.id = id;
    queue.requests.push_back(std::move(request));
    core::log_debug(
        "play", [&] { return fmt::format("answer id={} queued={}", id, queue.requests.size()); });
    notices = queue.take_notices();
  });
  deliver_speech_notices(std::move(notices), core.notice_targets());
  send_conversation(core, conversation::AnswerQueued{id, times, user});

  std::vector<std::string> notes;
  if (core.settings.features.notes && core.notes_and_schedules) {
    // Notes are left out when the file slot is unfilled or holds a null pointer.
    if (const auto* file = core.notes_file.get(); file && *file) {
      notes = core.notes_and_schedules->notes_for_user(**file, user);
    }
  }
  if (!worker::send_reply(*core.worker_link, id, user, text, "voice", true, std::nullopt, notes)) {
    // No tts_done will ever come for this id: end the request now, so that
    // it does not hold the head of the queue, and let the conversation see
    // the answer as done.
    cancel_answer(core, id);
  }
  return id;
}

void cancel_answer(DiscordCore& core, const std::string& id) {
  std::vector<SpeechNotice> notices;
  core.speech_queue.with([&](SpeechQueue& queue) {
    queue.cancel_speech(id);
    notices = queue.take_notices();
  });
  deliver_speech_notices(std::move(notices), core.notice_targets());
}

std::optional<std::string> queue_clip(DiscordCore& core) {
  if (!current_voice_channel(core)) return std::nullopt;
  std::string id;
  std::vector<SpeechNotice> notices;
  core.speech_queue.with([&](SpeechQueue& queue) {
    // A copy, because the request takes its chunk over while the shared chime must stay whole for
    // later clips.
    Pcm earcon = earcon_pcm();
    id = queue.next_request_id();
    SpeechRequest request;
    request.id = id;
    request.chunks.emplace(0, std::move(earcon));
    // The clip is complete from the start and involves no worker, so said() is called here instead
    // of after a worker event.
    request.done = true;
    queue.requests.push_back(std::move(request));
    core::log_debug("play",
                    [&] { return fmt::format("clip id={} queued={}", id, queue.requests.size()); });
    queue.said();
    notices = queue.take_notices();
  });
  deliver_speech_notices(std::move(notices), core.notice_targets());
  return id;
}

}  // namespace halvik::discord
