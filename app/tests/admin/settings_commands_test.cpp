/*
 * Runs the settings commands by name, the way the screens call them, and checks the reply together
 * with what was left behind. A change goes in through settings_apply, lands in the settings file
 * and may then be handed to the services or pushed to the channel sync, where the fixture's
 * services_ and channel_sync_ record it. Secrets for MCP servers take their own command and end up
 * in the secret store instead of the settings file. Within one test the file, the secrets and the
 * recorded calls carry over from step to step, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include "admin/command_fixture.hpp"
#include "admin/settings_edit.hpp"
#include "core/settings.hpp"

namespace halvik::admin::test {
namespace {

// Adds two helpers to the command fixture: one that applies changes expected to succeed and
// returns the reply, and one that builds a chatChannels entry.
class SettingsCommands : public CommandFixture {
 protected:
  // Uses EXPECT because an ASSERT can't be used in a function that returns a value; on failure the
  // caller gets a null Json and its own checks fail as well.
  Json apply(Json changes) {
    auto r = run("settings_apply", {{"changes", std::move(changes)}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  // The defaults describe an entry with syncing on and no description, so each test spells out
  // only what it is about.
  static Json channel(const char* id, const char* name, const char* description = "",
                      bool sync = true, const char* answer = "wakeWord") {
    return Json{{"id", id},
                {"name", name},
                {"description", description},
                {"syncDiscord", sync},
                {"answer", answer}};
  }
};

// The field table needs no data folder, while viewing, applying and the two MCP commands answer
// with the request to choose a folder first.
TEST_F(SettingsCommands, FieldsWithoutAFolderAreTheWholeTable) {
  auto api = api_without_folder();
  auto fields = run_on(*api, "settings_fields");
  ASSERT_TRUE(fields) << fields.error();
  ASSERT_TRUE(fields->is_array());
  ASSERT_EQ(fields->size(), 71u);
  std::ifstream in(std::string(HALVIK_SOURCE_DIR) + "/app/tests/admin/data/settings_fields.json");
  std::string line;
  size_t i = 0;
  while (std::getline(in, line)) {
    // The data file holds one field per line between two bracket lines, so a difference is
    // reported for a single field and not for the whole list.
    if (line == "[" || line == "]") continue;
    if (line.back() == ',') line.pop_back();
    ASSERT_LT(i, fields->size());
    // Compares text, so the order of keys and the written form of a number (8.0 against 8) count
    // too.
    EXPECT_EQ(base::write_json((*fields)[i]), line) << "field " << i + 1;
    ++i;
  }
  // Catches a data file that is too short, and also one that could not be opened: the loop then
  // does not run and the count stays 0.
  EXPECT_EQ(i, 71u);
  for (const char* command : {"settings_view", "mcp_env_status"}) {
    EXPECT_EQ(run_on(*api, command).error(), "데이터 폴더를 먼저 골라 주세요");
  }
  EXPECT_EQ(run_on(*api, "settings_apply", {{"changes", Json::object()}}).error(),
            "데이터 폴더를 먼저 골라 주세요");
  EXPECT_EQ(run_on(*api, "mcp_env_set", {{"server", "s"}, {"name", "N"}, {"value", "v"}}).error(),
            "데이터 폴더를 먼저 골라 주세요");
}

// The view has an entry for every field: the stored value where the file has one, here call.mode,
// and the default elsewhere, here 8.0 for game.reserveGb.
TEST_F(SettingsCommands, ViewIsTheFlatView) {
  write_text(settings_file(), R"({"call":{"mode":"everything"}})");
  auto view = run("settings_view");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size(), 71u);
  EXPECT_EQ((*view)["call.mode"], "everything");
  EXPECT_EQ((*view)["game.reserveGb"], 8.0);
  write_text(settings_file(), "[]");
  EXPECT_EQ(error_of("settings_view"), settings_file().string() + " is not a JSON object");
}

TEST_F(SettingsCommands, ApplyArguments) {
  EXPECT_EQ(error_of("settings_apply", Json::object()), "changes이(가) 필요합니다");
  EXPECT_EQ(error_of("settings_apply", {{"changes", Json::array()}}), "changes는 객체여야 합니다");
  // A null counts as given but of the wrong type, so its message differs from that of a missing
  // argument.
  EXPECT_EQ(error_of("settings_apply", {{"changes", nullptr}}), "changes는 객체여야 합니다");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  // An empty change is valid and still writes: the file that the refusals above did not create now
  // exists and holds an empty object.
  Json reply = apply(Json::object());
  EXPECT_EQ(base::write_json(reply), R"({"restartNeeded":false,"saved":0,"sync":[]})");
  EXPECT_EQ(read_text(settings_file()), "{}\n");
}

// A restart is asked for only when the services are running and the change holds something beyond
// the speech speed and the close button. The speed with call.earcon therefore gives true, and the
// speed alone gives false.
TEST_F(SettingsCommands, RestartNeededAndSpeechSpeed) {
  struct Case {
    ServiceRunState state;
    Json changes;
    bool restart;
  };
  const Case cases[] = {
      {ServiceRunState::kRunning, {{"voice.tts.speed", 1.2}}, false},
      {ServiceRunState::kRunning, {{"app.closeButton", "tray"}}, false},
      {ServiceRunState::kRunning, {{"voice.tts.speed", 1.1}, {"call.earcon", false}}, true},
      {ServiceRunState::kRunning, Json::object(), false},
      {ServiceRunState::kStopped, {{"call.earcon", true}}, false},
      {ServiceRunState::kStarting, {{"call.earcon", false}}, false},
      {ServiceRunState::kStopping, {{"call.earcon", true}}, false},
      {ServiceRunState::kFailed, {{"call.earcon", false}}, false},
  };
  for (const auto& c : cases) {
    // The cases share one settings file and one recording of speeds, so they build on each other
    // in the order listed.
    services_->set_state(c.state);
    Json reply = apply(c.changes);
    EXPECT_EQ(reply["restartNeeded"], c.restart) << c.changes.dump();
    // Counts the keys sent, so the case with the speed and call.earcon gives 2 and the empty
    // change gives 0.
    EXPECT_EQ(reply["saved"], c.changes.size());
  }
  // The speed reaches the services as the saved settings hold it.
  EXPECT_EQ(services_->speeds(), (std::vector<double>{1.2, 1.1}));
  // The last case left the state at kFailed, so this shows that the speed is handed over even when
  // the services are not running. 1.5 is the default: its key is removed from the file, yet the
  // services must still receive the number.
  apply({{"voice.tts.speed", 1.5}});
  EXPECT_EQ(services_->speeds().back(), 1.5);
  EXPECT_EQ(read_text(settings_file()).find("tts"), std::string::npos);
}

// One change fails the field's own check and the other is refused for an entry inside the list,
// with its index in the message. The file is compared as raw text, so even a mere reformatting
// would show.
TEST_F(SettingsCommands, RefusedChangesWriteNothing) {
  write_text(settings_file(), R"({"call":{"earcon":false}})");
  EXPECT_EQ(error_of("settings_apply", {{"changes", {{"voice.maxSpeakers", 0}}}}),
            "voice.maxSpeakers has a value it cannot take");
  EXPECT_EQ(error_of("settings_apply", {{"changes", {{"chatChannels", Json::array({1})}}}}),
            "chatChannels[0] must be an object");
  EXPECT_EQ(read_text(settings_file()), R"({"call":{"earcon":false}})");
}

TEST_F(SettingsCommands, TopicLengthIsCheckedBeforeWriting) {
  // One character over the 1024 that a Discord topic may have.
  std::string long_text(1025, 'x');
  Json list = Json::array({channel("12345678901234567", "잡담", long_text.c_str())});
  EXPECT_EQ(
      error_of("settings_apply", {{"changes", {{"chatChannels", list}}}}),
      "채널 12345678901234567의 설명이 1024자를 넘어 디스코드 주제로 쓸 수 없습니다 (1025자)");
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  // With syncing off the description stays a local text, so the same length is saved and nothing
  // is pushed.
  list[0]["syncDiscord"] = false;
  Json reply = apply({{"chatChannels", list}});
  EXPECT_EQ(reply["sync"], Json::array());
  EXPECT_TRUE(channel_sync_->pushes().empty());
  EXPECT_NE(read_text(settings_file()).find(long_text), std::string::npos);
}

TEST_F(SettingsCommands, ChatChannelsPushOnlyWhatChanged) {
  // The queued outcomes are used up in push order: the first entry gets the applied one and the
  // third the pending one, since the second entry has syncing off and is skipped.
  channel_sync_->queue(SyncApplied{"잡담-방"});
  channel_sync_->queue(SyncPending{30});
  Json list = Json::array({channel("12345678901234567", "잡담", "아무 얘기"),
                           channel("12345678901234568", "공지", "", false),
                           channel("12345678901234569", "질문")});
  Json reply = apply({{"chatChannels", list}});
  // The applied name is the one the sync returned, not the one in the list. The skipped channel
  // has no entry in the reply.
  EXPECT_EQ(base::write_json(reply["sync"]),
            R"([{"id":"12345678901234567","name":"잡담-방","state":"applied"},)"
            R"({"id":"12345678901234569","retryInSec":30,"state":"pending"}])");
  auto pushes = channel_sync_->pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].entry.description, "아무 얘기");
  EXPECT_TRUE(pushes[0].new_in_list);
  EXPECT_EQ(sync_paths_.first, secrets_file());
  EXPECT_EQ(sync_paths_.second, settings_file());

  // Only the answer mode changed: nothing to push.
  list[0]["answer"] = "everything";
  EXPECT_EQ(apply({{"chatChannels", list}})["sync"], Json::array());
  // Sync switched on for an unchanged entry, and a renamed one.
  list[1]["syncDiscord"] = true;
  list[2]["name"] = "질문방";
  // Only one outcome is queued for two pushes. The second entry takes the failure, and the third,
  // with the queue empty, is answered as applied under its own new name.
  channel_sync_->queue(SyncFailed{"봇에 이 채널의 채널 관리 권한이 없습니다"});
  reply = apply({{"chatChannels", list}});
  EXPECT_EQ(
      base::write_json(reply["sync"]),
      R"([{"id":"12345678901234568","reason":"봇에 이 채널의 채널 관리 권한이 없습니다","state":"failed"},)"
      R"({"id":"12345678901234569","name":"질문방","state":"applied"}])");
  pushes = channel_sync_->pushes();
  // The recording grows across calls: two pushes from the first apply and two from this one, so
  // the new ones are at indexes 2 and 3.
  ASSERT_EQ(pushes.size(), 4u);
  // What counts is whether the id was in the saved list before, not whether it was ever pushed;
  // this channel was listed earlier with syncing off.
  EXPECT_FALSE(pushes[2].new_in_list);
  EXPECT_FALSE(pushes[3].new_in_list);

  auto status = run("channel_sync_status");
  ASSERT_TRUE(status);
  // One status per channel pushed so far, the failed one included. For the third channel the later
  // applied outcome has replaced the pending one.
  EXPECT_EQ(status->size(), 3u);
  EXPECT_EQ((*status)["12345678901234569"]["name"], "질문방");
}

TEST_F(SettingsCommands, McpEnvironmentSecrets) {
  // The settings name the environment variables only; their values are given separately through
  // mcp_env_set.
  Json servers = Json::array(
      {Json{{"name", "files"}, {"command", "npx"}, {"env", {"TOKEN", "ROOT"}}},
       Json{{"name", "mail"}, {"command", "mail-mcp"}, {"env", {"KEY"}}, {"enabled", false}}});
  apply({{"mcpServers", servers}});
  // The status tells for each variable whether a value is stored and does not return the value.
  // The disabled server is listed too.
  EXPECT_EQ(base::write_json(*run("mcp_env_status")),
            R"({"files":{"ROOT":false,"TOKEN":false},"mail":{"KEY":false}})");

  auto set =
      run("mcp_env_set", {{"server", "files"}, {"name", "TOKEN"}, {"value", "  abcdef123  "}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(base::write_json(*set), R"({"restartNeeded":false,"set":true})");
  // The value is trimmed before it is stored, under a key made of the server and variable names.
  EXPECT_EQ(secret("mcp:files:TOKEN"), "abcdef123");
  // The snapshot of secret values must follow the store: the new value is in it here and gone
  // again after the clearing below.
  auto masked = core::secret_values_snapshot(*logger_);
  EXPECT_NE(std::find(masked.begin(), masked.end(), "abcdef123"), masked.end());
  // A disabled server's values are stored too.
  ASSERT_TRUE(run("mcp_env_set", {{"server", "mail"}, {"name", "KEY"}, {"value", "k-123456"}}));
  services_->set_state(ServiceRunState::kRunning);
  // A value of blanks is empty once trimmed, and that removes the secret: "set" is false and the
  // stored entry disappears. With the services running, the reply now asks for a restart.
  auto cleared = run("mcp_env_set", {{"server", "files"}, {"name", "TOKEN"}, {"value", "   "}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(base::write_json(*cleared), R"({"restartNeeded":true,"set":false})");
  EXPECT_EQ(secret("mcp:files:TOKEN"), std::nullopt);
  masked = core::secret_values_snapshot(*logger_);
  EXPECT_EQ(std::find(masked.begin(), masked.end(), "abcdef123"), masked.end());

  // A variable the server does not list and a server that is not saved get the same refusal.
  for (Json args : {Json{{"server", "files"}, {"name", "OTHER"}, {"value", "x"}},
                    Json{{"server", "nope"}, {"name", "KEY"}, {"value", "x"}}}) {
    EXPECT_EQ(error_of("mcp_env_set", args),
              "저장된 MCP 서버의 환경 변수가 아닙니다. 서버 목록을 먼저 저장해 주세요");
  }
  // KEY does not belong to this server either, but the missing value is reported first: the
  // arguments are checked before the saved servers are looked at.
  EXPECT_EQ(error_of("mcp_env_set", {{"server", "files"}, {"name", "KEY"}}),
            "value이(가) 필요합니다");
  EXPECT_EQ(error_of("mcp_env_set", {{"server", 1}, {"name", "KEY"}, {"value", "x"}}),
            "server은(는) 글자여야 합니다");

  // Dropping a server prunes its secrets; other secrets stay.
  ASSERT_TRUE(core::set_secret(secrets(), "discordToken", "token-value-1"));
  // Saving the list without the mail server removes the value stored for its KEY earlier in this
  // test.
  apply({{"mcpServers", Json::array({servers[0]})}});
  EXPECT_EQ(secret("mcp:mail:KEY"), std::nullopt);
  EXPECT_EQ(secret("discordToken"), "token-value-1");
  EXPECT_EQ(base::write_json(*run("mcp_env_status")), R"({"files":{"ROOT":false,"TOKEN":false}})");
}

}  // namespace
}  // namespace halvik::admin::test
