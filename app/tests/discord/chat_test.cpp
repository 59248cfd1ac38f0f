// Chat channels and chat sending: the permission checks, the cutting of long
// texts, plain posts and answers posted as replies, against the fake
// Discord's REST API.

#include "discord/chat.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "chat_test_support.hpp"
#include "discord/core_runtime.hpp"

namespace halvik::discord {
namespace {

using namespace testing;
using Parts = std::vector<std::string>;

constexpr uint64_t kBot = 900;
constexpr uint64_t kChat = 300;
constexpr uint64_t kQuiet = 301;  // registered, every flag off
constexpr uint64_t kStranger = 399;

// The entry's defaults leave delete and pin off and the other actions on, so the open channel gets
// those two switched on by hand. The quiet channel leaves them alone, and the "turned off" errors
// expected for it rest on that default.
core::Settings chat_settings() {
  core::Settings s;
  auto open = chat_channel(kChat);
  open.delete_messages = true;
  open.pin = true;
  auto quiet = chat_channel(kQuiet, false);
  quiet.read = quiet.edit = quiet.react = false;
  s.chat_channels = {open, quiet};
  return s;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(SplitMessageTest, CutsAtLineFeedsThenSpacesThenHard) {
  const std::string astral = "\U0001F600";  // two UTF-16 units
  // 1500 letters, a line feed, 488 characters of "b " and 1011 letters make 3000 UTF-16 units. The
  // last space in the window is at index 1988, so taking the latest separator of either kind would
  // give a longer first part than the cut at the line feed, index 1500.
  const std::string line_then_spaces =
      repeat("a", 1500) + "\n" + repeat("b ", 244) + repeat("c", 1011);
  struct Case {
    const char* what;
    std::string text;
    Parts parts;
  };
  // The limit counts UTF-16 units: 1999 letters and the emoji make 2001, so the emoji moves whole
  // into the second part. A separator at index 2000 still serves as the cut, since it is dropped
  // and leaves exactly 2000 before it. One at index 0 would leave an empty first part, so that
  // text is cut hard and keeps its space.
  const Case cases[] = {
      {"empty", "", {}},
      {"exactly the limit", repeat("a", 2000), {repeat("a", 2000)}},
      {"one over, no separator", repeat("a", 2001), {repeat("a", 2000), "a"}},
      {"an astral character is never split",
       repeat("a", 1999) + astral,
       {repeat("a", 1999), astral}},
      {"a line feed wins over later spaces",
       line_then_spaces,
       {repeat("a", 1500), line_then_spaces.substr(1501)}},
      {"a line feed right after the limit is dropped",
       repeat("a", 2000) + "\n" + "b",
       {repeat("a", 2000), "b"}},
      {"a separator at the window's start does not serve",
       " " + repeat("a", 2000),
       {" " + repeat("a", 1999), "a"}},
      {"a separator that ends the text leaves no empty part",
       repeat("a", 2000) + " ",
       {repeat("a", 2000)}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_message(c.text, 2000), c.parts) << c.what;

  EXPECT_EQ(split_message("a\r\nb", 3), (Parts{"a\r", "b"})) << "the carriage return stays";
  EXPECT_EQ(split_message("ab cd\nef gh", 6), (Parts{"ab cd", "ef gh"}));
  EXPECT_EQ(split_message("abc def", 5), (Parts{"abc", "def"})) << "the space is dropped";
}

// Rebuilds the text from its parts, putting back the one separator that a cut may have dropped, so
// a lost, repeated or reordered character shows up.
TEST(SplitMessageTest, PartsGiveBackTheText) {
  std::string text;
  for (int i = 0; i < 900; ++i) text += (i % 7 == 0 ? "줄\n" : (i % 3 == 0 ? "말 " : "😀글"));
  const Parts parts = split_message(text, 50);
  std::string joined;
  size_t offset = 0;
  for (const auto& part : parts) {
    ASSERT_FALSE(part.empty());
    EXPECT_LE(base::count_utf16(part), 50u);
    offset += part.size();
    joined += part;
    if (offset < text.size()) {
      // The offset runs in bytes, unlike the limit: "😀글" is 3 UTF-16 units but 7 bytes. Comparing
      // single bytes works because UTF-8 never uses the value of a line feed or a space inside a
      // longer character.
      const char dropped = text[offset];
      if (dropped == '\n' || dropped == ' ') {
        joined += dropped;
        ++offset;
      }
    }
  }
  EXPECT_EQ(joined, text);
}

TEST(ChatChecksTest, SendAndActionPermissions) {
  const ChatRegistry registry = [] {
    ChatRegistry r;
    for (auto& e : chat_settings().chat_channels) r[e.id] = e;
    return r;
  }();
  EXPECT_TRUE(check_chat_send(registry, kChat));
  EXPECT_EQ(check_chat_send(registry, kQuiet).error(), "sending to channel 301 is turned off");
  EXPECT_EQ(check_chat_send(registry, kStranger).error(),
            "channel 399 is not a registered chat channel");

  // A null error means the action is allowed. "unpin" follows the pin flag, "Pin" shows that
  // action names are case-sensitive, and the last row, wrong in both channel and action, shows
  // that the channel is checked first.
  const std::tuple<uint64_t, const char*, const char*> cases[] = {
      {kChat, "send", nullptr},
      {kChat, "edit", nullptr},
      {kChat, "react", nullptr},
      {kChat, "delete", nullptr},
      {kChat, "pin", nullptr},
      {kChat, "unpin", nullptr},
      {kChat, "Pin", "unknown chat action Pin"},
      {kQuiet, "send", "send is turned off for channel 301"},
      {kQuiet, "unpin", "unpin is turned off for channel 301"},
      {kQuiet, "delete", "delete is turned off for channel 301"},
      {kStranger, "dance", "channel 399 is not a registered chat channel"},
  };
  for (const auto& [channel, action, error] : cases) {
    auto checked = check_chat_action(registry, channel, action);
    if (error) {
      ASSERT_FALSE(checked) << action;
      EXPECT_EQ(checked.error(), error);
    } else {
      EXPECT_TRUE(checked) << action;
    }
  }

  EXPECT_TRUE(any_readable_chat_channel(registry));
  EXPECT_FALSE(any_readable_chat_channel({}));
  ChatRegistry unread = registry;
  for (auto& [id, e] : unread) e.read = false;
  EXPECT_FALSE(any_readable_chat_channel(unread));
}

class ChatSendTest : public ::testing::Test {
 protected:
  // A core without the REST client and the bot's id answers a send with "the Discord core has not
  // been started", as RefusalsPostNothing checks, so both are set before each test.
  ChatSendTest() : server(kBot), f(chat_settings()) {
    bind_gateway_client(*f.core, server.client(f.io.executor()), nullptr);
    f.core->bot_user_id.set(kBot);
  }
  Result<std::vector<uint64_t>> send(uint64_t channel, std::string text) {
    return f.run(send_chat(f.core, channel, std::move(text)));
  }
  void answer(std::string id, uint64_t channel, uint64_t asked, std::string text) {
    f.run(chat_answer_task(f.core, std::move(id), channel, asked, std::move(text)));
  }

  // Keep this declared before f: members are destroyed in reverse order, so f ends and awaits the
  // core's tasks while the server they talk to still exists.
  ChatServer server;
  CoreFixture f;
};

TEST_F(ChatSendTest, RefusalsPostNothing) {
  const std::tuple<uint64_t, std::string, std::string> cases[] = {
      {kQuiet, "안녕", "sending to channel 301 is turned off"},
      {kStranger, "안녕", "channel 399 is not a registered chat channel"},
      {kChat, " \n\t ", "nothing to send"},
      {kChat, "", "nothing to send"},
  };
  for (const auto& [channel, text, error] : cases) {
    auto sent = send(channel, text);
    ASSERT_FALSE(sent) << error;
    EXPECT_EQ(sent.error(), error);
  }
  EXPECT_TRUE(server.created().empty());

  // These settings register kChat too, so the channel check passes and the send fails because
  // nothing was bound to this core.
  CoreFixture before_login(chat_settings());
  auto early = before_login.run(send_chat(before_login.core, kChat, "안녕"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "the Discord core has not been started");
}

TEST_F(ChatSendTest, LongTextsArePostedInPartsThatNotifyNobody) {
  LogCapture log;
  // Each "가" takes three bytes in UTF-8 but one UTF-16 unit, so 4500 of them are cut into 2000,
  // 2000 and 500. A limit counted in bytes would give seven parts.
  const std::string text = repeat("가", 4500);
  auto sent = send(kChat, text);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, (std::vector<uint64_t>{7001, 7002, 7003}));
  const auto created = server.created();
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0]["content"], repeat("가", 2000));
  EXPECT_EQ(created[2]["content"], repeat("가", 500));
  for (const auto& body : created) {
    // Without allowed_mentions Discord reads mentions out of the content, so the empty lists have
    // to be in each part, not just the first.
    EXPECT_EQ(body["allowed_mentions"], (nlohmann::json{{"parse", nlohmann::json::array()},
                                                        {"users", nlohmann::json::array()},
                                                        {"roles", nlohmann::json::array()},
                                                        {"replied_user", false}}))
        << body.dump();
    EXPECT_FALSE(body.contains("message_reference"));
  }
  if (core::debug_enabled()) {
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG chat sent to 300 parts=3 chars=4500"),
              lines.end());
  }
}

TEST_F(ChatSendTest, AFailedPartEndsThePost) {
  server.refuse_posts(403);
  auto sent = send(kChat, "안녕");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().rfind("could not send: ", 0), 0u) << sent.error();
}

TEST_F(ChatSendTest, ARateLimitIsWaitedOut) {
  // The 429 is answered without reaching the server's create handler, so the one body recorded
  // below comes from the client's next attempt.
  server.discord.script_429("POST", fmt::format("/channels/{}/messages", kChat), 0.05);
  auto sent = send(kChat, "안녕");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(server.created().size(), 1u);
}

TEST_F(ChatSendTest, AnAnswerRepliesToItsQuestionWithItsFirstPartOnly) {
  // Takes away whatever the worker was sent before, so that the comparison at the end sees only
  // this answer's report.
  f.sent_json();
  answer("c4", kChat, 555, repeat("나", 5000));
  const auto created = server.created();
  ASSERT_EQ(created.size(), 3u);
  // With fail_if_not_exists false, Discord still posts the answer, as a plain message, when the
  // question has been deleted.
  EXPECT_EQ(created[0]["message_reference"],
            (nlohmann::json{{"message_id", "555"}, {"fail_if_not_exists", false}}));
  EXPECT_FALSE(created[1].contains("message_reference"));
  EXPECT_FALSE(created[2].contains("message_reference"));
  EXPECT_EQ(created[0]["allowed_mentions"]["replied_user"], false);
  EXPECT_EQ(
      f.sent_json(),
      (std::vector<nlohmann::json>{{{"type", "reply_delivered"}, {"id", "c4"}, {"ok", true}}}));
}

TEST_F(ChatSendTest, AnAnswerThatCannotBePostedIsReportedUndelivered) {
  LogCapture log;
  f.sent_json();
  answer("c5", kQuiet, 555, "답");
  // This channel allows sending, so the blank text is what fails here. The two calls fail for
  // different reasons, yet each id gets its own report.
  answer("c6", kChat, 555, "   ");
  EXPECT_TRUE(server.created().empty());
  EXPECT_EQ(f.sent_json(), (std::vector<nlohmann::json>{
                               {{"type", "reply_delivered"}, {"id", "c5"}, {"ok", false}},
                               {{"type", "reply_delivered"}, {"id", "c6"}, {"ok", false}}}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR could not post the chat answer in 301: sending to channel 301 is "
                      "turned off"),
            lines.end());
}

}  // namespace
}  // namespace halvik::discord
