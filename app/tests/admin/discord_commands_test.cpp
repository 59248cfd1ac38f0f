/*
 * Runs the token, server and channel commands of the administration core against a fake Discord
 * REST server. A test sets the replies by method and path, calls a command through the core, and
 * compares the JSON answer or the Korean error text. Where it matters, the requests the fake
 * received are checked as well, to show what was sent or that nothing was. The server's URL
 * reaches the core as a dependency while the fixture is being set up.
 */
#include "admin/discord_commands.hpp"

#include <gtest/gtest.h>

#include "admin/command_fixture.hpp"
#include "core/log_tools.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/result.hpp"

namespace halvik::admin::test {
namespace {

using discord_client::fake::FakeDiscord;
using discord_client::fake::RestReply;

constexpr const char* kToken = "MTExMTExMTExMTExMTExMTEx.GhIjKl.abcdefghijklmnopqrstuvwxyz0123";

class DiscordCommands : public CommandFixture {
 protected:
  // Called from SetUp, when discord_ is already constructed and its URL can be read. The fake
  // channel sync stays in place, so only commands that use the REST base directly reach this
  // server.
  void add_dependencies(AdminDependencies& deps) override {
    deps.discord_api_base = discord_.rest_url();
  }
  // Writes straight to the secret store, past the input checks and the log line of token_save, so
  // a test can start with a token already stored.
  void save_token() { ASSERT_TRUE(core::set_secret(secrets(), "discordToken", kToken)); }
  // The path goes without the /api/v10 prefix and without the query. Setting the same method and
  // path again replaces the earlier reply.
  void reply(const std::string& method, const std::string& path, int status, Json body) {
    discord_.set_rest_reply(method, path, RestReply{status, std::move(body), {}});
  }
  // The targets are as received, with prefix and query, unlike the paths given to reply().
  std::vector<std::string> request_targets() const {
    std::vector<std::string> out;
    for (const auto& r : discord_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  FakeDiscord discord_;
};

TEST(DiscordTexts, InviteAndErrors) {
  EXPECT_EQ(invite_url(1),
            "https://discord.com/oauth2/authorize?client_id=1&scope=bot%20applications.commands&"
            "permissions=36777040");
  // The terms are different powers of two, so their sum is the same as their bitwise or. A
  // permission added to the constant needs its term here and a new number in the URL above.
  EXPECT_EQ(kInvitePermissions,
            16u + 64 + 1024 + 2048 + 8192 + 65536 + 1048576 + 2097152 + 33554432);
  // Only the refused token has a text of its own here; the 404 below falls back to the general
  // text with the request's message appended.
  discord_client::Error rejected("GET /users/@me: 401 Unauthorized", 401, 0, "401: Unauthorized");
  EXPECT_EQ(discord_error_text(rejected), "디스코드가 이 봇 토큰을 받아들이지 않았습니다");
  discord_client::Error missing("GET /x: 404 Not Found", 404, 10003, "Unknown Channel");
  EXPECT_EQ(discord_error_text(missing), "디스코드에 연결하지 못했습니다: GET /x: 404 Not Found");
}

// The check takes its token from the arguments, so it has to work before a data folder has been
// chosen. The white space around the token must be gone by the time it is put in the header.
TEST_F(DiscordCommands, TokenCheckWithoutAFolder) {
  reply("GET", "/users/@me", 200,
        {{"id", "111111111111111111"}, {"username", "bob"}, {"discriminator", "0042"}});
  reply("GET", "/oauth2/applications/@me", 200,
        {{"id", "222222222222222222"}, {"name", "bob"}, {"flags", 1 << 19}});
  AdminDependencies deps;
  deps.discord_api_base = discord_.rest_url();
  auto api = api_without_folder(std::move(deps));
  auto r = run_on(*api, "token_check", {{"token", std::string("  ") + kToken + "\n"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      base::write_json(*r),
      R"({"applicationId":"222222222222222222","botId":"111111111111111111","botTag":"bob#0042",)"
      R"("inviteUrl":"https://discord.com/oauth2/authorize?client_id=222222222222222222&scope=bot%20applications.commands&permissions=36777040",)"
      R"("messageContent":true})");
  auto requests = discord_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers["authorization"], std::string("Bot ") + kToken);
}

TEST_F(DiscordCommands, TokenCheckTagsAndFlags) {
  struct Case {
    const char* discriminator;
    Json flags;  // null: absent
    const char* tag;
    bool content;
  };
  // A discriminator of 0 means the name stands alone, and a shorter one is padded to four digits,
  // so 7 becomes #0007. Bit 18 counts as message content, as bit 19 does in the test above, while
  // bit 17 does not.
  const Case cases[] = {
      {"0", nullptr, "bob", false},
      {"0042", 1 << 18, "bob#0042", true},
      {"7", 1 << 17, "bob#0007", false},
  };
  for (const auto& c : cases) {
    reply("GET", "/users/@me", 200,
          {{"id", "1"}, {"username", "bob"}, {"discriminator", c.discriminator}});
    Json app = {{"id", "2"}, {"name", "x"}};
    // A null flag is left out of the reply, so the case covers a missing field and not a field
    // holding null.
    if (!c.flags.is_null()) app["flags"] = c.flags;
    reply("GET", "/oauth2/applications/@me", 200, app);
    auto r = run("token_check", {{"token", kToken}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["botTag"], c.tag);
    EXPECT_EQ((*r)["messageContent"], c.content) << c.discriminator;
  }
}

TEST_F(DiscordCommands, TokenCheckFailures) {
  reply("GET", "/users/@me", 401, {{"message", "401: Unauthorized"}, {"code", 0}});
  EXPECT_EQ(error_of("token_check", {{"token", "bad"}}),
            "디스코드가 이 봇 토큰을 받아들이지 않았습니다");
  // The first request now succeeds, so the error below can only come from the second one.
  reply("GET", "/users/@me", 200, {{"id", "1"}, {"username", "bob"}, {"discriminator", "0"}});
  reply("GET", "/oauth2/applications/@me", 403, {{"message", "Missing Access"}, {"code", 50001}});
  std::string error = error_of("token_check", {{"token", kToken}});
  EXPECT_EQ(error.rfind("디스코드에 연결하지 못했습니다: ", 0), 0u) << error;
  // The error text is shown to the user, so the token must not appear in it.
  EXPECT_EQ(error.find(kToken), std::string::npos);
  // A missing argument and one of the wrong type are told apart.
  EXPECT_EQ(error_of("token_check"), "token이(가) 필요합니다");
  EXPECT_EQ(error_of("token_check", {{"token", 5}}), "token은(는) 글자여야 합니다");
}

TEST_F(DiscordCommands, TokenSaveAndStatus) {
  EXPECT_EQ(base::write_json(*run("token_status")), R"({"masked":null,"set":false})");
  EXPECT_EQ(error_of("token_save", {{"token", "   "}}), "봇 토큰이 비어 있습니다");
  // The blank token was refused before anything was written.
  EXPECT_EQ(secret("discordToken"), std::nullopt);
  auto saved = run("token_save", {{"token", std::string(" ") + kToken + " "}});
  ASSERT_TRUE(saved) << saved.error();
  // The mask shows only the last four characters of the token.
  EXPECT_EQ((*saved)["masked"], "••••0123");
  EXPECT_EQ(secret("discordToken"), kToken);
  EXPECT_EQ(base::write_json(*run("token_status")), R"({"masked":"••••0123","set":true})");
  // Saving must also make the token known to the running logger as a secret value, not only write
  // it to the file.
  auto values = core::secret_values_snapshot(*logger_);
  EXPECT_NE(std::find(values.begin(), values.end(), kToken), values.end());
  auto lines =
      core::query_logs(*logger_, "app", core::LogLevel::info, "bot token saved", std::nullopt, 10);
  // Saving leaves exactly one such line in the log.
  EXPECT_EQ(lines.size(), 1u);

  auto api = api_without_folder();
  EXPECT_EQ(run_on(*api, "token_status").error(), "데이터 폴더를 먼저 골라 주세요");
  EXPECT_EQ(run_on(*api, "token_save", {{"token", "x"}}).error(), "데이터 폴더를 먼저 골라 주세요");
}

TEST_F(DiscordCommands, Guilds) {
  EXPECT_EQ(error_of("discord_guilds"), "봇 토큰을 먼저 저장해 주세요");
  save_token();
  reply("GET", "/users/@me/guilds", 200,
        Json::array({Json{{"id", "30"}, {"name", "둘째"}}, Json{{"id", "20"}, {"name", "첫째"}}}));
  auto r = run("discord_guilds");
  ASSERT_TRUE(r) << r.error();
  // The servers keep the order of Discord's reply, 30 before 20; they are not sorted by id or
  // name.
  EXPECT_EQ(base::write_json(*r), R"([{"id":"30","name":"둘째"},{"id":"20","name":"첫째"}])");
  EXPECT_EQ(request_targets(), std::vector<std::string>{"GET /api/v10/users/@me/guilds?limit=200"});
  reply("GET", "/users/@me/guilds", 401, {{"message", "401: Unauthorized"}});
  EXPECT_EQ(error_of("discord_guilds"), "디스코드가 이 봇 토큰을 받아들이지 않았습니다");
}

TEST_F(DiscordCommands, Channels) {
  // The id must be a positive number that fits 64 bits: the last value has twenty digits and
  // exceeds 18446744073709551615. No token is stored yet, so these errors also show that the id is
  // checked before the token is looked up.
  for (const char* bad : {" 123", "-123", "0", "12a", "", "+", "99999999999999999999"}) {
    EXPECT_EQ(error_of("discord_channels", {{"guildId", bad}}), "서버 ID가 올바르지 않습니다")
        << bad;
  }
  EXPECT_EQ(error_of("discord_channels", {{"guildId", 123}}), "guildId은(는) 글자여야 합니다");
  EXPECT_EQ(error_of("discord_channels", {{"guildId", "123"}}), "봇 토큰을 먼저 저장해 주세요");
  save_token();
  // Type 0 goes to the text list, types 2 and 13 to the voice list, and types 5 and 4 are left
  // out. Each list is sorted by position, so 7 comes before 1 and 6, which share position 2 and
  // keep 1 first.
  reply("GET", "/guilds/123/channels", 200,
        Json::array({Json{{"id", "1"}, {"type", 0}, {"name", "일반"}, {"position", 2}},
                     Json{{"id", "2"}, {"type", 2}, {"name", "음성"}, {"position", 1}},
                     Json{{"id", "3"}, {"type", 13}, {"name", "무대"}, {"position", 0}},
                     Json{{"id", "4"}, {"type", 5}, {"name", "공지"}, {"position", 0}},
                     Json{{"id", "5"}, {"type", 4}, {"name", "분류"}, {"position", 0}},
                     Json{{"id", "6"}, {"type", 0}, {"name", "잡담"}, {"position", 2}},
                     Json{{"id", "7"}, {"type", 0}, {"name", "처음"}, {"position", 0}}}));
  // A leading plus sign is accepted, and the request goes out for plain 123, the path the reply
  // was set for.
  auto r = run("discord_channels", {{"guildId", "+123"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      base::write_json(*r),
      R"({"text":[{"id":"7","name":"처음"},{"id":"1","name":"일반"},{"id":"6","name":"잡담"}],)"
      R"("voice":[{"id":"3","name":"무대"},{"id":"2","name":"음성"}]})");
}

TEST_F(DiscordCommands, ChannelInfoThroughTheChannelRestClient) {
  // A core with its own channel sync, over the same data folder.
  AdminDependencies deps;
  // channel_sync is left unset here, so the core uses its own in place of the fixture's fake. The
  // location file is the same as in SetUp, so the folder chosen there still applies.
  deps.discord_api_base = discord_.rest_url();
  api_ = new_admin_api(tmp_ / "appdata" / "HalvikBot" / "location.json", logger_, std::move(deps));
  EXPECT_EQ(base::write_json(*run("channel_sync_status")), "{}");
  EXPECT_EQ(error_of("discord_channel_info", {{"id", "12a"}}), "채널 ID가 올바르지 않습니다");
  EXPECT_EQ(error_of("discord_channel_info", {{"id", 5}}), "id은(는) 글자여야 합니다");
  // A well-formed id gets as far as the token lookup, which here has its own wording, different
  // from that of discord_guilds.
  EXPECT_EQ(error_of("discord_channel_info", {{"id", "555"}}), "봇 토큰이 저장되어 있지 않습니다");
  save_token();
  reply("GET", "/channels/555", 200, {{"id", "555"}, {"type", 0}, {"name", "잡담"}});
  // Spaces around the id are trimmed here, whereas discord_channels refuses them.
  auto r = run("discord_channel_info", {{"id", " 555 "}});
  ASSERT_TRUE(r) << r.error();
  // The reply held no topic; the answer gives an empty one instead of leaving the key out.
  EXPECT_EQ(base::write_json(*r), R"({"name":"잡담","topic":""})");
  struct Case {
    int status;
    const char* error;
  };
  // 403 and 404 have fixed texts that ignore Discord's message; another status is shown with its
  // number and the message.
  const Case cases[] = {
      {403, "봇에 이 채널의 채널 관리 권한이 없습니다"},
      {404, "디스코드에서 이 채널을 찾지 못했습니다"},
      {500, "디스코드가 거절했습니다 (500): boom"},
  };
  for (const auto& c : cases) {
    reply("GET", "/channels/556", c.status, {{"message", "boom"}, {"code", 0}});
    EXPECT_EQ(error_of("discord_channel_info", {{"id", "556"}}), c.error);
  }
  // The wait of 2.5 seconds is rounded up to 3, so that the user is not told to retry too early.
  discord_.script_429("GET", "/channels/557", 2.5);
  EXPECT_EQ(error_of("discord_channel_info", {{"id", "557"}}),
            "디스코드가 3초 뒤에 다시 물어 달라고 합니다");
}

// The folder is checked first: discord_guilds would otherwise complain about the missing token.
TEST_F(DiscordCommands, ChannelInfoAndStatusNeedAFolder) {
  auto api = api_without_folder();
  EXPECT_EQ(run_on(*api, "discord_channel_info", {{"id", "1"}}).error(),
            "데이터 폴더를 먼저 골라 주세요");
  EXPECT_EQ(run_on(*api, "channel_sync_status").error(), "데이터 폴더를 먼저 골라 주세요");
  EXPECT_EQ(run_on(*api, "discord_guilds").error(), "데이터 폴더를 먼저 골라 주세요");
}

// A pasted token that holds anything a bot token cannot (a line break that
// would start a header, spaces, quotes) is refused before any request and
// never stored; "Bot " copied in front of it is dropped.
TEST_F(DiscordCommands, TokenInputHoldsOnlyTokenCharacters) {
  const std::string refused =
      "봇 토큰에는 영문자, 숫자, '.', '_', '-'만 들어갈 수 있습니다. 토큰만 다시 붙여 넣어 주세요";
  // Only one "Bot " is dropped, so the doubled prefix leaves a space inside the token and is
  // refused. Line breaks are trimmed at the ends but not accepted in the middle.
  for (std::string bad :
       {std::string(kToken) + "\r\nX-Evil: 1", std::string(kToken) + "\nx", std::string("abc def"),
        std::string("\"") + kToken + "\"", std::string(kToken) + "\x7f", std::string("토큰"),
        std::string("Bot Bot ") + kToken}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of("token_check", {{"token", bad}}), refused);
    EXPECT_EQ(error_of("token_save", {{"token", bad}}), refused);
  }
  // Neither command sent or stored anything for the refused inputs.
  EXPECT_TRUE(discord_.requests().empty());
  EXPECT_EQ(secret("discordToken"), std::nullopt);

  reply("GET", "/users/@me", 200, {{"id", "1"}, {"username", "bob"}, {"discriminator", "0"}});
  reply("GET", "/oauth2/applications/@me", 200, {{"id", "2"}, {"name", "x"}});
  // The prefix is recognised in lower case too, and with extra spaces around it.
  for (std::string pasted : {std::string("Bot ") + kToken, std::string(" bot  ") + kToken + "\n"}) {
    SCOPED_TRACE(pasted);
    auto checked = run("token_check", {{"token", pasted}});
    ASSERT_TRUE(checked) << checked.error();
    auto saved = run("token_save", {{"token", pasted}});
    ASSERT_TRUE(saved) << saved.error();
    // What is stored is the bare token, without the prefix, so that the prefix is not sent twice
    // later.
    EXPECT_EQ(secret("discordToken"), kToken);
  }
  // Covers the requests of both pasted forms; the header must be the same for each.
  for (const auto& request : discord_.requests()) {
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bot ") + kToken);
    EXPECT_EQ(request.headers.count("x-evil"), 0u);
  }
}

}  // namespace
}  // namespace halvik::admin::test
