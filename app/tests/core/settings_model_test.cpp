// What a valid settings.json turns into: defaults, trimming, IDs, the worker's
// folder and arguments.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/settings.hpp"
#include "core/settings/sections.hpp"
#include "core/settings/value_kinds.hpp"
#include "core/settings_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::core {
namespace {

using base::Json;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

Settings parsed(std::string_view text) {
  auto value = base::parse_json(text);
  EXPECT_TRUE(value) << text;
  if (!value) return {};
  auto settings = parse_settings(*value, std::nullopt);
  EXPECT_TRUE(settings) << settings.error();
  if (!settings) return {};
  return std::move(*settings);
}

void expect_all_defaults(const Settings& s) {
  EXPECT_EQ(s.discord.command_name, "할비크");
  EXPECT_EQ(s.discord.guild_id, std::nullopt);
  EXPECT_EQ(s.discord.voice_channel_id, std::nullopt);
  EXPECT_TRUE(s.discord.ephemeral_replies);

  EXPECT_EQ(s.voice.max_speakers, 10u);
  EXPECT_EQ(s.voice.wake_words, Strings{"할비크"});
  EXPECT_EQ(s.voice.join_notice,
            "할비크가 이 음성 채널에 들어왔습니다. 이 채널의 대화는 할비크가 받아 적습니다.");
  EXPECT_EQ(s.voice.tts_speed, 1.5);
  EXPECT_EQ(s.voice.stt, Json::object());
  EXPECT_FALSE(s.voice.listen_to_bots);
  EXPECT_FALSE(s.voice.record);

  EXPECT_EQ(s.call.wake_words, Strings{"할비크"});
  EXPECT_EQ(s.call.stop_words, (Strings{"멈춰", "그만", "정지", "stop"}));
  EXPECT_EQ(s.call.follow_up, milliseconds(1500));
  EXPECT_TRUE(s.call.designated.empty());
  EXPECT_EQ(s.call.similarity, 0.2);
  EXPECT_FALSE(s.call.designated_only);
  EXPECT_FALSE(s.call.designated_no_wake_word);
  EXPECT_TRUE(s.call.earcon);
  EXPECT_EQ(s.call.mode, CallMode::kWakeWord);
  EXPECT_EQ(s.chat_wake_words, std::nullopt);

  EXPECT_EQ(s.response.policy, ResponsePolicy::kFirst);
  EXPECT_EQ(s.response.queue_max, 5u);
  EXPECT_TRUE(s.response.priorities.empty());
  EXPECT_EQ(s.response.collect, milliseconds(700));
  EXPECT_EQ(s.response.settle, milliseconds(800));
  EXPECT_EQ(s.response.rank_wait, milliseconds(1500));
  EXPECT_TRUE(s.response.interrupt);

  EXPECT_TRUE(s.chat_channels.empty());
  EXPECT_EQ(s.memory, Json::object());
  EXPECT_EQ(s.llm.url, std::nullopt);
  EXPECT_EQ(s.llm.port, 8080);
  EXPECT_EQ(s.llm.context, 32768u);
  EXPECT_EQ(s.brain_location, std::optional<std::string>("대한민국"));

  const FeatureSwitches& f = s.features;
  EXPECT_TRUE(f.weather && f.web_search && f.meals && f.collect && f.browser && f.schedule &&
              f.notes && f.screen);
  EXPECT_FALSE(f.browser_share);
  EXPECT_TRUE(s.mcp_servers.empty());

  EXPECT_EQ(s.collect.keep_days, 30u);
  EXPECT_EQ(s.collect.notify_channel, std::nullopt);
  EXPECT_EQ(s.collect.digest_hour, 9u);
  EXPECT_TRUE(s.collect.targets.empty());
  EXPECT_EQ(s.schedule_chat_channel, std::nullopt);

  EXPECT_TRUE(s.pc_control.allowed_users.empty());
  EXPECT_EQ(s.pc_control.view, AccessMode::kAuto);
  EXPECT_EQ(s.pc_control.click, AccessMode::kAsk);
  EXPECT_EQ(s.pc_control.type, AccessMode::kAsk);
  EXPECT_EQ(s.pc_control.run, AccessMode::kAsk);
  EXPECT_EQ(s.pc_control.screen_exclude,
            (Strings{"1Password", "Bitwarden", "KeePass", "KeePassXC"}));

  EXPECT_TRUE(s.game.detect);
  EXPECT_TRUE(s.game.games.empty());
  EXPECT_TRUE(s.game.not_games.empty());
  EXPECT_EQ(s.game.other_room_gb, 1.0);
  EXPECT_EQ(s.game.reserve_gb, 8.0);
  EXPECT_EQ(s.game.revert_seconds, 30u);
  EXPECT_FALSE(s.game.pause_in_game);

  EXPECT_FALSE(s.close_to_tray);
  EXPECT_EQ(s.voice_worker.python, "python.exe");
  EXPECT_EQ(s.voice_worker.cwd, default_worker_dir(std::nullopt));
  EXPECT_TRUE(s.voice_worker.args.empty());
}

TEST(SettingsModel, DefaultsEverywhere) {
  SCOPED_TRACE("default_settings");
  expect_all_defaults(default_settings(std::nullopt));
  SCOPED_TRACE("empty object");
  expect_all_defaults(parsed("{}"));
  SCOPED_TRACE("empty sections");
  expect_all_defaults(parsed(R"({"discord": {}, "voice": {"tts": {}}, "call": {},
      "response": {}, "collect": {}, "schedule": {}, "llm": {}, "features": {}, "game": {},
      "pcControl": {}, "app": {}, "brain": {}, "voiceWorker": {}, "chatChannels": [],
      "mcpServers": []})"));
  SCOPED_TRACE("nulls where null means the default");
  expect_all_defaults(parsed(R"({"discord": {"guildId": null, "voiceChannelId": null},
      "call": {"chatWakeWords": null}, "llm": {"url": null}, "collect": {"notifyChannel": null},
      "schedule": {"chatChannel": null}})"));
}

TEST(SettingsModel, DefaultCallSettings) {
  CallSettings c = default_call_settings();
  EXPECT_EQ(c.wake_words, Strings{"할비크"});
  EXPECT_EQ(c.stop_words, (Strings{"멈춰", "그만", "정지", "stop"}));
  EXPECT_EQ(c.follow_up, milliseconds(1500));
  EXPECT_EQ(c.similarity, 0.2);
  EXPECT_EQ(c.mode, CallMode::kWakeWord);
  EXPECT_TRUE(c.earcon);
}

TEST(SettingsModel, FullFile) {
  Settings s = parsed(fixture::kFullSettingsJson);
  EXPECT_EQ(s.discord.command_name, "비서-2");
  EXPECT_EQ(s.discord.guild_id, 123456789012345678u);
  EXPECT_EQ(s.discord.voice_channel_id, 223456789012345678u);
  EXPECT_FALSE(s.discord.ephemeral_replies);

  EXPECT_EQ(s.voice.max_speakers, 4u);
  EXPECT_EQ(s.voice.wake_words, (Strings{"할비크", "비서"}));
  EXPECT_EQ(s.voice.join_notice, "녹음 중입니다.");
  EXPECT_EQ(s.voice.tts_speed, 0.75);
  EXPECT_TRUE(base::json_strict_equal(s.voice.stt,
                                      *base::parse_json(R"({"end_silence_ms": 350, "partials": true,
          "partial_interval_ms": 400, "final_beam": 3, "language": "ko",
          "extra": [1, 2.0, null]})")));
  EXPECT_TRUE(s.voice.listen_to_bots);
  EXPECT_TRUE(s.voice.record);

  EXPECT_EQ(s.call.mode, CallMode::kAddressed);
  EXPECT_EQ(s.call.similarity, 0.3);
  EXPECT_EQ(s.call.wake_words, (Strings{"할비크", "비서"}));
  EXPECT_EQ(s.chat_wake_words, std::optional<Strings>(Strings{"챗봇"}));
  EXPECT_EQ(s.call.stop_words, (Strings{"멈춰", "그만"}));
  EXPECT_EQ(s.call.designated, (std::set<DiscordId>{323456789012345678u, 423456789012345678u}));
  EXPECT_TRUE(s.call.designated_only);
  EXPECT_TRUE(s.call.designated_no_wake_word);
  EXPECT_EQ(s.call.follow_up, milliseconds(2500));
  EXPECT_FALSE(s.call.earcon);

  EXPECT_EQ(s.response.policy, ResponsePolicy::kImportant);
  EXPECT_EQ(s.response.queue_max, 7u);
  EXPECT_EQ(s.response.priorities, (std::map<DiscordId, std::int64_t>{{323456789012345678u, 3},
                                                                      {423456789012345678u, -2}}));
  EXPECT_EQ(s.response.collect, milliseconds(900));
  EXPECT_EQ(s.response.settle, milliseconds(1000));
  EXPECT_EQ(s.response.rank_wait, milliseconds(1500));
  EXPECT_FALSE(s.response.interrupt);

  ASSERT_EQ(s.chat_channels.size(), 3u);
  const ChatChannelEntry& c0 = s.chat_channels[0];
  EXPECT_EQ(c0.id, 523456789012345678u);
  EXPECT_EQ(c0.name, "일반");
  EXPECT_EQ(c0.description, " 잡담 ");  // taken as written
  EXPECT_TRUE(c0.read && c0.send && c0.delete_messages && c0.pin);
  EXPECT_FALSE(c0.edit || c0.react || c0.sync_discord);
  EXPECT_EQ(c0.answer, AnswerMode::kEverything);
  const ChatChannelEntry& c1 = s.chat_channels[1];
  EXPECT_EQ(c1.id, 623456789012345678u);
  EXPECT_TRUE(c1.read && c1.send && c1.edit && c1.react && c1.sync_discord);
  EXPECT_FALSE(c1.delete_messages || c1.pin);
  EXPECT_EQ(c1.answer, AnswerMode::kWakeWord);
  EXPECT_EQ(c1.description, "");
  EXPECT_FALSE(s.chat_channels[2].send);

  EXPECT_EQ(s.memory["recent_minutes"], 45);
  EXPECT_EQ(s.memory.size(), 8u);
  EXPECT_EQ(s.llm.url, std::optional<std::string>("http://192.168.0.10:8080/v1"));
  EXPECT_EQ(s.llm.port, 9090);
  EXPECT_EQ(s.llm.context, 65536u);
  EXPECT_EQ(s.brain_location, std::optional<std::string>("서울"));

  const FeatureSwitches& f = s.features;
  EXPECT_FALSE(f.weather || f.meals || f.browser || f.notes);
  EXPECT_TRUE(f.web_search && f.collect && f.browser_share && f.schedule && f.screen);

  ASSERT_EQ(s.mcp_servers.size(), 2u);
  EXPECT_EQ(s.mcp_servers[0].name, "files");
  EXPECT_EQ(s.mcp_servers[0].command, "npx");
  EXPECT_EQ(s.mcp_servers[0].args, (Strings{"-y", " @mcp/files ", ""}));
  EXPECT_EQ(s.mcp_servers[0].env, (Strings{"API_KEY", "ROOT"}));
  EXPECT_TRUE(s.mcp_servers[0].enabled);
  EXPECT_EQ(s.mcp_servers[1].name, "Search");
  EXPECT_FALSE(s.mcp_servers[1].enabled);

  EXPECT_EQ(s.collect.keep_days, 14u);
  EXPECT_EQ(s.collect.notify_channel, 623456789012345678u);
  EXPECT_EQ(s.collect.digest_hour, 7u);
  ASSERT_EQ(s.collect.targets.size(), 3u);
  const CollectTarget& t0 = s.collect.targets[0];
  EXPECT_EQ(t0.name, "뉴스");
  EXPECT_EQ(t0.kind, "rss");
  EXPECT_EQ(t0.value, "https://example.com/feed");
  EXPECT_EQ(t0.every_minutes, 30u);
  EXPECT_FALSE(t0.enabled);
  EXPECT_EQ(t0.notify, "daily");
  const CollectTarget& t1 = s.collect.targets[1];
  EXPECT_EQ(t1.every_minutes, 60u);
  EXPECT_TRUE(t1.enabled);
  EXPECT_EQ(t1.notify, "off");
  EXPECT_EQ(s.schedule_chat_channel, 523456789012345678u);

  EXPECT_EQ(
      s.pc_control.allowed_users,
      (std::vector<DiscordId>{423456789012345678u, 323456789012345678u, 423456789012345678u}));
  EXPECT_EQ(s.pc_control.view, AccessMode::kAsk);
  EXPECT_EQ(s.pc_control.click, AccessMode::kNever);
  EXPECT_EQ(s.pc_control.type, AccessMode::kAuto);
  EXPECT_EQ(s.pc_control.run, AccessMode::kNever);
  EXPECT_EQ(s.pc_control.screen_exclude, (Strings{"KeePass.exe", "secret.exe"}));

  EXPECT_FALSE(s.game.detect);
  EXPECT_EQ(s.game.games, Strings{"game.exe"});
  EXPECT_EQ(s.game.not_games, Strings{"obs64.exe"});
  EXPECT_EQ(s.game.other_room_gb, 2.0);
  EXPECT_EQ(s.game.reserve_gb, 6.5);
  EXPECT_EQ(s.game.revert_seconds, 45u);
  EXPECT_TRUE(s.game.pause_in_game);

  EXPECT_TRUE(s.close_to_tray);
  EXPECT_EQ(s.voice_worker.python, "/opt/halvik/python3");
  EXPECT_EQ(s.voice_worker.cwd, std::filesystem::path("/opt/halvik/worker"));
  EXPECT_EQ(s.voice_worker.args, (Strings{"--melo-python", "/opt/melo/python", " --x "}));
}

TEST(SettingsModel, ListsAndOptionalLists) {
  EXPECT_EQ(parsed(R"({"voice": {"wakeWords": [" 할비크 ", "", "  "]}})").voice.wake_words,
            Strings{"할비크"});
  EXPECT_EQ(parsed(R"({"voice": {"wakeWords": []}})").voice.wake_words, Strings{});
  // Unicode white space is trimmed too (U+3000 ideographic space, U+00A0).
  EXPECT_EQ(parsed("{\"call\": {\"stopWords\": [\"\u3000그만\u00a0\", \" \"]}}").call.stop_words,
            Strings{"그만"});
  EXPECT_EQ(parsed(R"({"call": {"chatWakeWords": []}})").chat_wake_words,
            std::optional<Strings>(Strings{}));
  EXPECT_EQ(parsed(R"({"call": {"chatWakeWords": null}})").chat_wake_words, std::nullopt);
  EXPECT_EQ(parsed(R"({"game": {"games": [" a.exe "]}})").game.games, Strings{"a.exe"});
}

TEST(SettingsModel, DiscordIds) {
  EXPECT_EQ(parsed(R"({"discord": {"guildId": "18446744073709551615"}})").discord.guild_id,
            18446744073709551615u);
  EXPECT_EQ(parsed(R"({"discord": {"guildId": "00000000000000001"}})").discord.guild_id, 1u);
  for (const char* bad :
       {"1234567890123456", "123456789012345678901", "+1234567890123456", "18446744073709551616",
        "99999999999999999999", "１２３４５６７８９０１２３４５６７８"}) {
    EXPECT_EQ(parse_discord_id(Json(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_discord_id(Json(123456789012345678u)), std::nullopt);
  EXPECT_EQ(parse_discord_id(Json("12345678901234567")), 12345678901234567u);
  // Two names of one ID in priorities: the later one (in byte order) wins.
  auto s = parsed(R"({"response": {"priorities": {"000000000000000001": 1,
                                                  "00000000000000001": 2}}})");
  EXPECT_EQ(s.response.priorities, (std::map<DiscordId, std::int64_t>{{1u, 2}}));
}

TEST(SettingsModel, ValuesBuiltInCode) {
  // The settings screens change members in code; a non-negative whole number
  // held in the signed form is the same integer.
  Json value = Json::object();
  value["voice"]["maxSpeakers"] = 3;
  value["llm"]["port"] = 9000;
  auto s = parse_settings(value, std::nullopt);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->voice.max_speakers, 3u);
  EXPECT_EQ(s->llm.port, 9000);
  value["voice"]["maxSpeakers"] = 3.0;
  EXPECT_FALSE(parse_settings(value, std::nullopt));
}

TEST(SettingsModel, BrainLocationAndCloseButton) {
  EXPECT_EQ(parsed(R"({"brain": {"location": "   "}})").brain_location, std::nullopt);
  EXPECT_EQ(parsed(R"({"brain": {"location": ""}})").brain_location, std::nullopt);
  EXPECT_FALSE(parsed(R"({"app": {"closeButton": "quit"}})").close_to_tray);
  EXPECT_TRUE(parsed(R"({"app": {"closeButton": "tray"}})").close_to_tray);
}

// A program folder on disk, with or without the bundled python-src/voice_worker.
class WorkerDirTest : public ::testing::Test {
 protected:
  void bundle() { std::filesystem::create_directories(root_ / "python-src" / "voice_worker"); }

  halvik::testing::TempDir tmp_;
  std::filesystem::path root_ = tmp_.path();
  std::filesystem::path program_ = root_ / "halvik";
};

TEST_F(WorkerDirTest, BundledFolderWinsOverTheSetting) {
  bundle();
  EXPECT_EQ(worker_dir(std::string("/elsewhere"), program_), root_ / "python-src");
  EXPECT_EQ(worker_dir(std::nullopt, program_), root_ / "python-src");
  EXPECT_EQ(default_worker_dir(program_), root_ / "python-src");
  auto s = parse_settings(*base::parse_json(R"({"voiceWorker": {"cwd": "/elsewhere"}})"), program_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->voice_worker.cwd, root_ / "python-src");
  EXPECT_EQ(default_settings(program_).voice_worker.cwd, root_ / "python-src");
}

TEST_F(WorkerDirTest, WithoutBundleTheSettingThenTheSourceTree) {
  // python-src without voice_worker inside does not count.
  std::filesystem::create_directories(root_ / "python-src");
  EXPECT_EQ(worker_dir(std::string("/elsewhere"), program_), "/elsewhere");
  EXPECT_EQ(worker_dir(std::nullopt, program_), default_worker_dir(std::nullopt));
  EXPECT_EQ(worker_dir(std::string("/elsewhere"), std::nullopt), "/elsewhere");
  EXPECT_EQ(default_worker_dir(program_), default_worker_dir(std::nullopt));
  EXPECT_EQ(default_worker_dir(std::nullopt).filename(), "python-src");
}

TEST(SettingsModel, WorkerArgsWithSpeed) {
  struct Case {
    Strings args;
    double speed;
    Strings expected;
  };
  const Case cases[] = {
      {{"--melo-python", "/p"}, 1.5, {"--melo-python", "/p", "--melo-speed", "1.5"}},
      {{"--melo-python", "/p"}, 2.0, {"--melo-python", "/p", "--melo-speed", "2"}},
      {{"--melo-python", "/p"}, 0.75, {"--melo-python", "/p", "--melo-speed", "0.75"}},
      {{"--melo-python", "/p", "--melo-speed", "9"},
       1.5,
       {"--melo-python", "/p", "--melo-speed", "9"}},
      {{"--melo-speed", "1", "--melo-python"}, 1.5, {"--melo-speed", "1", "--melo-python"}},
      {{"--x", "/p"}, 1.5, {"--x", "/p"}},
      {{" --melo-python"}, 1.5, {" --melo-python"}},
      {{}, 1.5, {}},
  };
  for (const Case& c : cases) {
    Settings s;
    s.voice_worker.args = c.args;
    s.voice.tts_speed = c.speed;
    EXPECT_EQ(worker_args_with_speed(s), c.expected);
  }
}

}  // namespace
}  // namespace halvik::core
