// The chat channel sync against the fake Discord's channel routes: the
// channel client's answers, pushes, Discord's names written back into
// settings.json (also while another writer changes the file), and the one
// retry per channel when Discord asks to wait.

#include "discord/channel_sync.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "admin/settings_edit.hpp"
#include "base/task.hpp"
#include "core/secrets.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using Json = nlohmann::json;
namespace fake = discord_client::fake;

// Runs the channel sync end to end against a fake Discord that keeps names and topics, a real
// settings file in a temp directory and a clock the tests move by hand. A push goes through
// sync_channel to the channel client, which reads the channel, patches it where it differs and has
// the name Discord kept written back into the settings. A 429 answer leaves a pending status and a
// retry task asleep on the fake clock. Since retries run on the io threads, a test first waits
// until the clock has a waiter, then advances it, then polls for the outcome.
constexpr uint64_t kChannel = 123456789012345678ull;
constexpr uint64_t kOther = 123456789012345679ull;

// One Discord channel behind GET and PATCH, which keeps names the way Discord
// does for text channels: lower case, spaces as dashes.
class ChannelServer {
 public:
  // The handlers capture this, so the object must stay at its address and still exist whenever the
  // fake serves a request for either channel.
  explicit ChannelServer(fake::FakeDiscord& discord) : discord_(discord) {
    for (uint64_t id : {kChannel, kOther}) {
      const std::string path = fmt::format("/channels/{}", id);
      discord_.set_rest_handler("GET", path, [this, id](const fake::RecordedRequest&) {
        std::lock_guard lock(mu_);
        // operator[] makes empty entries for a channel the test did not seed, so an unseeded
        // channel answers 200 with a blank name and topic instead of an error.
        return fake::RestReply{
            200, {{"id", std::to_string(id)}, {"name", name[id]}, {"topic", topic[id]}}};
      });
      discord_.set_rest_handler("PATCH", path, [this, id](const fake::RecordedRequest& r) {
        std::lock_guard lock(mu_);
        const Json body = Json::parse(r.body);
        // Only the fields present in the body are stored, so a PATCH with just a topic leaves the
        // name as it was.
        if (body.contains("name")) {
          std::string n = body["name"];
          // "Team Chat" is stored as "team-chat". This gap between the name sent and the name kept
          // is what gives the write-back something to do.
          for (auto& c : n) c = c == ' ' ? '-' : static_cast<char>(std::tolower(c));
          name[id] = n;
        }
        if (body.contains("topic")) topic[id] = body["topic"];
        return fake::RestReply{
            200, {{"id", std::to_string(id)}, {"name", name[id]}, {"topic", topic[id]}}};
      });
    }
  }
  // Takes the lock because a retry may be patching the channel on another thread while the test
  // polls the name.
  std::string name_of(uint64_t id) {
    std::lock_guard lock(mu_);
    return name[id];
  }
  // Public so that tests can seed them before the first request and read them once a push has
  // returned. While a retry may still be running, read through name_of instead.
  std::map<uint64_t, std::string> name, topic;

 private:
  fake::FakeDiscord& discord_;
  std::mutex mu_;
};

// Holds one sync with everything it touches. Tests reach the sync through push and sync_status,
// the file through save and saved_channels, and Discord's side through channels and requests.
class ChannelSyncTest : public ::testing::Test {
 protected:
  // The config directory is redirected into the temp directory before the token is stored, and the
  // token is stored before the client and the sync are built on the same secrets path.
  ChannelSyncTest() : channels(discord) {
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config-home").c_str(), 1);
    secrets = dir.path() / "secrets.dat";
    settings = dir.path() / "settings.json";
    EXPECT_TRUE(core::set_secret(core::secret_store(secrets), "discordToken", "sync-token"));
    api = rest_channel_api(secrets, discord.rest_url());
    // Wraps the same edit function that other writers of the file use, but runs the test's hook
    // inside the choice callback. At that point the values have been read and the new ones are not
    // yet written, which is the window the concurrency tests need.
    SettingsEditor editor{[this](const std::filesystem::path& p, const SettingsEditor::Choice& c) {
      return admin::edit_setting_values(p, [this, &c](const Json& values) {
        if (between_read_and_write) between_read_and_write();
        return c(values);
      });
    }};
    sync = new_channel_sync(api, settings, editor, io.executor(), clock);
  }
  // A retry may still be asleep on the clock, so the sync is closed while io can still run the
  // close. A test that gave up its sync leaves the pointer null, and there is nothing to close.
  ~ChannelSyncTest() override {
    if (sync) io.run(sync->close());
    ::unsetenv("XDG_CONFIG_HOME");
  }

  static Json item(uint64_t id, std::string name, std::string description, bool synced = true) {
    Json j = {{"id", std::to_string(id)}, {"name", name}, {"description", description}};
    // The key is written only to turn syncing off. Items without it count as synced, which the
    // retry tests rely on when they save plain items.
    if (!synced) j["syncDiscord"] = false;
    return j;
  }
  // A failed assertion here returns from save alone; the calling test carries on with the old file
  // and records the failure.
  void save(Json list) {
    auto saved = admin::apply_setting_changes(settings, Json{{"chatChannels", list}});
    ASSERT_TRUE(saved) << saved.error();
  }
  Json saved_channels() {
    auto values = admin::setting_values(settings);
    // An unreadable file gives a null Json, so the caller's comparison fails instead of
    // dereferencing an error.
    return values ? (*values)["chatChannels"] : Json();
  }
  // Builds the entry handed straight to a push. It is separate from the list in the file, so a
  // test that expects a write-back or a retry must also save a matching item.
  static core::ChatChannelEntry entry(uint64_t id, std::string name, std::string description) {
    core::ChatChannelEntry e;
    e.id = id;
    e.name = std::move(name);
    e.description = std::move(description);
    return e;
  }
  // Blocks until the push has finished, so its requests and write-back can be checked right after.
  // A retry it started is not waited for.
  SyncStatus push(core::ChatChannelEntry e, bool is_new) {
    return io.run(sync_channel(sync, std::move(e), is_new));
  }
  size_t requests(const std::string& method) {
    size_t n = 0;
    // Each comparison adds 0 or 1, so the sum is the number of recorded requests with that method,
    // whether a handler or a queued reply answered them.
    for (const auto& r : discord.requests()) n += r.method == method;
    return n;
  }

  // Runs inside the write-back, after its read of the file and before its
  // write.
  std::function<void()> between_read_and_write;
  // Declaration order matters from here on. channels registers itself on discord and so comes
  // after it, and teardown runs in reverse, so sync, api and the io threads go before the clock
  // and the fake server they use.
  halvik::testing::TempDir dir;
  fake::FakeDiscord discord;
  ChannelServer channels;
  base::FakeClock clock;
  IoThreads io{2};
  std::filesystem::path secrets, settings;
  std::shared_ptr<ChannelApi> api;
  std::shared_ptr<ChannelSync> sync;
};

TEST_F(ChannelSyncTest, TheChannelClientsAnswers) {
  const std::string path = fmt::format("/channels/{}", kChannel);
  struct Case {
    fake::RestReply reply;
    ChannelReply expected;
  };
  // The 429 cases fix how the wait is read: 2.3 is rounded up to 3 so the retry is not early, a
  // missing or non-numeric value becomes 60, a negative one 0, and 1e300 is capped at 86400, one
  // day. In the first case a topic that is not a string reads as empty instead of failing the
  // whole answer.
  const Case cases[] = {
      {{200, {{"name", "잡담"}, {"topic", 5}}}, ChannelInfo{"잡담", ""}},
      {{403, {{"message", "Missing Permissions"}}},
       ChannelApiError::message("봇에 이 채널의 채널 관리 권한이 없습니다")},
      {{404, {{"message", "Unknown Channel"}}},
       ChannelApiError::message("디스코드에서 이 채널을 찾지 못했습니다")},
      {{429, {{"retry_after", 2.3}}}, ChannelApiError::wait_for(std::chrono::seconds(3))},
      {{429, {{"retry_after", "soon"}}}, ChannelApiError::wait_for(std::chrono::seconds(60))},
      {{429, nullptr}, ChannelApiError::wait_for(std::chrono::seconds(60))},
      {{429, {{"retry_after", -4}}}, ChannelApiError::wait_for(std::chrono::seconds(0))},
      {{429, {{"retry_after", 1e300}}}, ChannelApiError::wait_for(std::chrono::seconds(86400))},
      {{400, nullptr}, ChannelApiError::message("디스코드가 거절했습니다 (400): ")},
      {{500, {{"message", "boom"}}},
       ChannelApiError::message("디스코드가 거절했습니다 (500): boom")},
  };
  for (const auto& c : cases) {
    // A queued reply is used ahead of the channel's handler and for one request only, so each
    // round gets exactly its own case.
    discord.push_rest_reply("GET", path, c.reply);
    EXPECT_EQ(io.run(api->get_channel(kChannel)), c.expected) << c.reply.status;
  }
  const auto sent = discord.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bot sync-token");
  EXPECT_EQ(sent[0].headers.at("user-agent"), "DiscordBot (https://github.com/halvik/halvik, 0.1)");

  (void)io.run(api->update_channel(kChannel, std::string("새 이름"), std::string("주제")));
  const auto patch = discord.requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  // The body is compared as text. The JSON object keeps its keys sorted, so name comes before
  // topic.
  EXPECT_EQ(patch.body, R"({"name":"새 이름","topic":"주제"})");
  EXPECT_EQ(patch.headers.at("content-type"), "application/json");
  (void)io.run(api->update_channel(kChannel, std::nullopt, std::string("주제만")));
  // A nullopt name must be left out of the body altogether, not sent as null or blank, so that
  // Discord keeps the name it has.
  EXPECT_EQ(discord.requests().back().body, R"({"topic":"주제만"})");
}

TEST_F(ChannelSyncTest, NoTokenNoRequestAndNoServerNoAnswer) {
  // The client was built while a token existed. The refusal shows that it looks the token up per
  // request, so a token removed or added later takes effect without a new client.
  ASSERT_TRUE(core::delete_secret(core::secret_store(secrets), "discordToken"));
  EXPECT_EQ(io.run(api->get_channel(kChannel)),
            ChannelReply(ChannelApiError::message("봇 토큰이 저장되어 있지 않습니다")));
  EXPECT_TRUE(discord.requests().empty());

  ASSERT_TRUE(core::set_secret(core::secret_store(secrets), "discordToken", "t"));
  // Nothing is expected to listen on this loopback port, so the connection itself fails and there
  // is no HTTP status to report.
  auto nowhere = rest_channel_api(secrets, "http://127.0.0.1:1/api/v10");
  auto reply = io.run(nowhere->get_channel(kChannel));
  const auto* error = std::get_if<ChannelApiError>(&reply);
  ASSERT_TRUE(error);
  // rfind with position 0 is a prefix check. The rest of the text comes from the failed connection
  // and may differ between machines.
  EXPECT_EQ(error->text.rfind("디스코드에 연결하지 못했습니다: ", 0), 0u) << error->text;
}

TEST_F(ChannelSyncTest, PushesWhatDiffersAndWritesDiscordsNameBack) {
  channels.name[kChannel] = "옛-이름";
  channels.topic[kChannel] = "옛 주제";
  // Both items carry the same name on purpose: a write-back that matched by name alone would
  // rename the second one too.
  save(Json::array({item(kChannel, "Team Chat", "새 주제"), item(kOther, "Team Chat", "x")}));

  // The status carries the name as Discord kept it, not the one that was pushed.
  EXPECT_EQ(push(entry(kChannel, "Team Chat", "새 주제"), false),
            SyncStatus(SyncApplied{"team-chat"}));
  EXPECT_EQ(channels.topic[kChannel], "새 주제");
  const Json saved = saved_channels();
  EXPECT_EQ(saved[0]["name"], "team-chat");
  EXPECT_EQ(saved[1]["name"], "Team Chat") << "another channel's item is left alone";

  // The next push finds nothing to send.
  const size_t patches = requests("PATCH");
  // This entry has the written-back name and the same topic, so it equals what the GET returns and
  // no PATCH goes out. Without the write-back, "Team Chat" would differ from "team-chat" on each
  // push.
  EXPECT_EQ(push(entry(kChannel, "team-chat", "새 주제"), false),
            SyncStatus(SyncApplied{"team-chat"}));
  EXPECT_EQ(requests("PATCH"), patches);
  EXPECT_EQ(sync_status(*sync).at(kChannel), SyncStatus(SyncApplied{"team-chat"}));
}

TEST_F(ChannelSyncTest, ANewChannelKeepsDiscordsValuesForBlankOnes) {
  channels.name[kChannel] = "잡담";
  channels.topic[kChannel] = "이야기";
  save(Json::array({item(kChannel, " ", "")}));
  // With is_new set, a blank name or description means "not filled in", so Discord's values stay
  // and no PATCH is sent.
  EXPECT_EQ(push(entry(kChannel, " ", ""), true), SyncStatus(SyncApplied{"잡담"}));
  EXPECT_EQ(requests("PATCH"), 0u);
  // The status reports Discord's name, but the file keeps the blank the user saved.
  EXPECT_EQ(saved_channels()[0]["name"], " ");
}

TEST_F(ChannelSyncTest, RefusalsBecomeFailedStatuses) {
  // Only the GET is refused. The push ends there, and the client's message becomes the reason in
  // the status and in its JSON form.
  discord.push_rest_reply("GET", fmt::format("/channels/{}", kChannel),
                          {403, {{"message", "Missing Permissions"}}});
  EXPECT_EQ(push(entry(kChannel, "a", "b"), false),
            SyncStatus(SyncFailed{"봇에 이 채널의 채널 관리 권한이 없습니다"}));
  EXPECT_EQ(sync_status_json(sync_status(*sync).at(kChannel)),
            (Json{{"state", "failed"}, {"reason", "봇에 이 채널의 채널 관리 권한이 없습니다"}}));
}

TEST_F(ChannelSyncTest, AWaitGetsOneRetryThatPushesTheSettingsOfThatTime) {
  save(Json::array({item(kChannel, "first", "")}));
  const std::string path = fmt::format("/channels/{}", kChannel);
  // Two waits are queued, one for each push below. The third GET, made by the retry, falls through
  // to the channel's handler and succeeds.
  discord.push_rest_reply("GET", path, {429, {{"retry_after", 2.3}}});
  discord.push_rest_reply("GET", path, {429, {{"retry_after", 2.3}}});
  EXPECT_EQ(push(entry(kChannel, "first", ""), false), SyncStatus(SyncPending{3}));
  EXPECT_EQ(push(entry(kChannel, "first", ""), true), SyncStatus(SyncPending{3}));
  // The second push joins the waiting retry instead of adding another. The channel has one entry,
  // and its flag has gone from false to true because one of the pushes was for a new channel.
  EXPECT_EQ(sync->retries.get(), (std::map<uint64_t, bool>{{kChannel, true}}));
  EXPECT_EQ(sync_status_json(sync_status(*sync).at(kChannel)),
            (Json{{"state", "pending"}, {"retryInSec", 3}}));

  save(Json::array({item(kChannel, "second", "")}));  // changed before the retry
  // Time may only move once the retry is asleep. If the clock advanced earlier, the retry would
  // count its 3 seconds from the later time and the checks below would fail.
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; })) << "one retry task";
  clock.advance(std::chrono::seconds(2));
  // Two of the three seconds have passed, so nothing may be sent yet. A negative can't be polled
  // for, so the check just allows 100 ms for a wrong PATCH to appear.
  EXPECT_FALSE(eventually([&] { return requests("PATCH") > 0; }, std::chrono::milliseconds(100)));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] {
    auto s = sync_status(*sync);
    return s.count(kChannel) && std::holds_alternative<SyncApplied>(s.at(kChannel));
  }));
  // The pushes were given "first", so "second" proves that the retry read the settings again when
  // it woke.
  EXPECT_EQ(channels.name_of(kChannel), "second");
  // Two refused pushes and one retry make three GETs.
  EXPECT_EQ(requests("GET"), 3u);
  EXPECT_TRUE(sync->retries.get().empty());
}

TEST_F(ChannelSyncTest, ANoughtWaitRetriesAtOnce) {
  save(Json::array({item(kChannel, "now", "")}));
  discord.push_rest_reply("GET", fmt::format("/channels/{}", kChannel),
                          {429, {{"retry_after", 0}}});
  // The wait is 0 seconds but the status shows 1, the least it reports. The clock is not advanced
  // in this test, so the retry below really did run without waiting.
  EXPECT_EQ(push(entry(kChannel, "now", ""), false), SyncStatus(SyncPending{1}));
  ASSERT_TRUE(eventually([&] { return channels.name_of(kChannel) == "now"; }));
}

TEST_F(ChannelSyncTest, ARetryForAChannelNoLongerSyncedDropsItsStatus) {
  save(Json::array({item(kChannel, "a", "")}));
  discord.push_rest_reply("GET", fmt::format("/channels/{}", kChannel),
                          {429, {{"retry_after", 1}}});
  EXPECT_EQ(push(entry(kChannel, "a", ""), false), SyncStatus(SyncPending{1}));
  // Syncing is turned off while the retry sleeps. On waking, the retry finds no synced item, so it
  // removes the pending status instead of leaving it there for good.
  save(Json::array({item(kChannel, "a", "", /*synced=*/false)}));
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return sync_status(*sync).empty(); }));
  EXPECT_EQ(requests("PATCH"), 0u);
}

TEST_F(ChannelSyncTest, ACloseEndsAWaitingRetryAndNoneStartsAfterIt) {
  save(Json::array({item(kChannel, "a", ""), item(kOther, "b", "")}));
  discord.push_rest_reply("GET", fmt::format("/channels/{}", kChannel),
                          {429, {{"retry_after", 5}}});
  EXPECT_EQ(push(entry(kChannel, "a", ""), false), SyncStatus(SyncPending{5}));
  EXPECT_EQ(sync->retry_tasks(),
            std::vector<std::string>{fmt::format("channel {} retry", kChannel)});
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));

  // Once close returns, the sleeping retry is already gone from both the task list and the clock,
  // so no polling is needed. The fixture's destructor closes the same sync again, so a second
  // close must be harmless.
  io.run(sync->close());
  EXPECT_TRUE(sync->retry_tasks().empty());
  EXPECT_EQ(clock.waiter_count(), 0u);

  discord.push_rest_reply("GET", fmt::format("/channels/{}", kOther), {429, {{"retry_after", 1}}});
  // After a close a push still works and still reports the wait, but no task is started for it.
  EXPECT_EQ(push(entry(kOther, "b", ""), false), SyncStatus(SyncPending{1}));
  EXPECT_TRUE(sync->retry_tasks().empty());
  EXPECT_EQ(clock.waiter_count(), 0u);
  EXPECT_EQ(requests("PATCH"), 0u);
}

TEST_F(ChannelSyncTest, ASyncLeftWithoutACloseGoesWithItsLastRetry) {
  save(Json::array({item(kChannel, "later", "")}));
  discord.push_rest_reply("GET", fmt::format("/channels/{}", kChannel),
                          {429, {{"retry_after", 1}}});
  EXPECT_EQ(push(entry(kChannel, "later", ""), false), SyncStatus(SyncPending{1}));
  // A weak pointer watches the sync without keeping it alive, so after the reset only the retry
  // task can be holding it.
  std::weak_ptr<ChannelSync> left = sync;
  sync.reset();
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  EXPECT_FALSE(left.expired()) << "the waiting retry holds the sync";

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return left.expired(); })) << "the sync goes with its retry";
  // The sync went away only after its retry had done the push.
  EXPECT_EQ(channels.name_of(kChannel), "later");
}

TEST_F(ChannelSyncTest, AWriteBackLosesNoChangeOfAnotherWriter) {
  save(Json::array({item(kChannel, "Team Chat", "")}));
  std::atomic<bool> done{false};
  std::thread screens([&] {
    for (int i = 0; i < 40; ++i) {
      // This writer changes a different key of the same file. If either side wrote back a stale
      // copy of the whole file, the other's change would vanish.
      auto r = admin::apply_setting_changes(
          settings, Json{{"discord.commandName", fmt::format("명령{}", i)}});
      EXPECT_TRUE(r) << r.error();
    }
    done = true;
  });
  int rounds = 0;
  // Runs until the other writer is done and at least 40 rounds have passed, so the two overlap
  // however fast either one is. Names swap each round so that each write-back finds its from name
  // and has something to write.
  while (!done || rounds < 40) {
    const std::string from = rounds % 2 ? "team-chat" : "Team Chat";
    const std::string to = rounds % 2 ? "Team Chat" : "team-chat";
    write_back_channel_names(*sync, kChannel, from, to);
    ++rounds;
  }
  screens.join();
  const auto values = admin::setting_values(settings);
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)["discord.commandName"], "명령39");
  // Round 0 writes "team-chat" and round 1 writes "Team Chat", so an odd number of rounds ends on
  // "team-chat".
  EXPECT_EQ((*values)["chatChannels"][0]["name"], rounds % 2 ? "team-chat" : "Team Chat");
}

// An edit of the chat channel list that another writer makes while the
// write-back has read the file and not yet written it: it waits for the
// write-back's write and then keeps both changes.
TEST_F(ChannelSyncTest, AChannelListEditDuringTheWriteBackIsKept) {
  save(Json::array({item(kChannel, "Team Chat", "")}));
  std::thread screens;
  std::atomic<bool> screens_began{false};
  bool fired = false;
  between_read_and_write = [&] {
    // Only the first call may start the thread: assigning to a std::thread that is still joinable
    // ends the program.
    if (std::exchange(fired, true)) return;
    screens = std::thread([&] {
      screens_began = true;
      auto r = admin::edit_setting_values(settings, [](const Json& values) {
        Json list = values["chatChannels"];
        list.push_back(item(kOther, "공지", "알림"));
        return std::optional<Json>(Json{{"chatChannels", list}});
      });
      EXPECT_TRUE(r && *r) << (r ? "" : r.error());
    });
    // The other writer is on its way before the write-back writes.
    while (!screens_began) std::this_thread::yield();
  };
  write_back_channel_names(*sync, kChannel, "Team Chat", "team-chat");
  screens.join();
  const Json saved = saved_channels();
  ASSERT_EQ(saved.size(), 2u) << saved.dump();
  EXPECT_EQ(saved[0]["name"], "team-chat");
  EXPECT_EQ(saved[1]["name"], "공지");
}

// Many rounds of the same: the other writer changes another channel's
// description each time from what it finds, and always finds its last one.
TEST_F(ChannelSyncTest, AWriteBackLosesNoChannelListEditOfAnotherWriter) {
  // The description carries a counter, so a lost edit shows at once as a wrong number and not only
  // at the end.
  save(Json::array({item(kChannel, "Team Chat", ""), item(kOther, "공지", "설명0")}));
  std::atomic<bool> done{false};
  std::thread screens([&] {
    for (int i = 1; i <= 40; ++i) {
      auto r = admin::edit_setting_values(settings, [i](const Json& values) {
        Json list = values["chatChannels"];
        // Each edit must find the text of the one before, for example "설명4" when i is 5. A
        // write-back that put an old list back would make it find an earlier number.
        EXPECT_EQ(list[1]["description"], fmt::format("설명{}", i - 1)) << "an edit was lost";
        list[1]["description"] = fmt::format("설명{}", i);
        return std::optional<Json>(Json{{"chatChannels", list}});
      });
      EXPECT_TRUE(r && *r) << (r ? "" : r.error());
    }
    done = true;
  });
  int rounds = 0;
  while (!done || rounds < 40) {
    const std::string from = rounds % 2 ? "team-chat" : "Team Chat";
    const std::string to = rounds % 2 ? "Team Chat" : "team-chat";
    write_back_channel_names(*sync, kChannel, from, to);
    ++rounds;
  }
  screens.join();
  const Json saved = saved_channels();
  EXPECT_EQ(saved[1]["description"], "설명40");
  EXPECT_EQ(saved[0]["name"], rounds % 2 ? "team-chat" : "Team Chat");
}

TEST(ChannelsToPushTest, NewOrChangedSyncedEntries) {
  auto e = [](uint64_t id, std::string name, std::string description, bool synced = true) {
    core::ChatChannelEntry x;
    x.id = id;
    x.name = std::move(name);
    x.description = std::move(description);
    x.sync_discord = synced;
    return x;
  };
  const std::vector<core::ChatChannelEntry> old = {e(1, "a", "x"), e(2, "b", "y"),
                                                   e(3, "c", "z", false), e(4, "d", "w")};
  // Entry 1 is unchanged and entry 4 has just been switched off, so neither is pushed. Entry 2 has
  // a new description, entry 3 has the same text but syncing was turned on, and entry 5 is new and
  // counts even though it is blank.
  const std::vector<core::ChatChannelEntry> now = {e(1, "a", "x"), e(2, "b", "y2"), e(3, "c", "z"),
                                                   e(4, "d", "w", false), e(5, "", "")};
  std::vector<uint64_t> ids;
  for (const auto& x : channels_to_push(old, now)) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 5}));
}

}  // namespace
}  // namespace halvik::discord
