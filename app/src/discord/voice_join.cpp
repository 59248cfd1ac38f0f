/*
 * Takes the bot into and out of voice channels and tells the worker, the conversation and the
 * playback about it. Joining, leaving and the handling of a lost connection each hold the voice
 * lock to their end. The shared record is current_voice: whoever takes it out must run
 * leave_cleanup on it, and a join fills it again only once the driver is connected and the event
 * handlers are in place. Speech notices are collected under the queue's guard and delivered after
 * it is released.
 */
#include "discord/voice_join.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_receive.hpp"
#include "discord_client/cache.hpp"
#include "discord_client/rest.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;

constexpr int kVoiceChannelType = 2;
constexpr int kStageChannelType = 13;

// Reads and clears the record in one step under its guard, so a connection can be handed to
// clean-up only once.
std::optional<CurrentVoice> take_current_voice(DiscordCore& core) {
  return core.current_voice.with(
      [](std::optional<CurrentVoice>& v) { return std::exchange(v, std::nullopt); });
}

void deliver(DiscordCore& core, std::vector<SpeechNotice> notices) {
  deliver_speech_notices(std::move(notices), core.notice_targets());
}

}  // namespace

asio::awaitable<Result<void>> join_voice(std::shared_ptr<DiscordCore> core, uint64_t channel) {
  // Held until the coroutine ends: a second join waits here and then judges the state that this
  // one left behind.
  base::AsyncMutex::Guard held = co_await core->runtime->voice_lock.lock();

  HALVIK_CO_TRY_ASSIGN(std::shared_ptr<discord_client::RestClient> rest, discord_core(*core));
  // The channel is looked up and checked before anything is torn down, so a refused join leaves
  // the present connection as it was.
  auto fetched = co_await rest->get_channel(channel);
  if (!fetched) {
    co_return Error(fmt::format("{}: {}", "could not fetch the channel", fetched.error().text));
  }
  const discord_client::Channel& info = *fetched;
  if (!info.guild_id || (info.type != kVoiceChannelType && info.type != kStageChannelType)) {
    co_return Error(fmt::format("channel {} is not a voice channel", channel));
  }
  const uint64_t guild = *info.guild_id;
  // Without a configured server, a voice channel of any server is accepted.
  if (const auto configured = core->settings.discord.guild_id; configured && *configured != guild) {
    co_return Error(fmt::format("channel {} is not in the configured server", channel));
  }
  if (current_voice_channel(*core) == channel) co_return Ok();

  if (std::optional<CurrentVoice> old = take_current_voice(*core)) {
    const uint64_t old_guild = old->guild;
    if (old_guild == guild) {
      co_await leave_cleanup(core, std::move(*old), "moved", false);
      // The driver moves this same connection; the old handlers go.
      if (std::shared_ptr<VoiceConnection> conn = core->voice_driver->get(guild)) {
        VoiceConnectionGuard locked = co_await conn->lock();
        // Handlers left in place would run beside the new ones, so a packet could be handled
        // twice, once on the old receive state.
        conn->remove_all_global_events();
      }
    } else {
      co_await leave_cleanup(core, std::move(*old), "moved", true);
    }
  }

  auto joined = co_await core->voice_driver->join(guild, channel);
  // By now the previous connection has been cleaned up, so a failed join leaves the bot in no
  // channel. The driver may still hold a half-made connection; removing it may fail too, and that
  // result is ignored.
  if (!joined) {
    std::string text =
        fmt::format("could not connect to voice channel {}: {}", channel, joined.error());
    (void)co_await core->voice_driver->remove(guild);
    co_return Error(std::move(text));
  }
  std::shared_ptr<VoiceConnection> conn = *joined;

  // Made anew for each join. Its address also identifies the connection: driver_disconnect_task
  // compares it with the one in current_voice.
  auto receive = std::make_shared<ReceiveState>();
  {
    VoiceConnectionGuard locked = co_await conn->lock();
    for (VoiceEventKind kind :
         {VoiceEventKind::kSpeakingStateUpdate, VoiceEventKind::kRtpPacket,
          VoiceEventKind::kClientDisconnect, VoiceEventKind::kDriverDisconnect}) {
      conn->add_global_event(kind, std::make_shared<ReceiveHandler>(core, receive));
    }
  }

  // Shared with the flush task, which ends once leave_cleanup sets it to false.
  auto listening = std::make_shared<std::atomic<bool>>(true);
  core->runtime->spawn("silence flush",
                       [weak = std::weak_ptr<DiscordCore>(core), receive, listening]() {
                         return flush_silent_speakers(weak, receive, listening);
                       });
  // fetch_add returns the value before the addition: with 4 stored, this join is session 5.
  const uint64_t session = core->voice_session.fetch_add(1) + 1;
  // Must come before report_voice, which does nothing while the record is empty.
  core->current_voice.with([&](std::optional<CurrentVoice>& v) {
    v = CurrentVoice{receive, listening, guild, channel};
  });
  core->playback_tx(SetCall{conn});
  report_voice(*core);
  core::log_debug("voice", [&] { return fmt::format("joined voice {}", channel); });
  send_conversation(*core, conversation::VoiceJoined{guild, channel, session});
  // The notice is owed again after every join. If the worker is not connected yet, notice_pending
  // stays true and a later speak_join_notice can still queue it.
  core->transcription_notice.with([](TranscriptionNoticeState& notice) {
    notice.notice_id.reset();
    notice.notice_pending = true;
  });
  speak_join_notice(*core);
  co_return Ok();
}

asio::awaitable<bool> leave_voice(std::shared_ptr<DiscordCore> core, std::string reason) {
  base::AsyncMutex::Guard held = co_await core->runtime->voice_lock.lock();
  std::optional<CurrentVoice> value = take_current_voice(*core);
  if (!value) co_return false;
  co_await leave_cleanup(core, std::move(*value), std::move(reason), true);
  co_return true;
}

asio::awaitable<void> driver_disconnect_task(std::shared_ptr<DiscordCore> core,
                                             std::shared_ptr<ReceiveState> receive) {
  base::AsyncMutex::Guard held = co_await core->runtime->voice_lock.lock();
  std::optional<CurrentVoice> value =
      core->current_voice.with([&](std::optional<CurrentVoice>& v) -> std::optional<CurrentVoice> {
        // While this task waited for the lock, a leave may have emptied the record or a new join
        // replaced it. A new join has another ReceiveState, so its connection is left alone.
        if (!v || v->receive != receive) return std::nullopt;
        return std::exchange(v, std::nullopt);
      });
  if (value) co_await leave_cleanup(core, std::move(*value), "disconnected", true);
}

asio::awaitable<void> leave_cleanup(std::shared_ptr<DiscordCore> core, CurrentVoice value,
                                    std::string reason, bool remove) {
  // From here on the flush task stops at its next check.
  value.listening->store(false);
  core->utterances.with([](auto& u) { u.clear(); });
  send_conversation(*core, conversation::Stop{});
  (void)stop_on_leave(*core);
  // With notice_pending cleared, speak_join_notice queues nothing until the next join.
  core->transcription_notice.with([](TranscriptionNoticeState& notice) {
    notice.notice_id.reset();
    notice.notice_pending = false;
  });
  core->playback_tx(SetCall{nullptr});

  PacketCounters counters;
  std::set<uint64_t> forwarded;
  {
    // Voice events may still arrive, so the counters and the set are taken under the receive
    // mutex; the messages are sent after it is released.
    std::lock_guard lock(value.receive->mutex);
    counters = sum_counters(*value.receive);
    forwarded = std::exchange(value.receive->forwarded, {});
  }
  for (uint64_t user : forwarded) {
    worker::send_speaker_leave(*core->worker_link, std::to_string(user));
  }
  core->heard_speakers.with([](HeardSpeakers& s) { s.heard.clear(); });
  worker::send_voice_leave(*core->worker_link);
  // Skipped for a move within one server, where the driver's join reuses the connection. The
  // result is ignored because the driver may already have lost it.
  if (remove) (void)co_await core->voice_driver->remove(value.guild);
  core::log_debug("voice", [&] {
    return fmt::format("left voice {} reason={} packets lost={} late={} bad={}", value.channel,
                       reason, counters.lost, counters.late, counters.bad);
  });
  // `reason` is moved away here, so the log line that prints it has to come first.
  send_conversation(*core, conversation::Reset{std::move(reason), value.guild, value.channel});
}

void report_voice(DiscordCore& core) {
  const auto where = core.current_voice.with(
      [](const std::optional<CurrentVoice>& v) -> std::optional<std::pair<uint64_t, uint64_t>> {
        if (!v) return std::nullopt;
        return std::pair{v->guild, v->channel};
      });
  if (!where) return;
  const auto [guild, channel] = *where;
  worker::send_voice_join(*core.worker_link, channel);

  std::vector<uint64_t> members;
  // Without a cache, or when it lacks this server, only the channel is reported and no members.
  if (const auto* cache = core.gateway_cache.get(); cache && (*cache)->has_guild(guild)) {
    for (const auto& state : (*cache)->voice_states(guild)) {
      if (state.channel_id && *state.channel_id == channel) members.push_back(state.user_id);
    }
  }
  const uint64_t* bot = core.bot_user_id.get();
  size_t count = 0;
  for (uint64_t user : members) {
    if (bot && *bot == user) continue;
    if (!core.settings.voice.listen_to_bots) {
      if (const auto* cache = core.gateway_cache.get()) {
        // A user missing from the cache counts as a person and is reported.
        if (auto cached = (*cache)->user(user); cached && cached->bot) continue;
      }
    }
    worker::send_member_join(*core.worker_link, user, display_name(core, user));
    count += 1;
  }
  core::log_debug("voice", [&] {
    return fmt::format("reported voice {} with {} members to the worker", where->second, count);
  });
}

void speak_join_notice(DiscordCore& core) {
  if (!current_voice_channel(core)) return;
  if (!worker::worker_status(*core.worker_link)) return;
  std::vector<SpeechNotice> notices;
  // The queue's guard is taken first and the notice's inside it. The id is stored before the
  // queue's guard is released, so nobody can take a notice about this request before its id is
  // known here.
  core.speech_queue.with([&](SpeechQueue& queue) {
    core.transcription_notice.with([&](TranscriptionNoticeState& notice) {
      // A stored id means the notice is already in flight, so repeated calls queue it only once.
      if (notice.notice_pending && !notice.notice_id) {
        notice.notice_id = queue.say(core.settings.voice.join_notice);
      }
    });
    notices = queue.take_notices();
  });
  // Both guards are released by now, as delivery takes the notice's guard itself.
  deliver(core, std::move(notices));
}

uint64_t stop_on_leave(DiscordCore& core) {
  std::vector<SpeechNotice> notices;
  uint64_t removed = 0;
  core.speech_queue.with([&](SpeechQueue& queue) {
    removed = queue.stop_all();
    notices = queue.take_notices();
  });
  deliver(core, std::move(notices));
  return removed;
}

}  // namespace halvik::discord
