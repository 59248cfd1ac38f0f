// The chat road through the conversation task: which chat messages become
// reply requests "c{}", and which answers are posted or reported
// undelivered; the request numbers are shared with voice requests.

#include "conversation/chat_requests.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "conversation/conversation_task.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::conversation {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using worker::testing::LogCapture;

// Feeds chat messages, worker replies and voice finals to handle_event on one ConversationState
// and checks what comes out. The chat port is a fake that writes each call down as a line of text,
// so a test compares whole call sequences by emptying that list. Times are passed in with each
// event, so the five-minute limit is tested without waiting. The chat port and the call settings
// have to be put into the state before the first message, or no request can result.
constexpr uint64_t kAlice = 11;
constexpr uint64_t kBob = 12;
constexpr uint64_t kWake = 300;        // answers on the wake word
constexpr uint64_t kEverything = 301;  // answers everything
// Its answer mode is kEverything, so the send flag alone keeps this channel quiet.
constexpr uint64_t kSendOff = 302;     // read but never written

class FakeChatPort : public ChatPort {
 public:
  bool request_chat_reply(const std::string& id, uint64_t user, uint64_t channel,
                          const std::string& text) override {
    // Recorded before the result is returned, so a request refused with worker_up false still
    // shows up in take().
    calls.push_back(fmt::format("reply {} {} {} {}", id, user, channel, text));
    return worker_up;
  }
  void send_reply_delivered(const std::string& id, bool ok) override {
    calls.push_back(fmt::format("delivered {} {}", id, ok));
  }
  void post_chat_answer(const std::string& id, uint64_t channel, uint64_t message,
                        const std::string& text) override {
    calls.push_back(fmt::format("post {} {} {} {}", id, channel, message, text));
  }
  // Empties the list as it returns it, so the next check sees only later calls.
  Lines take() { return std::exchange(calls, {}); }

  Lines calls;
  bool worker_up = true;
};

// A voice port that is never used by chat.
class NoVoice : public VoicePort {
 public:
  std::vector<std::pair<uint64_t, std::string>> voice_members() override { return {}; }
  uint64_t stop_speaking() override {
    // The one call counted here: a stop word in chat must leave this at 0.
    ++stops;
    return 0;
  }
  std::optional<std::string> queue_answer(uint64_t, const std::string&, TurnTimes) override {
    return std::nullopt;
  }
  void cancel_answer(const std::string&) override {}
  std::optional<std::string> queue_clip() override { return std::nullopt; }
  bool send_addressed(const std::string&, uint64_t, const std::string&, uint64_t,
                      uint64_t) override {
    return false;
  }
  bool send_prepare(uint64_t, const std::string&) override { return false; }
  bool send_rank(const std::string&, const std::vector<worker::RankCandidate>&) override {
    return false;
  }
  int stops = 0;
};

core::Settings chat_settings() {
  core::Settings s;
  auto channel = [](uint64_t id, core::AnswerMode answer, bool send) {
    core::ChatChannelEntry e;
    e.id = id;
    e.answer = answer;
    e.send = send;
    return e;
  };
  s.chat_channels = {channel(kWake, core::AnswerMode::kWakeWord, true),
                     channel(kEverything, core::AnswerMode::kEverything, true),
                     channel(kSendOff, core::AnswerMode::kEverything, false)};
  return s;
}

// The same settings feed both the conversation and the chat call settings. Each test gets a fresh
// state, so request numbers start at c1 and message ids at 5000.
class ChatRequestsTest : public ::testing::Test {
 protected:
  explicit ChatRequestsTest(core::Settings settings = chat_settings())
      : voice(std::make_shared<NoVoice>()),
        chat(std::make_shared<FakeChatPort>()),
        state(new_conversation(voice, clock, settings.call, settings.response)) {
    state.chat = chat;
    set_call_settings(state, call_settings_from(settings));
  }
  // Offsets count from a fixed base, so two events are exactly as far apart as their offsets.
  Instant at(std::chrono::milliseconds t) { return Instant(1000s) + t; }
  void message(uint64_t channel, uint64_t author, std::string text,
               std::chrono::milliseconds t = 0ms, bool bot = false, bool own = false) {
    // Every message takes an id, even one that is ignored: the ninth message of a test is 5008
    // whatever became of the others.
    handle_event(
        state, ChatMessage{"이름", std::move(text), "", channel, next_message++, author, bot, own},
        at(t));
  }
  void reply(std::string id, std::string text, std::chrono::milliseconds t, bool failed = false) {
    handle_event(state, ReplyText{std::move(id), std::move(text), failed}, at(t));
  }

  // Members are initialized in declaration order, and state is built from voice and clock, so both
  // must stay above it.
  base::FakeClock clock;
  std::shared_ptr<NoVoice> voice;
  std::shared_ptr<FakeChatPort> chat;
  ConversationState state;
  uint64_t next_message = 5000;
};

TEST_F(ChatRequestsTest, WhichMessagesBecomeRequests) {
  LogCapture log;
  message(kWake, kAlice, "오늘 날씨 어때");  // no wake word
  message(kWake, kAlice, "할비크 오늘 날씨 어때");
  message(kEverything, kBob, "점심 뭐 먹지");
  message(kEverything, kBob, "!!!");         // nothing left to answer
  message(kSendOff, kAlice, "할비크 안녕");  // never written in
  message(999, kAlice, "할비크 안녕");       // not registered
  message(kWake, 13, "할비크 안녕", 0ms, /*bot=*/true);
  message(kWake, 14, "할비크 안녕", 0ms, false, /*own=*/true);
  message(kWake, kAlice, "할비크 멈춰");  // a stop word stops nothing in chat
  EXPECT_EQ(chat->take(),
            (Lines{"reply c1 11 300 할비크 오늘 날씨 어때", "reply c2 12 301 점심 뭐 먹지"}));
  // Only accepted messages take a number; the seven others leave the counter alone.
  EXPECT_EQ(state.counter, 2u);
  EXPECT_EQ(voice->stops, 0);
  if (core::debug_enabled()) {
    // Ids 5004 to 5007 are missing: a channel without send, an unknown channel, a bot and the own
    // account are passed over without a call being logged. The stop word is classified as Stop and
    // still makes no request.
    EXPECT_EQ(log.lines(), (Lines{"DEBUG chat 5000 in 300 from 11 call=Ignore",
                                  "DEBUG chat 5001 in 300 from 11 call=Request { direct: true }",
                                  "DEBUG chat 5002 in 301 from 12 call=Request { direct: false }",
                                  "DEBUG chat 5003 in 301 from 12 call=Ignore",
                                  "DEBUG chat 5008 in 300 from 11 call=Stop"}));
  }
}

TEST_F(ChatRequestsTest, AnswersArePostedUnlessLateFailedOrBlank) {
  for (int i = 0; i < 5; ++i) message(kWake, kAlice, fmt::format("할비크 질문 {}", i));
  // Discards the five request lines so that the check below sees only the answers.
  chat->take();
  // Answers may arrive out of order; each is posted against the message that asked, here c2
  // against 5001.
  reply("c2", "두 번째 답", 1000ms);
  reply("c1", "  첫 답\n", 2000ms);
  reply("c3", "실패", 3000ms, /*failed=*/true);
  reply("c4", " \n\t", 4000ms);
  // The limit is exclusive: an answer exactly 300000 ms after its question is already late.
  reply("c5", "늦은 답", 300000ms);
  reply("c1", "again", 5000ms);  // already answered
  reply("q9", "voice", 5000ms);  // not a chat request
  // Blank text is reported undelivered, yet a posted text keeps its outer spaces and newline. The
  // second c1 and q9 leave no line, as no open request has that id.
  EXPECT_EQ(chat->take(),
            (Lines{"post c2 300 5001 두 번째 답", "post c1 300 5000   첫 답\n",
                   "delivered c3 false", "delivered c4 false", "delivered c5 false"}));
  EXPECT_TRUE(state.chat_requests.empty());
}

TEST_F(ChatRequestsTest, LateRequestsAreDroppedByTheNextOne) {
  message(kWake, kAlice, "할비크 하나");
  message(kWake, kAlice, "할비크 둘", 299999ms);
  // At this moment c1 is exactly 300000 ms old and goes, while c2 is 1 ms old and stays, which
  // leaves c2 and c3.
  message(kWake, kAlice, "할비크 셋", 300000ms);
  EXPECT_EQ(state.chat_requests.size(), 2u);
  EXPECT_FALSE(state.chat_requests.count("c1"));
}

TEST_F(ChatRequestsTest, AWorkerThatIsDownUsesUpTheNumber) {
  chat->worker_up = false;
  message(kWake, kAlice, "할비크 하나");
  chat->worker_up = true;
  message(kWake, kAlice, "할비크 둘");
  // The refused c1 was offered to the port but is not kept as open, and its number is not given
  // out again.
  EXPECT_EQ(chat->take(), (Lines{"reply c1 11 300 할비크 하나", "reply c2 11 300 할비크 둘"}));
  EXPECT_EQ(state.chat_requests.size(), 1u);
  EXPECT_TRUE(state.chat_requests.count("c2"));
}

TEST_F(ChatRequestsTest, VoiceAndChatShareTheCounter) {
  // Each final moves the shared counter on by one, so the first chat request is c3.
  handle_event(state, Final{{1, "n", kAlice, 1}, "아무 말", "silence", 100, 0, 10}, at(0ms));
  handle_event(state, Final{{1, "n", kAlice, 2}, "또 아무 말", "silence", 100, 0, 10}, at(0ms));
  message(kWake, kAlice, "할비크 안녕");
  EXPECT_EQ(chat->take(), (Lines{"reply c3 11 300 할비크 안녕"}));
}

TEST(ChatCallSettingsTest, ChatWakeWordsReplaceTheVoiceOnes) {
  core::Settings s = chat_settings();
  s.voice.wake_words = {"할비크"};
  s.call.wake_words = {"할비크"};
  s.chat_wake_words = std::vector<std::string>{"비서"};
  auto chat = call_settings_from(s);
  EXPECT_EQ(chat.call.wake_words, (std::vector<std::string>{"비서"}));
  EXPECT_EQ(chat.chat_channels.size(), 3u);
  // A channel that may not be written in stays in the map with its flag; it is not filtered out.
  EXPECT_FALSE(chat.chat_channels.at(kSendOff).send);
  EXPECT_EQ(chat.chat_channels.at(kEverything).answer, core::AnswerMode::kEverything);

  // A list that is set but empty still replaces the voice words, so no wake word can match in
  // chat.
  s.chat_wake_words = std::vector<std::string>{};
  s.call.designated = {kBob};
  s.call.designated_no_wake_word = true;
  base::FakeClock clock;
  auto chat_port = std::make_shared<FakeChatPort>();
  auto state = new_conversation(std::make_shared<NoVoice>(), clock, s.call, s.response);
  state.chat = chat_port;
  set_call_settings(state, call_settings_from(s));
  handle_event(state, ChatMessage{"a", "할비크 안녕", "", kWake, 1, kAlice, false, false},
               Instant(1s));
  handle_event(state, ChatMessage{"b", "안녕", "", kWake, 2, kBob, false, false}, Instant(1s));
  // Alice's message is ignored and takes no number. Bob is designated and needs no wake word, so
  // his becomes c1.
  EXPECT_EQ(chat_port->take(), (Lines{"reply c1 12 300 안녕"}));
}

TEST(ChatCallSettingsTest, NoChannelAnswersBeforeTheSettingsAreSet) {
  base::FakeClock clock;
  auto chat_port = std::make_shared<FakeChatPort>();
  // set_call_settings is left out on purpose: without it even a wake word in kWake brings no
  // request.
  auto state = new_conversation(std::make_shared<NoVoice>(), clock, {}, {});
  state.chat = chat_port;
  handle_event(state, ChatMessage{"a", "할비크 안녕", "", kWake, 1, kAlice, false, false},
               Instant(1s));
  EXPECT_TRUE(chat_port->take().empty());
}

}  // namespace
}  // namespace halvik::conversation
