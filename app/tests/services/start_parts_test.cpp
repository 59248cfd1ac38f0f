/*
 * Checks the small functions that turn settings and run facts into the values a services start
 * passes on, such as gateway intents, the worker's environment and status JSON. Each test hands in
 * plain values and compares the result, with no fixture or running service, so the tests do not
 * depend on each other.
 */
#include <gtest/gtest.h>

#include "discord/slash_command.hpp"
#include "services/services.hpp"

namespace halvik::services {
namespace {

using base::Json;

// The intents build up in steps: 0x81 is the base, readable chat channels add 0x200, and either of
// the flag bits 18 and 19 adds 0x8000, which gives 0x8281. Without readable channels the flags
// change nothing.
TEST(StartParts, IntentsFollowTheChatChannelsAndTheApplicationFlags) {
  struct Case {
    bool readable;
    std::optional<uint64_t> flags;
    uint64_t intents;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, 0x81}, {false, 1u << 18, 0x81},
      {true, std::nullopt, 0x281}, {true, 0, 0x281},
      {true, 1u << 18, 0x8281},    {true, 1u << 19, 0x8281},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_intents(c.readable, message_content_allowed(c.flags)), c.intents);
  }
}

TEST(StartParts, TheTokenFallback) {
  EXPECT_EQ(no_token_error(std::nullopt).error(),
            "no bot token: set it in the app or HALVIK_DISCORD_TOKEN");
  // The byte 0xff never occurs in UTF-8, so this value gets the same error as an unset variable.
  EXPECT_EQ(no_token_error(std::string("\xff")).error(),
            "no bot token: set it in the app or HALVIK_DISCORD_TOKEN");
  EXPECT_EQ(*no_token_error(std::string()), "");
}

// Only texts are collected: the number 5 and the entry that is not an object are passed over
// without an error.
TEST(StartParts, MaskingValuesTokenFirstThenTheMcpTexts) {
  Json env{{"a", {{"KEY", "secret-one"}, {"N", 5}}}, {"b", "not an object"}};
  EXPECT_EQ(masking_values("tok", env), (std::vector<std::string>{"tok", "secret-one"}));
}

TEST(StartParts, WorkerEnvironment) {
  core::Settings settings;
  // Holds a pointer to the settings, so the change to voice.record below reaches the second call
  // without rebuilding the inputs.
  WorkerEnvInputs in{"/data",        &settings,   false, "/data/config/brain.json",
                     Json::object(), std::nullopt};
  auto env = worker_environment(in);
  EXPECT_EQ(env.at("HALVIK_CONFIG_PATH"), "/data/config/brain.json");
  EXPECT_EQ(env.at("HALVIK_MCP_ENV"), "{}");
  EXPECT_FALSE(env.count("HALVIK_BROWSER_CDP"));
  EXPECT_FALSE(env.count("HALVIK_RECORDINGS_DIR"));
  EXPECT_EQ(env.size(), 2u);  // no child environment without the settings component

  settings.voice.record = true;
  in.browser_cdp = "http://127.0.0.1:9222/0123abcd";
  in.settings_installed = true;
  env = worker_environment(in);
  EXPECT_EQ(env.at("HALVIK_BROWSER_CDP"), "http://127.0.0.1:9222/0123abcd");
  EXPECT_EQ(env.at("HALVIK_RECORDINGS_DIR"), "/data/recordings");
  // The two paths above and the two base entries make four, so anything beyond that is the child
  // environment.
  EXPECT_GT(env.size(), 4u);
}

// The wake words replace the configured hotwords instead of joining them, so "old" is gone, while
// other keys such as the model stay.
TEST(StartParts, SttHotwordsAreTheWakeWords) {
  core::Settings settings;
  settings.voice.stt = Json{{"hotwords", {"old"}}, {"model", "m"}};
  settings.voice.wake_words = {"할비크", "비서"};
  EXPECT_EQ(stt_settings(settings), (Json{{"hotwords", {"할비크", "비서"}}, {"model", "m"}}));
}

TEST(StartParts, BrowserStatus) {
  EXPECT_EQ(browser_status_json(BrowserOff{}), (Json{{"state", "off"}, {"note", nullptr}}));
  EXPECT_EQ(browser_status_json(BrowserOff{"설치되지 않음"}),
            (Json{{"state", "off"}, {"note", "설치되지 않음"}}));
  EXPECT_EQ(browser_status_json(BrowserFailed{"no chrome"}),
            (Json{{"state", "failed"}, {"note", "no chrome"}}));
}

TEST(StartParts, TheSlashCommand) {
  core::Settings settings;
  Json c = discord::slash_command_json(settings);
  EXPECT_EQ(c["name"], "할비크");
  EXPECT_EQ(c["description"], "할비크 음성 비서");
  ASSERT_EQ(c["options"].size(), 3u);
  EXPECT_EQ(c["options"][0]["name"], "join");
  EXPECT_EQ(c["options"][1]["name"], "leave");
  EXPECT_EQ(c["options"][2]["name"], "stop");
  EXPECT_EQ(c["contexts"], Json::array({0}));
}

// The id is 2^64 - 1, which a JSON reader that stores numbers as doubles would round; as text it
// keeps all its digits.
TEST(StartParts, VoiceMembersAreDecimalText) {
  EXPECT_EQ(voice_members_json({{18446744073709551615ull, "민지"}}),
            Json::array({Json{{"id", "18446744073709551615"}, {"name", "민지"}}}));
}

}  // namespace
}  // namespace halvik::services
