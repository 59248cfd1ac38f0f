#include "core/settings.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"
#include "core/settings/config_file.hpp"
#include "core/settings/sections.hpp"
#include "core/settings/value_kinds.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace halvik::core {
namespace {

using base::Json;

// The running program's file does not change while it runs; it is looked up
// once, since settings are read on every use.
const std::optional<std::filesystem::path>& running_program() {
  static const std::optional<std::filesystem::path> program =
      []() -> std::optional<std::filesystem::path> {
    auto path = platform::executable_path();
    if (!path) return std::nullopt;
    return *path;
  }();
  return program;
}

bool is_valid_command_name(std::string_view name) {
  std::u32string chars = base::to_u32(name);
  if (chars.empty() || chars.size() > 32) return false;
  for (char32_t c : chars) {
    if (c == '-' || c == '_') continue;
    if (!is_unicode_alphanumeric(c)) return false;
  }
  return base::to_lower(name) == name;
}

// Whether the address after its http:// or https:// prefix names a host: the
// part before the first "/", "?" or "#" must not be empty.
bool has_host(std::string_view url) {
  std::string_view rest = url.substr(url.find("//") + 2);
  size_t end = rest.find_first_of("/?#");
  return !rest.substr(0, end).empty();
}

// Step 11: the chatChannels list.
Result<std::vector<ChatChannelEntry>> parse_chat_channels(const Json& root) {
  std::vector<ChatChannelEntry> entries;
  const Json* list = find_member(&root, "chatChannels");
  if (list == nullptr) return entries;
  if (!list->is_array()) return Error("chatChannels must be a list");
  entries.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    std::string l = "chatChannels[" + std::to_string(i) + "]";
    if (!item.is_object()) return Error(l + " must be an object");
    ChatChannelEntry entry;
    const Json* id_value = find_member(&item, "id");
    std::optional<DiscordId> id = id_value ? parse_discord_id(*id_value) : std::nullopt;
    if (!id) return Error(l + ".id must be a Discord channel ID");
    for (const ChatChannelEntry& earlier : entries) {
      if (earlier.id == *id) return Error(l + ".id is listed twice");
    }
    entry.id = *id;

    HALVIK_TRY_ASSIGN(auto name, read_text(&item, "name", l, ""));
    entry.name = std::move(name);
    HALVIK_TRY_ASSIGN(auto description, read_text(&item, "description", l, ""));
    entry.description = std::move(description);

    struct Flag {
      const char* key;
      bool ChatChannelEntry::*field;
      bool fallback;
    };
    static constexpr Flag kFlags[] = {{"read", &ChatChannelEntry::read, true},
                                      {"send", &ChatChannelEntry::send, true},
                                      {"edit", &ChatChannelEntry::edit, true},
                                      {"react", &ChatChannelEntry::react, true},
                                      {"delete", &ChatChannelEntry::delete_messages, false},
                                      {"pin", &ChatChannelEntry::pin, false}};
    for (const Flag& f : kFlags) {
      HALVIK_TRY_ASSIGN(auto flag, read_bool(&item, f.key, l, f.fallback));
      entry.*f.field = flag;
    }

    HALVIK_TRY_ASSIGN(auto answer, read_text(&item, "answer", l, "wakeWord"));
    if (answer == "wakeWord") {
      entry.answer = AnswerMode::kWakeWord;
    } else if (answer == "everything") {
      entry.answer = AnswerMode::kEverything;
    } else {
      return Error(l + ".answer must be wakeWord or everything");
    }

    HALVIK_TRY_ASSIGN(auto sync, read_bool(&item, "syncDiscord", l, true));
    entry.sync_discord = sync;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool is_sending_channel(const std::vector<ChatChannelEntry>& channels, DiscordId id) {
  return std::any_of(channels.begin(), channels.end(),
                     [&](const ChatChannelEntry& c) { return c.id == id && c.send; });
}

}  // namespace

CallSettings default_call_settings() { return CallSettings{}; }

Settings default_settings(const std::optional<std::filesystem::path>& program) {
  Settings s;
  s.call.wake_words = s.voice.wake_words;
  s.voice_worker.cwd = default_worker_dir(program);
  return s;
}

Settings default_settings() { return default_settings(running_program()); }

Result<LlmSettings> parse_llm_settings(const Json& root, std::uint32_t default_context,
                                       std::uint16_t default_port) {
  HALVIK_TRY_ASSIGN(const Json* s, read_section(root, "llm"));
  LlmSettings out;
  out.context = default_context;
  out.port = default_port;

  if (const Json* url = find_member(s, "url"); url != nullptr && !url->is_null()) {
    if (!url->is_string()) return Error("llm.url must be an http(s) address or null");
    std::string text = url->get<std::string>();
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
      return Error("llm.url must be an http(s) address or null");
    }
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Removing the slashes of "https://" itself would leave "https:", an
    // address without a host.
    if (!text.starts_with("http://") && !text.starts_with("https://")) {
      return Error("llm.url must be an http(s) address with a host or null");
    }
    if (!has_host(text)) return Error("llm.url must be an http(s) address with a host or null");
    out.url = std::move(text);
  }

  HALVIK_TRY_ASSIGN(auto port, read_integer(s, "port", default_port, 1024, 65535,
                                            "llm.port must be an integer 1024-65535"));
  out.port = static_cast<std::uint16_t>(port);

  HALVIK_TRY_ASSIGN(auto context, read_integer(s, "context", default_context, 4096, 262144,
                                               "llm.context must be an integer 4096-262144"));
  out.context = static_cast<std::uint32_t>(context);
  return out;
}

Result<Settings> parse_settings(const Json& value,
                                const std::optional<std::filesystem::path>& program) {
  if (!value.is_object()) return Error("settings must be a JSON object");
  static const Settings defaults;
  Settings out;

  HALVIK_TRY_ASSIGN(const Json* discord, read_section(value, "discord"));
  HALVIK_TRY_ASSIGN(const Json* voice, read_section(value, "voice"));
  HALVIK_TRY_ASSIGN(const Json* worker, read_section(value, "voiceWorker"));

  // discord.commandName
  HALVIK_TRY_ASSIGN(auto command,
                    read_text(discord, "commandName", "discord", defaults.discord.command_name));
  if (!is_valid_command_name(command)) {
    return Error("discord.commandName must be 1-32 lowercase letters, digits, - or _");
  }
  out.discord.command_name = std::move(command);

  // voice.maxSpeakers, voice.wakeWords
  HALVIK_TRY_ASSIGN(auto speakers,
                    read_integer(voice, "maxSpeakers", defaults.voice.max_speakers, 1, 10,
                                 "voice.maxSpeakers must be an integer 1-10"));
  out.voice.max_speakers = speakers;

  HALVIK_TRY_ASSIGN(auto wake,
                    read_text_list(voice, "wakeWords", "voice", defaults.voice.wake_words));
  out.voice.wake_words = trim_items(std::move(wake));

  // call, response
  HALVIK_TRY_ASSIGN(auto call,
                    parse_call_settings(value, out.voice.wake_words, default_call_settings()));
  out.call = std::move(call.call);
  out.chat_wake_words = std::move(call.chat_wake_words);

  HALVIK_TRY_ASSIGN(auto response, parse_response_settings(value, ResponseSettings{}));
  out.response = std::move(response);

  // voice.joinNotice
  HALVIK_TRY_ASSIGN(auto notice,
                    read_text(voice, "joinNotice", "voice", defaults.voice.join_notice));
  std::string trimmed_notice = base::trim_white_space(notice);
  if (trimmed_notice.empty()) {
    return Error("voice.joinNotice must not be empty: people must be told they are transcribed");
  }
  if (base::count_scalars(trimmed_notice) > 2000) {
    return Error("voice.joinNotice must be at most 2000 characters");
  }
  out.voice.join_notice = std::move(trimmed_notice);

  // voice.tts.speed
  const Json* tts = nullptr;
  if (voice != nullptr) {
    HALVIK_TRY_ASSIGN(auto tts_r, read_section(*voice, "tts", "voice.tts"));
    tts = tts_r;
  }
  HALVIK_TRY_ASSIGN(auto speed, read_number(tts, "speed", defaults.voice.tts_speed, 0.5, 2.0,
                                            "voice.tts.speed must be a number 0.5-2.0"));
  out.voice.tts_speed = speed;

  // voice.stt
  if (const Json* stt = find_member(voice, "stt"); stt != nullptr) {
    if (!stt->is_object()) return Error("voice.stt must be an object");
    out.voice.stt = *stt;
  }

  // chatChannels
  HALVIK_TRY_ASSIGN(auto channels, parse_chat_channels(value));
  out.chat_channels = std::move(channels);

  // collect, then its notice channel
  HALVIK_TRY_ASSIGN(out.collect, parse_collect_settings(value, CollectSettings{}));
  if (out.collect.notify_channel &&
      !is_sending_channel(out.chat_channels, *out.collect.notify_channel)) {
    return Error("collect.notifyChannel must be a registered chat channel with sending on");
  }

  // schedule
  HALVIK_TRY_ASSIGN(auto schedule_r, read_section(value, "schedule"));
  HALVIK_TRY_ASSIGN(auto schedule_channel,
                    read_id_or_null(schedule_r, "chatChannel", "schedule",
                                    defaults.schedule_chat_channel, "a Discord channel ID"));
  out.schedule_chat_channel = schedule_channel;
  if (out.schedule_chat_channel &&
      !is_sending_channel(out.chat_channels, *out.schedule_chat_channel)) {
    return Error("schedule.chatChannel must be a registered chat channel with sending on");
  }

  // discord IDs and replies
  HALVIK_TRY_ASSIGN(auto guild, read_id_or_null(discord, "guildId", "discord",
                                                defaults.discord.guild_id, "a Discord server ID"));
  out.discord.guild_id = guild;
  HALVIK_TRY_ASSIGN(auto voice_channel,
                    read_id_or_null(discord, "voiceChannelId", "discord",
                                    defaults.discord.voice_channel_id, "a Discord channel ID"));
  out.discord.voice_channel_id = voice_channel;
  HALVIK_TRY_ASSIGN(auto ephemeral, read_bool(discord, "ephemeralReplies", "discord",
                                              defaults.discord.ephemeral_replies));
  out.discord.ephemeral_replies = ephemeral;

  // voice.listenToBots, voice.record
  HALVIK_TRY_ASSIGN(auto bots,
                    read_bool(voice, "listenToBots", "voice", defaults.voice.listen_to_bots));
  out.voice.listen_to_bots = bots;
  HALVIK_TRY_ASSIGN(auto record, read_bool(voice, "record", "voice", defaults.voice.record));
  out.voice.record = record;

  // voiceWorker
  HALVIK_TRY_ASSIGN(auto python,
                    read_text(worker, "python", "voiceWorker", defaults.voice_worker.python));
  out.voice_worker.python = std::move(python);
  std::optional<std::string> cwd;
  if (const Json* c = find_member(worker, "cwd"); c != nullptr) {
    if (!c->is_string()) return Error("voiceWorker.cwd must be a string");
    cwd = c->get<std::string>();
  }
  out.voice_worker.cwd = worker_dir(cwd, program);
  HALVIK_TRY_ASSIGN(auto args, read_text_list(worker, "args", "voiceWorker", {}));
  out.voice_worker.args = std::move(args);

  // memory
  if (const Json* memory = find_member(&value, "memory"); memory != nullptr) {
    if (!memory->is_object()) return Error("memory must be an object");
    out.memory = *memory;
  }

  // llm
  HALVIK_TRY_ASSIGN(auto llm, parse_llm_settings(value, defaults.llm.context, defaults.llm.port));
  out.llm = std::move(llm);

  // features
  HALVIK_TRY_ASSIGN(auto features_r, read_section(value, "features"));
  {
    struct Switch {
      const char* key;
      bool FeatureSwitches::*field;
    };
    static constexpr Switch kSwitches[] = {
        {"weather", &FeatureSwitches::weather},   {"webSearch", &FeatureSwitches::web_search},
        {"meals", &FeatureSwitches::meals},       {"collect", &FeatureSwitches::collect},
        {"browser", &FeatureSwitches::browser},   {"browserShare", &FeatureSwitches::browser_share},
        {"schedule", &FeatureSwitches::schedule}, {"notes", &FeatureSwitches::notes},
        {"screen", &FeatureSwitches::screen}};
    for (const Switch& sw : kSwitches) {
      HALVIK_TRY_ASSIGN(auto on,
                        read_bool(features_r, sw.key, "features", defaults.features.*sw.field));
      out.features.*sw.field = on;
    }
  }

  // mcpServers, game, pcControl
  HALVIK_TRY_ASSIGN(auto servers, parse_mcp_servers(value));
  out.mcp_servers = std::move(servers);

  HALVIK_TRY_ASSIGN(auto game, parse_game_settings(value, GameSettings{}));
  out.game = std::move(game);

  HALVIK_TRY_ASSIGN(auto pc, parse_pc_control_settings(value, PcControlSettings{}));
  out.pc_control = std::move(pc);

  // app
  HALVIK_TRY_ASSIGN(auto app_r, read_section(value, "app"));
  HALVIK_TRY_ASSIGN(auto close, read_text(app_r, "closeButton", "app", "quit"));
  if (close != "tray" && close != "quit") return Error("app.closeButton must be tray or quit");
  out.close_to_tray = close == "tray";

  // brain
  HALVIK_TRY_ASSIGN(auto brain_r, read_section(value, "brain"));
  if (const Json* loc = find_member(brain_r, "location"); loc != nullptr) {
    if (!loc->is_string()) return Error("brain.location must be a string");
    std::string location = base::trim_white_space(loc->get_ref<const std::string&>());
    if (base::count_scalars(location) > 100) {
      return Error("brain.location must be at most 100 characters");
    }
    out.brain_location =
        location.empty() ? std::nullopt : std::optional<std::string>(std::move(location));
  }
  return out;
}

Result<Settings> parse_settings(const Json& value) {
  return parse_settings(value, running_program());
}

Result<Settings> load_settings(const std::filesystem::path& path) {
  ConfigFileRead read = read_config_file(path);
  if (read.status == ConfigFileRead::Status::kMissing) return default_settings();
  if (read.status == ConfigFileRead::Status::kFailed) {
    return Error("could not read " + platform::path_text(path) + ": " + read.error);
  }
  base::JsonReadOptions options;
  options.skip_bom = true;
  auto json = base::parse_json(read.bytes, options);
  // The JSON reader refuses bytes that are not UTF-8 (inside strings and
  // out), so the encoding is tested only to tell which of the two errors
  // a refused text gets.
  if (!json) {
    if (!base::is_valid_utf8(read.bytes)) {
      return Error("could not read " + platform::path_text(path) +
                   ": stream did not contain valid UTF-8");
    }
    return Error(platform::path_text(path) + " is not valid JSON: " + json.error());
  }
  return parse_settings(*json);
}

std::vector<std::string> worker_args_with_speed(const Settings& settings) {
  std::vector<std::string> args = settings.voice_worker.args;
  if (std::find(args.begin(), args.end(), "--melo-python") == args.end()) return args;
  if (std::find(args.begin(), args.end(), "--melo-speed") != args.end()) return args;
  args.emplace_back("--melo-speed");
  args.push_back(base::shortest_number(settings.voice.tts_speed));
  return args;
}

}  // namespace halvik::core
