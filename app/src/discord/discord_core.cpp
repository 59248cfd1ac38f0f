/*
 * Builds the Discord core, starts its two standing tasks and answers questions from its state.
 * new_discord_core makes a playback and a conversation channel, gives the core the sending ends,
 * the playback task one receiver and the caller the other. The stores, the journal, the REST
 * client, the gateway cache and the bot's ID arrive later through the setters, bind_gateway_client
 * and gateway_ready. The lookups therefore check for a missing value and fall back to an empty
 * list, a plain number or an error.
 */
#include "discord/discord_core.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "discord/core_runtime.hpp"
#include "discord/playback.hpp"
#include "discord/voice_driver.hpp"
#include "discord/worker_routing.hpp"
#include "discord_client/cache.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/rest.hpp"
#include "discord_client/types.hpp"

namespace halvik::discord {

// tasks is built from the executor member, so executor must stay declared before it.
CoreRuntime::CoreRuntime(boost::asio::io_context& io_context)
    : io(io_context), executor(io_context.get_executor()), tasks(executor) {}

// Without a close before (an error path): what still runs is cancelled and
// ends by itself.
CoreRuntime::~CoreRuntime() { tasks.cancel(); }

boost::asio::awaitable<void> close_core_tasks(DiscordCore& core) {
  if (core.runtime) co_await core.runtime->tasks.close();
}

std::vector<std::string> core_tasks(const DiscordCore& core) {
  return core.runtime ? core.runtime->tasks.children() : std::vector<std::string>{};
}

// speech_queue is built from the members worker_link and playback_tx, as the parameters have been
// moved from by then; both must be declared before it. The runtime and the voice driver are still
// empty after this and are set by new_discord_core.
DiscordCore::DiscordCore(const base::Clock& clock_ref, core::Settings settings_value,
                         std::string token, worker::WorkerClientRef link, PlaybackSender playback,
                         ConversationSender conversation)
    : clock(clock_ref),
      settings(std::move(settings_value)),
      bot_token(std::move(token)),
      worker_link(std::move(link)),
      conversation_tx(std::move(conversation)),
      playback_tx(std::move(playback)),
      speech_queue(std::in_place, clock_ref, speech_worker_link(worker_link), playback_tx) {
  heard_speakers.with([&](HeardSpeakers& h) { h.max_speakers = settings.voice.max_speakers; });
  for (const ChatChannelEntry& entry : settings.chat_channels) {
    // When the settings list a channel ID twice, the later entry replaces the earlier one,
    // permissions included.
    chat_registry.insert_or_assign(entry.id, entry);
  }
}

DiscordCore::~DiscordCore() {
  // The tasks that hold only a weak reference end now rather than at their
  // next message.
  if (runtime) runtime->tasks.cancel();
}

NewDiscordCore new_discord_core(boost::asio::io_context& io, const base::Clock& clock,
                                core::Settings settings, std::string bot_token,
                                worker::WorkerClientRef worker_link,
                                worker::WorkerEventReceiver worker_events,
                                DiscordCoreServices services) {
  auto [conversation_sender, conversation_receiver] =
      base::make_channel<conversation::ConversationEvent>();
  auto [playback_sender, playback_receiver] = base::make_channel<PlaybackCommand>();
  ConversationSender conversation_tx =
      [tx = conversation_sender](conversation::ConversationEvent e) { tx.send(std::move(e)); };
  PlaybackSender playback_tx = [tx = playback_sender](PlaybackCommand c) { tx.send(std::move(c)); };

  auto core = std::make_shared<DiscordCore>(clock, std::move(settings), std::move(bot_token),
                                            std::move(worker_link), std::move(playback_tx),
                                            std::move(conversation_tx));
  core->runtime = std::make_unique<CoreRuntime>(io);
  // A driver given by the caller wins; the default one is built only without it.
  core->voice_driver =
      services.voice_driver ? std::move(services.voice_driver) : new_voice_driver(io);
  core->notes_and_schedules = std::move(services.notes_and_schedules);
  core->action_tasks = std::move(services.action_tasks);
  core->screen_control = std::move(services.screen_control);

  // The tasks get a weak reference because the core owns the runtime and the runtime owns the
  // tasks: a strong one would close the circle and keep the core alive. They are started last,
  // when the driver and the services are in place.
  std::weak_ptr<DiscordCore> weak = core;
  core->runtime->spawn(
      "playback",
      [weak, commands = std::make_shared<base::ChannelReceiver<PlaybackCommand>>(
                 std::move(playback_receiver))]() { return playback_task(weak, commands); });
  core->runtime->spawn(
      "worker events",
      [weak, events = std::make_shared<worker::WorkerEventReceiver>(std::move(worker_events))]() {
        return worker_event_task(weak, events);
      });
  return NewDiscordCore{std::move(core), std::move(conversation_receiver)};
}

void set_schedule_store(DiscordCore& core, std::shared_ptr<const std::filesystem::path> path) {
  core.schedules_file.set(std::move(path));
}
void set_notes_store(DiscordCore& core, std::shared_ptr<const std::filesystem::path> path) {
  core.notes_file.set(std::move(path));
}
// The chat and screen tasks also test the pointer itself, so setting null leaves the journal off.
void set_activity_log(DiscordCore& core, std::shared_ptr<core::ActivityLog> log) {
  core.activity_log.set(std::move(log));
}

void bind_gateway_client(DiscordCore& core, std::shared_ptr<discord_client::RestClient> rest,
                         std::shared_ptr<discord_client::Gateway> gateway) {
  // Set even without a gateway: REST actions then work, while names and voice members have no
  // cache to read.
  core.rest.set(std::move(rest));
  if (gateway) {
    core.gateway_cache.set(gateway->cache());
    core.voice_driver->attach_gateway(gateway);
    // Kept weakly, so the core does not prolong the gateway's life through this; shutdown_gateway
    // does nothing once the gateway is gone.
    core.shard_manager.set(std::weak_ptr<discord_client::Gateway>(gateway));
  }
}

void gateway_ready(DiscordCore& core, const discord_client::User& bot) {
  // Must come before report_chat_channels, which reads the ID back from the core.
  core.bot_user_id.set(bot.id);
  core.voice_driver->set_user_id(bot.id);
  report_chat_channels(core);
  core::log_debug("discord", [&] {
    return fmt::format("logged in as {} chatContent={}", bot.id,
                       core.message_content.load() ? "true" : "false");
  });
  std::string tag = bot.username;
  // A discriminator of "0" marks an account without one. "bot" with "0421" becomes "bot#0421",
  // with "0" it stays "bot".
  if (!bot.discriminator.empty() && bot.discriminator != "0") tag += "#" + bot.discriminator;
  send_conversation(core, conversation::BotIdentity{std::move(tag), bot.id});
}

void shutdown_gateway(DiscordCore& core) {
  if (const auto* weak = core.shard_manager.get()) {
    if (auto gateway = weak->lock()) gateway->shutdown();
  }
}

// A REST client that has been set is what counts as started, so callers get the error until
// bind_gateway_client has run.
Result<std::shared_ptr<discord_client::RestClient>> discord_core(const DiscordCore& core) {
  if (const auto* rest = core.rest.get()) return *rest;
  return Error("the Discord core has not been started");
}

std::optional<uint64_t> current_voice_channel(const DiscordCore& core) {
  return core.current_voice.with(
      [](const std::optional<CurrentVoice>& v) -> std::optional<uint64_t> {
        if (!v) return std::nullopt;
        return v->channel;
      });
}

// The bot itself is never heard, even when listening to bots is on. A user the cache does not know
// counts as a person and is heard.
bool is_heard(const DiscordCore& core, uint64_t user) {
  if (const uint64_t* bot = core.bot_user_id.get(); bot && *bot == user) return false;
  if (core.settings.voice.listen_to_bots) return true;
  const auto* cache = core.gateway_cache.get();
  if (!cache) return true;
  const auto cached = (*cache)->user(user);
  return !cached || !cached->bot;
}

// Tries the stored names first, then the member in the guild, then the bare user, and last the ID
// as digits. A name once stored is returned from then on without asking the cache again.
std::string display_name(DiscordCore& core, uint64_t user) {
  if (auto stored = core.display_names.with(
          [&](const std::map<uint64_t, std::string>& names) -> std::optional<std::string> {
            auto it = names.find(user);
            if (it == names.end()) return std::nullopt;
            return it->second;
          })) {
    return *stored;
  }
  std::optional<uint64_t> guild =
      core.current_voice.with([](const std::optional<CurrentVoice>& v) -> std::optional<uint64_t> {
        if (!v) return std::nullopt;
        return v->guild;
      });
  // Outside a voice channel the guild from the settings decides whose member names apply.
  if (!guild) guild = core.settings.discord.guild_id;

  std::optional<std::string> name;
  if (const auto* cache = core.gateway_cache.get(); cache && user != 0) {
    std::optional<discord_client::Member> member;
    if (guild && (*cache)->has_guild(*guild)) member = (*cache)->member(*guild, user);
    if (member && member->user) {
      name = discord_client::display_name(*member->user, &*member);
    } else if (auto cached = (*cache)->user(user)) {
      name = discord_client::display_name(*cached);
    }
  }
  // The digits are not stored, so a later call can still find the real name once the cache has it.
  if (!name) return std::to_string(user);
  core.display_names.with([&](std::map<uint64_t, std::string>& names) { names[user] = *name; });
  return *name;
}

std::vector<std::pair<uint64_t, std::string>> voice_members(DiscordCore& core) {
  // Guild and channel are read in one go, so both belong to the same voice connection even if it
  // changes meanwhile.
  const auto where = core.current_voice.with(
      [](const std::optional<CurrentVoice>& v) -> std::optional<std::pair<uint64_t, uint64_t>> {
        if (!v) return std::nullopt;
        return std::pair{v->guild, v->channel};
      });
  if (!where) return {};
  const auto* cache = core.gateway_cache.get();
  if (!cache || !(*cache)->has_guild(where->first)) return {};
  std::vector<uint64_t> ids;
  for (const auto& state : (*cache)->voice_states(where->first)) {
    if (state.channel_id && *state.channel_id == where->second) ids.push_back(state.user_id);
  }
  std::vector<std::pair<uint64_t, std::string>> out;
  for (uint64_t id : ids) {
    // Drops the bot itself, and other known bots unless listening to bots is on.
    if (!is_heard(core, id)) continue;
    out.emplace_back(id, display_name(core, id));
  }
  return out;
}

// Keeps the settings' order and, unlike the registry, repeated IDs.
std::vector<worker::ChatChannelView> chat_channel_views(const core::Settings& settings) {
  std::vector<worker::ChatChannelView> out;
  for (const ChatChannelEntry& e : settings.chat_channels) {
    // Values are matched by position, so their order must follow the declaration of
    // ChatChannelView.
    out.push_back(worker::ChatChannelView{e.id, e.name, e.description, e.read, e.send, e.edit,
                                          e.react, e.delete_messages, e.pin});
  }
  return out;
}

void report_chat_channels(DiscordCore& core) {
  // Before gateway_ready has set the ID, the report goes out without one.
  std::optional<uint64_t> bot;
  if (const uint64_t* id = core.bot_user_id.get()) bot = *id;
  worker::send_chat_channels(*core.worker_link, bot, chat_channel_views(core.settings));
}

void send_conversation(DiscordCore& core, conversation::ConversationEvent event) {
  // A core built with an empty sender drops the event.
  if (core.conversation_tx) core.conversation_tx(std::move(event));
}

}  // namespace halvik::discord
