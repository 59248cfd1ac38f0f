/*
 * Turns the gateway's decoded events into messages on the worker link, events for the conversation
 * task and calls to the voice driver. Chat handlers first drop channels the registry doesn't mark
 * readable, then forward the record, edit or deletion. The voice-state handler compares a user's
 * old and new channel with the bot's own, which it copies out of the core's current_voice. Slash
 * commands are filtered on the handler's side and then answered in a task that owns copies of what
 * it needs. The free coroutines at the end prepare the gateway options before a login and run the
 * client.
 */
#include "discord/gateway_events.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "base/time.hpp"
#include "core/log.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/slash_command.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_join.hpp"
#include "discord/voice_receive.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/rest.hpp"
#include "discord_client/websocket.hpp"

namespace halvik::discord {
namespace {

namespace asio = boost::asio;
namespace dc = discord_client;
namespace conv = conversation;

// 2015-01-01T00:00:00Z in Unix milliseconds, the zero point of Discord's IDs.
constexpr uint64_t kDiscordEpochMillis = 1420070400000ull;
constexpr int kApplicationCommand = 2;
constexpr int kSubCommand = 1;

// RFC 3339 text of a time in milliseconds since the Unix epoch (UTC).
std::string rfc3339_millis(uint64_t millis) {
  using namespace std::chrono;
  const sys_time<milliseconds> at{milliseconds(static_cast<int64_t>(millis))};
  // Splitting at midnight gives the date from the whole days and the clock time from the rest:
  // 1420070400001 becomes 2015-01-01T00:00:00.001Z.
  const auto day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> t{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     t.hours().count(), t.minutes().count(), t.seconds().count(),
                     t.subseconds().count());
}

}  // namespace

// The bits above the low 22 count milliseconds since Discord's epoch, so the ID 4194304 (1 << 22)
// gives 1420070400001.
uint64_t snowflake_millis(uint64_t id) { return (id >> 22) + kDiscordEpochMillis; }

BotEventHandler::BotEventHandler(std::shared_ptr<DiscordCore> core,
                                 std::function<void(const dc::Ready&)> ready_sender)
    : core_(std::move(core)), ready_sender_(std::move(ready_sender)) {}

// A channel missing from the registry counts as unreadable, the same as one whose entry has read
// switched off.
bool BotEventHandler::readable(uint64_t channel) const {
  auto it = core_->chat_registry.find(channel);
  return it != core_->chat_registry.end() && it->second.read;
}

void BotEventHandler::on_ready(const dc::Ready& ready) {
  if (ready_sender_) ready_sender_(ready);
}

void BotEventHandler::on_message(const dc::Message& message) {
  // Without the message-content intent Discord leaves the text of most messages empty, so nothing
  // is forwarded. Deletions skip this check because they carry only IDs.
  if (!core_->message_content.load() || !readable(message.channel_id)) return;
  // Null until the bot's ID has been filled in; record.own stays false for as long as it is.
  const uint64_t* bot = core_->bot_user_id.get();
  conv::ChatMessage record;
  record.name = dc::display_name(message.author, message.member ? &*message.member : nullptr);
  record.text = message.content;
  // The creation time is the message ID's own.
  const uint64_t created = snowflake_millis(message.id);
  record.time = message.timestamp.empty() ? rfc3339_millis(created) : message.timestamp;
  record.channel = message.channel_id;
  record.message_id = message.id;
  record.author = message.author.id;
  record.bot = message.author.bot;
  record.own = bot && *bot == message.author.id;
  // The integer division comes before the conversion, so the worker gets whole seconds:
  // 1420070400999 ms becomes 1420070400.0.
  const double ts = static_cast<double>(created / 1000);
  std::optional<uint64_t> to;
  // Only the bot's own replies name an addressee; for other authors `to` stays empty.
  if (record.own && message.referenced_author) to = message.referenced_author->id;
  worker::send_chat_message(*core_->worker_link, record.channel, record.message_id, record.author,
                            record.name, record.text, ts, to);
  // The worker has the bot's own message by now, but the conversation task must not receive it as
  // if a person had written it.
  if (record.own) return;
  core::log_debug("chat", [&] {
    return fmt::format("chat message in {} from {} chars={}", record.channel, record.author,
                       base::count_scalars(record.text));
  });
  // The record is moved away here, so this has to stay the last use of it.
  send_conversation(*core_, std::move(record));
}

void BotEventHandler::on_message_update(const dc::MessageUpdate& update) {
  // An update may leave the content out when something other than the text changed; there is then
  // no new text to send.
  if (!core_->message_content.load() || !readable(update.channel_id) || !update.content) return;
  core::log_debug("chat", [&] {
    return fmt::format("chat message {} edited in {}", update.id, update.channel_id);
  });
  worker::send_chat_edit(*core_->worker_link, update.channel_id, update.id, *update.content);
}

void BotEventHandler::on_message_delete(const dc::MessageDelete& deleted) {
  if (!readable(deleted.channel_id)) return;
  core::log_debug("chat", [&] {
    return fmt::format("chat message {} deleted in {}", deleted.id, deleted.channel_id);
  });
  worker::send_chat_delete(*core_->worker_link, deleted.channel_id, deleted.id);
}

void BotEventHandler::on_message_delete_bulk(const dc::MessageDeleteBulk& deleted) {
  if (!readable(deleted.channel_id)) return;
  core::log_debug("chat", [&] {
    return fmt::format("{} chat messages deleted in {}", deleted.ids.size(), deleted.channel_id);
  });
  // The worker link gets one deletion per ID, the same message as for a single delete.
  for (uint64_t id : deleted.ids) {
    worker::send_chat_delete(*core_->worker_link, deleted.channel_id, id);
  }
}

void BotEventHandler::on_voice_state_update(const std::optional<dc::VoiceState>& old,
                                            const dc::VoiceState& state) {
  // The voice driver follows the bot's own state for its connections.
  if (state.guild_id) {
    // Passed on for every user with a guild, ahead of the filters below, since the driver picks
    // out what concerns it.
    core_->voice_driver->on_voice_state_update(*state.guild_id, state.user_id, state.channel_id,
                                               state.session_id);
  }
  // Names are remembered for members anywhere in the guild, not just in the bot's channel, so a
  // later join can already find one. The name is built before the mutex is taken.
  if (state.member && state.member->user) {
    std::string name = dc::display_name(*state.member->user, &*state.member);
    core_->display_names.with(
        [&](std::map<uint64_t, std::string>& names) { names[state.user_id] = std::move(name); });
  }
  struct Where {
    std::shared_ptr<ReceiveState> receive;
    uint64_t channel = 0;
  };
  // Copies the channel and the receive state out under the mutex, so that the calls below run
  // without holding it. The result is empty when the bot is in no voice channel or the event
  // belongs to another guild.
  const auto where =
      core_->current_voice.with([&](const std::optional<CurrentVoice>& v) -> std::optional<Where> {
        if (!v || !state.guild_id || *state.guild_id != v->guild) return std::nullopt;
        return Where{v->receive, v->channel};
      });
  if (!where) return;
  const uint64_t* bot = core_->bot_user_id.get();
  if (bot && *bot == state.user_id) {
    // The bot was moved to another channel: the stored channel has to follow, or later joins and
    // leaves would be compared with the old one. A state without a channel changes nothing here.
    if (state.channel_id && *state.channel_id != where->channel) {
      core_->current_voice.with([&](std::optional<CurrentVoice>& v) {
        // Checked again because the mutex was free since the first look and the voice entry may
        // have been cleared meanwhile.
        if (v) v->channel = *state.channel_id;
      });
      report_voice(*core_);
    }
    return;
  }
  // Without an old state the user counts as having been elsewhere. Only a change of side matters:
  // a mute inside the channel gives true and true and sends nothing, while a move from the bot's
  // channel 7 to 8 gives true and false, a leave.
  const bool was_in = old && old->channel_id && *old->channel_id == where->channel;
  const bool is_in = state.channel_id && *state.channel_id == where->channel;
  if (!was_in && is_in) {
    if (is_heard(*core_, state.user_id)) {
      worker::send_member_join(*core_->worker_link, state.user_id,
                               display_name(*core_, state.user_id));
    }
  } else if (was_in && !is_in) {
    // The receive state is dropped for this speaker before the worker hears of the leave; the
    // pointer may be null.
    if (where->receive) forget_speaker(*where->receive, *core_, state.user_id);
    worker::send_member_leave(*core_->worker_link, state.user_id);
  }
}

bool BotEventHandler::wants_dispatch_json(std::string_view) const { return false; }

void BotEventHandler::on_warning(std::string_view text) {
  core::log(core::LogLevel::warn, "discord", text);
}

void BotEventHandler::on_voice_server_update(const dc::VoiceServerUpdate& update) {
  core_->voice_driver->on_voice_server_update(update.guild_id, update.token, update.endpoint);
}

void BotEventHandler::on_interaction(const dc::Interaction& interaction) {
  if (interaction.type != kApplicationCommand || !interaction.data) return;
  if (interaction.data->name != core_->settings.discord.command_name) return;
  if (!interaction.guild_id) return;
  // With no guild configured, the command is accepted from any guild.
  if (const auto& guild = core_->settings.discord.guild_id;
      guild && *guild != *interaction.guild_id)
    return;
  // handle_interaction dereferences the REST slot without a check and relies on this one; a filled
  // slot never empties again.
  if (!core_->rest.filled()) return;
  // Captures copies, because the task goes on after this handler has returned and its reference
  // parameter is gone.
  core_->runtime->spawn("slash command", [core = core_, interaction] {
    return handle_interaction(core, interaction);
  });
}

asio::awaitable<void> BotEventHandler::handle_interaction(std::shared_ptr<DiscordCore> core,
                                                          dc::Interaction interaction) {
  // Callers must have checked that the REST slot is filled and that the interaction has data and a
  // guild ID.
  std::shared_ptr<dc::RestClient> rest = *core->rest.get();
  std::string name;
  // The name stays empty when the first option is not a subcommand, and run_slash_command is
  // called with it all the same.
  if (!interaction.data->options.empty() && interaction.data->options.front().type == kSubCommand) {
    name = interaction.data->options.front().name;
  }
  const uint64_t user = interaction.invoker() ? interaction.invoker()->id : 0;
  core::log_debug("discord", [&] { return fmt::format("command {} from {}", name, user); });
  const bool ephemeral = core->settings.discord.ephemeral_replies;
  Result<void> ran =
      co_await run_slash_command(name, core, interaction, *interaction.guild_id, rest, ephemeral);
  if (ran) co_return;
  core::log(core::LogLevel::error, "discord",
            fmt::format("command {} failed: {}", name, ran.error()));
  base::Json failed_answer = {{"content", kCommandFailedAnswer}};
  // The command may have failed after its first response was made, so editing that one is tried
  // first. If the edit fails, perhaps because no response exists yet, a new one is created; its
  // result is ignored, as no other way to answer is left.
  auto edited = co_await rest->edit_original_interaction_response(interaction.token,
                                                                  std::move(failed_answer));
  if (edited) co_return;
  base::Json new_answer = reply_message(kCommandFailedAnswer, ephemeral);
  (void)co_await rest->create_interaction_response(interaction.id, interaction.token,
                                                   std::move(new_answer));
}

asio::awaitable<dc::GatewayOptions> with_gateway_bot(std::shared_ptr<dc::RestClient> rest,
                                                     dc::GatewayOptions options) {
  auto bot = co_await rest->get_gateway_bot();
  if (!bot) {
    core::log(core::LogLevel::warn, "discord",
              "GET /gateway/bot failed: " + bot.error().text + "; connecting to " + options.url +
                  " without Discord's session start limit");
    co_return options;
  }
  if (dc::parse_websocket_url(bot->url)) {
    options.url = bot->url;
  } else {
    core::log(core::LogLevel::warn, "discord",
              "GET /gateway/bot gave no WebSocket address (" + bot->url + "); connecting to " +
                  options.url);
  }
  const dc::SessionStartLimit& limit = bot->session_start_limit;
  options.session_start_limit = limit;
  if (limit.remaining <= 0) {
    // Adding 999 rounds the wait up to full seconds: 1500 ms is logged as 2 s, 1000 ms as 1 s. The
    // options are still returned; this function itself does not wait.
    core::log(core::LogLevel::warn, "discord",
              fmt::format("no gateway session starts left today; the login waits {} s for their "
                          "reset",
                          (limit.reset_after.count() + 999) / 1000));
  }
  core::log_debug("discord", [&] {
    return fmt::format("gateway {}: {} of {} session starts left, reset in {} ms, {} at once",
                       options.url, limit.remaining, limit.total, limit.reset_after.count(),
                       limit.max_concurrency);
  });
  co_return options;
}

asio::awaitable<void> gateway_task(std::shared_ptr<dc::Gateway> gateway,
                                   std::function<void(std::string)> errors) {
  // The pointer held by the coroutine keeps the client alive while it runs. A stop without an
  // error reports nothing, and `errors` may be empty.
  auto ran = co_await gateway->run();
  if (!ran && errors) errors(ran.error().text);
}

}  // namespace halvik::discord
