// The worker's chat actions against the fake Discord (messages, reactions
// and pins kept by its routes), with their journal entries and results, and
// the screen actions with a screen control of the test's own.

#include "discord/chat_actions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat_test_support.hpp"
#include "core/activity.hpp"
#include "discord/chat.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using Json = nlohmann::json;

// Sends worker actions through the bot's core and checks three things for each: the one result
// message the worker gets back, the change on the fake Discord or the screen control, and the
// journal entry. Chat actions go through chat_action_task to the routes of a ChatServer; screen
// actions go through screen_action_task to a FakeScreen. Results are collected with sent_json,
// which hands over what was sent since the last call, so setup messages must be drained before the
// first action. The journal reads newest first, so the checks walk it backwards or reverse it to
// follow the order of the actions.
constexpr uint64_t kBot = 900;
constexpr uint64_t kChat = 300;
constexpr uint64_t kQuiet = 301;
constexpr uint64_t kOwn = 8001;     // a message of the bot
constexpr uint64_t kPerson = 8002;  // a message of somebody else

// One channel where the tests' actions are allowed and one where they are refused. Deleting and
// pinning are switched on explicitly for the first; the tests rely on sending and unpinning being
// off in the second.
core::Settings action_settings() {
  core::Settings s;
  auto open = chat_channel(kChat);
  open.delete_messages = true;
  open.pin = true;
  auto quiet = chat_channel(kQuiet, false);
  quiet.edit = quiet.react = false;
  s.chat_channels = {open, quiet};
  return s;
}

// The id is fixed at "a1", which the expected results repeat. Channel and message stay text, as
// the worker sends them, so that malformed ids can be tested too.
worker::ChatAction action(std::string name, std::string channel = std::to_string(kChat),
                          std::optional<std::string> message = std::nullopt) {
  worker::ChatAction a;
  a.id = "a1";
  a.action = std::move(name);
  a.channel = std::move(channel);
  a.message_id = std::move(message);
  return a;
}

// Joins the fake server, the core and a journal in a temp directory. Each test starts with one
// message of the bot and one of a person, since editing depends on who wrote the message.
class ChatActionTest : public ::testing::Test {
 protected:
  ChatActionTest() : server(kBot), f(action_settings()) {
    bind_gateway_client(*f.core, server.client(f.io.executor()), nullptr);
    f.core->bot_user_id.set(kBot);
    journal = core::activity_dir(dir.path());
    set_activity_log(*f.core, journal);
    server.put_message(kChat, kOwn, kBot, "원래 글");
    server.put_message(kChat, kPerson, 77, "사람 글");
    // Throws away what the setup sent. Otherwise the first run would see more than one message and
    // fail its count.
    f.sent_json();
  }

  // Runs the action; the worker's chat_action_result.
  Json run(worker::ChatAction a) {
    // Returns only when the task has finished, so the result, the journal entry and the server's
    // state can all be checked straight away.
    f.run(chat_action_task(f.core, std::move(a)));
    auto sent = f.sent_json();
    EXPECT_EQ(sent.size(), 1u);
    // With nothing sent, a null Json lets the test fail on its comparison; back() on an empty list
    // would be undefined behaviour.
    return sent.empty() ? Json() : sent.back();
  }
  std::vector<core::ActivityLog::Entry> entries() { return core::read_activity(*journal, 100); }

  ChatServer server;
  CoreFixture f;
  halvik::testing::TempDir dir;
  std::shared_ptr<core::ActivityLog> journal;
};

TEST_F(ChatActionTest, RefusalsAreAnsweredAndJournaled) {
  const std::string id = std::to_string(kOwn);
  struct Case {
    worker::ChatAction action;
    std::string error;
    std::string kind;
    std::string target;
  };
  auto with_text = [](worker::ChatAction a, std::string text) {
    a.text = std::move(text);
    return a;
  };
  // The number parser takes "+301" as channel 301, so the refusal names 301, while the journal
  // shows ids only when they are plain digits. Likewise "0" is no usable message id but is still
  // shown, and "12a" is not. Action names are case-sensitive: "Pin" is unknown and is filed as
  // chat.other. The edit rows go through the checks one by one: message id, blank text, length,
  // then the author.
  const Case cases[] = {
      {action("send", "abc"), "bad channel id abc", "chat.send", "채널 (잘못된 ID)"},
      {action("send", "+301"), "send is turned off for channel 301", "chat.send",
       "채널 (잘못된 ID)"},
      {action("Pin", std::to_string(kChat), id), "unknown chat action Pin", "chat.other",
       "채널 300 메시지 8001"},
      {action("unpin", std::to_string(kQuiet), id), "unpin is turned off for channel 301",
       "chat.unpin", "채널 301 메시지 8001"},
      {action("edit"), "edit needs a message id", "chat.edit", "채널 300"},
      {action("edit", std::to_string(kChat), "0"), "edit needs a message id", "chat.edit",
       "채널 300 메시지 0"},
      {action("edit", std::to_string(kChat), "12a"), "edit needs a message id", "chat.edit",
       "채널 300 메시지 (잘못된 ID)"},
      {with_text(action("edit", std::to_string(kChat), id), "  \n "), "nothing to write",
       "chat.edit", "채널 300 메시지 8001"},
      {with_text(action("edit", std::to_string(kChat), id), std::string(2001, 'x')),
       "an edit must fit one message (2000 characters)", "chat.edit", "채널 300 메시지 8001"},
      {with_text(action("edit", std::to_string(kChat), std::to_string(kPerson)), "고침"),
       "Discord lets the bot edit only its own messages", "chat.edit", "채널 300 메시지 8002"},
      {with_text(action("send"), " "), "nothing to send", "chat.send", "채널 300"},
  };
  for (const auto& c : cases) {
    const Json result = run(c.action);
    EXPECT_EQ(
        result,
        (Json{{"type", "chat_action_result"}, {"id", "a1"}, {"ok", false}, {"error", c.error}}))
        << c.error;
  }
  // Each of these emoji takes two UTF-16 units, so 1000 of them and the "x" make 2001 units, one
  // over the limit. Counted as code points it would be 1001 and pass.
  std::string astral_edit;
  for (int i = 0; i < 1000; ++i) astral_edit += "\U0001F600";
  EXPECT_EQ(run(with_text(action("edit", std::to_string(kChat), id), astral_edit + "x"))["error"],
            "an edit must fit one message (2000 characters)");

  const auto journaled = entries();  // newest first
  // One entry per case and one for the long emoji edit above: refused actions are journaled as
  // well.
  ASSERT_EQ(journaled.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The oldest entry is last, so case 0 of 11 is at index 11 of 12, and index 0 holds the emoji
    // edit.
    const auto& e = journaled[journaled.size() - 1 - i];
    EXPECT_EQ(e.kind, cases[i].kind) << cases[i].error;
    EXPECT_EQ(e.target, cases[i].target) << cases[i].error;
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.note, "채팅 동작 실패");
    // These actions carry no user, so the journal names nobody.
    EXPECT_EQ(e.by, std::nullopt);
  }
  // A refusal must leave Discord untouched: both messages keep their text and none was created.
  EXPECT_EQ(server.message(kOwn)->content, "원래 글");
  EXPECT_EQ(server.message(kPerson)->content, "사람 글");
  EXPECT_TRUE(server.created().empty());
}

TEST_F(ChatActionTest, EachActionChangesDiscordAndAnswersItsMessage) {
  const std::string own = std::to_string(kOwn);
  const std::string person = std::to_string(kPerson);
  auto edit = action("edit", std::to_string(kChat), own);
  // Only the space around the text is trimmed. The mention inside stays in the stored text.
  edit.text = "  새 글 @everyone \n";
  EXPECT_EQ(
      run(edit),
      (Json{{"type", "chat_action_result"}, {"id", "a1"}, {"ok", true}, {"message_ids", {own}}}));
  EXPECT_EQ(server.message(kOwn)->content, "새 글 @everyone");

  auto react = action("react", std::to_string(kChat), person);
  react.emoji = " 👍 ";
  EXPECT_EQ(run(react)["message_ids"], Json::array({person}));
  react.emoji = "<:halvik_ok:123456>";
  EXPECT_EQ(run(react)["ok"], true);
  react.emoji = "<a:dance:42>";
  EXPECT_EQ(run(react)["ok"], true);
  // Reactions are recorded as they appear in the route, percent-encoded. A custom emoji is sent as
  // name:id with its colon as %3A, and the animated one loses its leading "a".
  EXPECT_EQ(server.reactions(),
            (std::vector<std::string>{person + " %F0%9F%91%8D", person + " halvik_ok%3A123456",
                                      person + " dance%3A42"}));

  EXPECT_EQ(run(action("pin", std::to_string(kChat), person))["message_ids"],
            Json::array({person}));
  EXPECT_EQ(server.pins(), (std::set<uint64_t>{kPerson}));
  EXPECT_EQ(run(action("unpin", std::to_string(kChat), person))["ok"], true);
  EXPECT_TRUE(server.pins().empty());
  EXPECT_EQ(run(action("delete", std::to_string(kChat), person))["message_ids"],
            Json::array({person}));
  EXPECT_FALSE(server.message(kPerson));
  // The message is already gone, so Discord refuses the second delete. The worker still gets an
  // answer with a fixed prefix, and the journal gets a failed entry.
  const Json gone = run(action("delete", std::to_string(kChat), person));
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["error"].get<std::string>().rfind("could not delete: ", 0), 0u) << gone;

  auto send = action("send");
  // 4500 characters are split at the limit of 2000 into 2000, 2000 and 500, and the result lists
  // the ids of all three messages.
  send.text = std::string(4500, 'z');
  EXPECT_EQ(run(send)["message_ids"], Json::array({"7001", "7002", "7003"}));

  const auto journaled = entries();
  std::vector<std::string> kinds;
  // Walked from the back, the journal gives the kinds in the order the actions ran.
  for (auto it = journaled.rbegin(); it != journaled.rend(); ++it) {
    kinds.push_back(it->kind + (it->ok ? " ok" : " failed"));
  }
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"chat.edit ok", "chat.react ok", "chat.react ok",
                                      "chat.react ok", "chat.pin ok", "chat.unpin ok",
                                      "chat.delete ok", "chat.delete failed", "chat.send ok"}));
}

TEST_F(ChatActionTest, RateLimitsOfEveryRouteAreWaitedOut) {
  const std::string own = std::to_string(kOwn);
  const std::string base = fmt::format("/channels/{}", kChat);
  // Each route answers one 429 with a wait of 0.05 seconds. The action has to wait and ask again
  // by itself, so the worker sees only the success.
  server.discord.script_429("PUT", base + "/pins/" + own, 0.05);
  server.discord.script_429("DELETE", base + "/pins/" + own, 0.05);
  server.discord.script_429("PUT", base + "/messages/" + own + "/reactions/%F0%9F%91%8D/@me", 0.05);
  // An edit uses two routes: it first reads the message, to see whether the bot wrote it, and then
  // patches it. Both are limited here.
  server.discord.script_429("GET", base + "/messages/" + own, 0.05);
  server.discord.script_429("PATCH", base + "/messages/" + own, 0.05);
  EXPECT_EQ(run(action("pin", std::to_string(kChat), own))["ok"], true);
  EXPECT_EQ(run(action("unpin", std::to_string(kChat), own))["ok"], true);
  auto react = action("react", std::to_string(kChat), own);
  react.emoji = "👍";
  EXPECT_EQ(run(react)["ok"], true);
  auto edit = action("edit", std::to_string(kChat), own);
  edit.text = "고친 글";
  EXPECT_EQ(run(edit)["ok"], true);
  EXPECT_EQ(server.message(kOwn)->content, "고친 글");
  size_t limited = 0;
  // Counts the requests that are not POSTs. Five routes, each refused once and then served, make
  // 10.
  for (const auto& r : server.discord.requests()) limited += r.method != "POST";
  EXPECT_EQ(limited, 10u) << "each of the five routes was asked twice";
}

TEST_F(ChatActionTest, TheJournalNamesThePerson) {
  // "123" gives "123 123", the number standing in for the name as well. Twenty nines are plain
  // digits but too large for 64 bits, so they are shown once, as text. "+123" and the empty text
  // are marked as invalid, while a missing user leaves the field out.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"123", "123 123"},     {"99999999999999999999", "99999999999999999999"},
      {"12a", "(잘못된 ID)"}, {"+123", "(잘못된 ID)"},
      {"", "(잘못된 ID)"},    {std::nullopt, std::nullopt},
  };
  for (const auto& [user, by] : cases) {
    auto a = action("pin", std::to_string(kChat), std::to_string(kOwn));
    a.user = user;
    run(a);
    // The newest entry is first, so front() belongs to the action just run.
    EXPECT_EQ(entries().front().by, by) << user.value_or("(none)");
  }
}

TEST(ReactionEmojiTest, OnlyEmojiReachTheAddress) {
  // The result becomes part of a route, so a custom emoji is cut down to name:id. The last row
  // shows that neither the part before the first colon nor anything after the id is carried over.
  const std::pair<const char*, const char*> accepted[] = {
      {"👍", "👍"},
      {"👍🏽", "👍🏽"},
      {"❤️", "❤️"},
      {"1️⃣", "1️⃣"},
      {"🇰🇷", "🇰🇷"},
      {"👨‍👩‍👧", "👨‍👩‍👧"},
      {"<:halvik_ok:123456>", "halvik_ok:123456"},
      {"<a:dance:42>", "dance:42"},
      {"<x:ok:7:extra>", "ok:7"},
  };
  for (const auto& [in, out] : accepted) {
    auto r = reaction_emoji(in);
    ASSERT_TRUE(r) << in << ": " << r.error();
    EXPECT_EQ(*r, out);
  }
  // Plain letters and digits are refused, though a digit is fine as part of a keycap emoji. So are
  // custom emoji with a missing bracket or id, a name that is too short, too long or has other
  // characters in it, and an emoji followed by anything that could change the address, such as a
  // slash or a question mark.
  const char* refused[] = {"",
                           "a",
                           "1",
                           "<:name:12",
                           "<:name>",
                           "<:n:12>",
                           "<:name:abc>",
                           "<:../x:1>",
                           "<:na me:1>",
                           "👍/../@me",
                           "👍?x=1",
                           "👍 👍",
                           "<:"
                           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa:1>"};
  for (const char* in : refused) {
    auto r = reaction_emoji(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), fmt::format("not an emoji: {}", in));
  }
}

TEST(ActionTargetTest, IdsAreShownOnlyWhenTheyAreDigits) {
  EXPECT_EQ(action_target_text("300", std::nullopt), "채널 300");
  // An empty message id is not the same as none: it was given but is invalid, so the message part
  // still appears.
  EXPECT_EQ(action_target_text("300", std::string()), "채널 300 메시지 (잘못된 ID)");
  EXPECT_EQ(action_target_text("+300", std::string("5")), "채널 (잘못된 ID) 메시지 5");
  // Twenty digits is the most that is shown, as many as the largest 64-bit id has. With 21 the
  // text is replaced, whatever the digits are.
  EXPECT_EQ(safe_id_text(std::string(20, '9')), std::string(20, '9'));
  EXPECT_EQ(safe_id_text(std::string(21, '9')), "(잘못된 ID)");
}

// Screen work of the test: "list" succeeds, "capture" needs user 42.
class FakeScreen : public ScreenControl {
 public:
  // Listing is answered before the user is looked at, so anybody may list. "+42" is let in beside
  // "42" so that a test can see how such an id is journaled.
  Result<base::Json> run_screen_action(const core::Settings&,
                                       const worker::ScreenAction& a) override {
    if (a.action == "list") return Json{{"monitors", Json::array()}, {"windows", Json::array()}};
    if (a.user != "42" && a.user != "+42") {
      return Error("PC 제어 화면에 등록된 사람만 화면을 볼 수 있습니다");
    }
    if (a.target == std::optional<std::string>("monitor") && !a.monitor) {
      return Error("모니터 번호가 필요합니다");
    }
    // Stands for a capture that breaks instead of being refused: it leaves by an exception and not
    // by an Error.
    if (a.target == std::optional<std::string>("explode")) throw std::runtime_error("boom");
    return Json{{"item", {{"what", "전체 화면"}, {"width", 1920}, {"height", 1080}, {"parts", 2}}},
                {"images", Json::array()}};
  }
  // Also called for actions that are refused, so it needs an answer for a monitor target without a
  // number.
  std::string capture_label(const worker::ScreenAction& a) override {
    if (a.target == std::optional<std::string>("monitor") && !a.monitor) return "?";
    return "전체 화면";
  }
};

TEST(ScreenActionTest, ResultsLogsAndJournal) {
  CoreFixture f(test_settings(), {.screen_control = std::make_shared<FakeScreen>()});
  halvik::testing::TempDir dir;
  auto journal = core::activity_dir(dir.path());
  set_activity_log(*f.core, journal);
  LogCapture log;
  auto screen = [&](std::string what, std::string user, std::optional<std::string> target) {
    // The monitor number is left unset, so the "monitor" target below is refused for want of one.
    worker::ScreenAction a{"s1", std::move(what), std::move(user), std::move(target)};
    f.run(screen_action_task(f.core, a));
    auto sent = f.sent_json();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Json() : sent.back();
  };
  // Drains the setup messages so that the helper's count of one holds from the first action.
  f.sent_json();
  EXPECT_EQ(screen("list", "7", std::nullopt), (Json{{"type", "screen_action_result"},
                                                     {"id", "s1"},
                                                     {"ok", true},
                                                     {"monitors", Json::array()},
                                                     {"windows", Json::array()}}));
  EXPECT_EQ(screen("capture", "7", std::nullopt)["error"],
            "PC 제어 화면에 등록된 사람만 화면을 볼 수 있습니다");
  EXPECT_EQ(screen("capture", "42", "monitor")["ok"], false);
  EXPECT_EQ(screen("capture", "me", std::nullopt)["ok"], false);
  // This user is journaled as "42 42" below: screen actions show the parsed number, unlike chat
  // actions, where a plus sign makes the id invalid.
  const Json shot = screen("capture", "+42", std::nullopt);
  EXPECT_EQ(shot["ok"], true);
  EXPECT_EQ(shot["item"]["width"], 1920);

  auto entries = core::read_activity(*journal, 10);
  // Five actions ran, but the listing leaves no entry, so four remain.
  ASSERT_EQ(entries.size(), 4u) << "listings are not journaled";
  std::reverse(entries.begin(), entries.end());
  EXPECT_EQ(entries[0].kind, "screen.view");
  EXPECT_EQ(entries[0].target, "전체 화면");
  EXPECT_EQ(entries[0].by, "7 7");
  EXPECT_FALSE(entries[0].ok);
  EXPECT_EQ(entries[0].note, "PC 제어 화면에 등록된 사람만 화면을 볼 수 있습니다");
  EXPECT_EQ(entries[1].target, "?");
  // "me" is not a number, so the entry names nobody, although the refusal itself is journaled.
  EXPECT_EQ(entries[2].by, std::nullopt);
  EXPECT_EQ(entries[3].by, "42 42");
  EXPECT_TRUE(entries[3].ok);
  // A note carries the reason for a refusal, so a successful capture has none.
  EXPECT_EQ(entries[3].note, std::nullopt);

  // The lines are written only when debug logging is on, so without it there is nothing to
  // compare.
  if (core::debug_enabled()) {
    const auto lines = log.lines();
    // A listing has no item, so its width, height and parts are printed as null. The line is
    // written all the same.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG screen list 전체 화면 nullxnull parts=null ms=0"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG screen capture ? refused: 모니터 번호가 필요합니다"),
              lines.end());
  }
}

TEST(ScreenActionTest, AFailedCaptureJobIsReportedAsSuch) {
  CoreFixture f(test_settings(), {.screen_control = std::make_shared<FakeScreen>()});
  f.sent_json();
  worker::ScreenAction a{"s2", "capture", "42", std::string("explode")};
  f.run(screen_action_task(f.core, a));
  auto sent = f.sent_json();
  // The exception must not escape the task or leave the worker without an answer: exactly one
  // result still arrives.
  ASSERT_EQ(sent.size(), 1u);
  // The worker gets a fixed message. The exception's own text, "boom", is not passed on.
  EXPECT_EQ(sent[0]["error"], "화면을 캡처하지 못했습니다");
}

}  // namespace
}  // namespace halvik::discord
