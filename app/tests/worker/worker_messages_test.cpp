// The messages to the worker (exact bytes), the send rules around pending
// speech and the stored llm and speed messages, and the dispatch of the
// worker's messages into events.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "worker/worker_test_support.hpp"

namespace halvik::worker {
namespace {

using testing::LiveClient;
using testing::LogCapture;

// Each case holds one send call and the exact text it must put on the wire. The expected texts
// show the rules: keys come in alphabetical order, user, channel and message ids travel as decimal
// strings so the largest 64-bit value survives, and an optional argument that is absent leaves its
// key out instead of writing null.
TEST(WorkerMessagesTest, EveryMessageHasItsExactBytes) {
  LiveClient t;
  // The sends are refused without a live session, so this has to come before the cases run.
  t.go_live();
  WorkerClient& c = *t.client;
  struct Case {
    std::function<void()> send;
    std::string text;
  } cases[] = {
      {[&] { send_voice_join(c, 123); }, R"({"channel":"123","type":"voice_join"})"},
      {[&] { send_voice_leave(c); }, R"({"type":"voice_leave"})"},
      {[&] { send_member_join(c, 0, "민수 \"M\""); },
       R"({"name":"민수 \"M\"","type":"member_join","user":"0"})"},
      {[&] { send_member_leave(c, 18446744073709551615ull); },
       R"({"type":"member_leave","user":"18446744073709551615"})"},
      {[&] { send_speaking_end(c, "42"); }, R"({"speaker":"42","type":"speaking_end"})"},
      {[&] { send_speaker_leave(c, "42"); }, R"({"speaker":"42","type":"speaker_leave"})"},
      {[&] { send_chat_channels(c, std::nullopt, {}); },
       R"({"channels":[],"type":"chat_channels"})"},
      {[&] {
         // The two false flags still appear as keys in the expected object; a permission is never
         // signalled by a missing key. The bot id 9 adds the "bot" key that the case before, with
         // nullopt, does not have.
         send_chat_channels(c, 9, {{5, "일반", "d", true, true, false, true, false, true}});
       },
       R"({"bot":"9","channels":[{"delete":false,"description":"d","edit":false,"id":"5",)"
       R"("name":"일반","pin":true,"react":true,"read":true,"send":true}],"type":"chat_channels"})"},
      {[&] { send_chat_message(c, 1, 2, 3, "n", "t\n", 1700000000.0, std::nullopt); },
       R"({"author":"3","channel":"1","message_id":"2","name":"n","text":"t\n",)"
       R"("ts":1700000000.0,"type":"chat_message"})"},
      {[&] { send_chat_message(c, 1, 2, 3, "n", "t", 5.0, 77); },
       R"({"author":"3","channel":"1","message_id":"2","name":"n","text":"t","to":"77",)"
       R"("ts":5.0,"type":"chat_message"})"},
      {[&] { send_chat_edit(c, 1, 2, "new"); },
       R"({"channel":"1","message_id":"2","text":"new","type":"chat_edit"})"},
      {[&] { send_chat_delete(c, 1, 2); },
       R"({"channel":"1","message_id":"2","type":"chat_delete"})"},
      {[&] { send_prepare(c, 4, "할비크"); }, R"({"text":"할비크","type":"prepare","user":"4"})"},
      {[&] { send_addressed(c, "q1", 4, "x", 3, 1); },
       R"({"callers":1,"id":"q1","people":3,"text":"x","type":"addressed","user":"4"})"},
      {[&] {
         // The candidates keep the order in which they were passed, while the keys inside each one
         // are sorted.
         send_rank(c, "k1", {{"r1", 4, "a"}, {"r2", 5, "b"}});
       },
       R"({"candidates":[{"id":"r1","text":"a","user":"4"},{"id":"r2","text":"b","user":"5"}],)"
       R"("id":"k1","type":"rank"})"},
      {[&] { send_reply(c, "c1", 4, "q", "chat", false, std::nullopt, {}); },
       R"({"id":"c1","speak":false,"text":"q","type":"reply","user":"4","via":"chat"})"},
      {[&] {
         // Here the channel and the notes are given, so both keys appear. In the case before,
         // nullopt and an empty list left them out, so an empty "notes" array is not sent.
         send_reply(c, "c2", 4, "q", "chat", false, 8, {"n1", "n2"});
       },
       R"({"channel":"8","id":"c2","notes":["n1","n2"],"speak":false,"text":"q","type":"reply",)"
       R"("user":"4","via":"chat"})"},
      {[&] { send_reply_delivered(c, "c1", true); },
       R"({"id":"c1","ok":true,"type":"reply_delivered"})"},
      {[&] { send_tts(c, "r1", "말", false); },
       R"({"id":"r1","more":false,"text":"말","type":"tts"})"},
      {[&] { send_tts_cancel(c, "r1"); }, R"({"id":"r1","type":"tts_cancel"})"},
      {[&] { send_tts_played(c, "r1", 3, false, std::nullopt); },
       R"({"cancelled":false,"id":"r1","played":3,"type":"tts_played"})"},
      {[&] { send_tts_played(c, "r1", 1, true, 4294967295u); },
       R"({"cancelled":true,"id":"r1","last_ms":4294967295,"played":1,"type":"tts_played"})"},
      {[&] { send_tts_speed(c, 1.0); }, R"({"speed":1.0,"type":"tts_speed"})"},
      {[&] { send_tts_speed(c, 1.25); }, R"({"speed":1.25,"type":"tts_speed"})"},
      {[&] { send_tts_speed(c, std::numeric_limits<double>::infinity()); },
       R"({"speed":null,"type":"tts_speed"})"},
      {[&] { send_llm_state(c, "paused"); }, R"({"state":"paused","type":"llm"})"},
      {[&] { send_llm_ready(c, true); }, R"({"game":true,"state":"ready","type":"llm"})"},
      {[&] {
         // The fields of a result object are merged into the message itself, beside "id", "ok" and
         // "type", and not nested under a key of their own.
         send_action_result(c, "note_action_result", "n1", Json{{"item", 5}});
       },
       R"({"id":"n1","item":5,"ok":true,"type":"note_action_result"})"},
      {[&] {
         // The message's own fields win over equal names in the result: "x" becomes "s1", false
         // becomes true and "y" becomes the message type, while "a" passes through. A result that
         // is no object, like the array in the next case, adds nothing and still counts as ok.
         send_action_result(c, "schedule_action_result", "s1",
                            Json{{"id", "x"}, {"ok", false}, {"type", "y"}, {"a", 1}});
       },
       R"({"a":1,"id":"s1","ok":true,"type":"schedule_action_result"})"},
      {[&] { send_action_result(c, "screen_action_result", "p1", Json::array({1})); },
       R"({"id":"p1","ok":true,"type":"screen_action_result"})"},
      {[&] { send_action_result(c, "note_action_result", "n1", Error("no such note")); },
       R"({"error":"no such note","id":"n1","ok":false,"type":"note_action_result"})"},
      {[&] {
         // Success lists the message ids as strings, in order. The error case after this one has
         // "error" and a false "ok", and no "message_ids" key.
         send_chat_action_result(c, "a1", std::vector<uint64_t>{10, 11});
       },
       R"({"id":"a1","message_ids":["10","11"],"ok":true,"type":"chat_action_result"})"},
      {[&] { send_chat_action_result(c, "a1", Error("missing permission")); },
       R"({"error":"missing permission","id":"a1","ok":false,"type":"chat_action_result"})"},
  };
  // Reading the sent texts also empties the wire, so a size of 1 in each round proves that the
  // call queued exactly one message. The text is printed on failure because the cases have no
  // names.
  for (const auto& k : cases) {
    k.send();
    auto sent = t.sent();
    ASSERT_EQ(sent.size(), 1u) << k.text;
    EXPECT_EQ(sent[0], k.text);
  }
  // These two stand outside the table because their return value matters: it is the switch number,
  // counted from 1 on a new client, and the same number goes out as "id". A missing notice drops
  // its key.
  EXPECT_EQ(send_llm_switching(c, "잠시만요"), 1u);
  EXPECT_EQ(send_llm_switching(c, std::nullopt), 2u);
  EXPECT_EQ(t.sent(), (std::vector<std::string>{
                          R"({"id":1,"notice":"잠시만요","state":"switching","type":"llm"})",
                          R"({"id":2,"state":"switching","type":"llm"})"}));
}

// The hello text is built from the configuration and the stt options alone, so no client or
// session is needed. An unset memory section is left out, whereas empty stt options are still
// written as {}.
TEST(WorkerMessagesTest, HelloMessage) {
  WorkerClientConfig config;
  config.token = "tok";
  EXPECT_EQ(base::write_json(hello_message(config, Json::object())),
            R"({"audio":{"channels":2,"rate":48000},"stt":{},"token":"tok",)"
            R"("tts":{"channels":2,"rate":48000},"type":"hello"})");
  config.memory = {{"enabled", true}};
  EXPECT_EQ(base::write_json(hello_message(config, Json{{"hotwords", {"할비크"}}})),
            R"({"audio":{"channels":2,"rate":48000},"memory":{"enabled":true},)"
            R"("stt":{"hotwords":["할비크"]},"token":"tok","tts":{"channels":2,"rate":48000},)"
            R"("type":"hello"})");
}

// Sending needs both an outgoing queue and a status, and the queue must still accept messages. The
// steps take these conditions away one at a time and expect false, not an exception, in each case.
TEST(WorkerMessagesTest, NothingIsQueuedWithoutALiveSession) {
  LiveClient t;
  WorkerClient& c = *t.client;
  EXPECT_FALSE(send_voice_leave(c));
  // The lower-level call refuses in the same way, so a ready-made message cannot slip past the
  // check.
  EXPECT_FALSE(send_message(c, {WsMessage::Kind::text, "x"}));
  // Outgoing present but no status (a disconnect has begun): refused too.
  c.link.with([&](LinkState& l) { l.outgoing = t.wire; });
  EXPECT_FALSE(send_voice_leave(c));
  t.go_live();
  EXPECT_TRUE(send_voice_leave(c));
  // The status is still set here and only the queue is closed, so the result must reflect whether
  // the message was really accepted.
  t.wire.close();
  EXPECT_FALSE(send_voice_leave(c));
}

TEST(WorkerMessagesTest, NewClientStartsEmpty) {
  LiveClient t;
  WorkerClient& c = *t.client;
  EXPECT_FALSE(worker_status(c));
  EXPECT_EQ(c.llm_idle(), 0u);
  // One copy of the link state is taken, so the three checks below look at the same moment.
  const LinkState link = c.link.get();
  EXPECT_TRUE(link.pending_speech.empty());
  EXPECT_FALSE(link.outgoing);
  EXPECT_EQ(link.dropped_frames, 0u);
  EXPECT_FALSE(c.last_llm.get());
  EXPECT_FALSE(c.tts_speed.get());
  // Zero here is what makes the first switch number 1, which keeps it above the initial idle value
  // of 0.
  EXPECT_EQ(c.llm_switch_counter.load(), 0u);
}

// A caller that asks for speech waits for a TtsDone. When the request cannot be queued no worker
// will ever answer, so the send itself must emit the failed TtsDone and leave no id pending;
// otherwise the caller would wait forever or a later disconnect would report the id again.
TEST(WorkerMessagesTest, SpeechThatCannotBeQueuedFailsAtOnce) {
  LiveClient t;
  WorkerClient& c = *t.client;
  EXPECT_FALSE(send_tts(c, "r1", "x", false));
  EXPECT_TRUE(c.link.get().pending_speech.empty());
  auto events = t.take_events();
  // This must be an ASSERT, since the next line indexes the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<TtsDone>(events[0]), (TtsDone{"r1", 0, false, true}));

  // A reply with speak set to true counts as speech and fails in the same way. The next one has
  // speak set to false, so no audio is awaited and the false return value is the only sign of
  // failure.
  EXPECT_FALSE(send_reply(c, "r2", 1, "x", "voice", true, std::nullopt, {}));
  EXPECT_EQ(t.take_events(), (std::vector<WorkerEvent>{TtsDone{"r2", 0, false, true}}));
  EXPECT_FALSE(send_reply(c, "c1", 1, "x", "chat", false, 3, {}));
  EXPECT_TRUE(t.take_events().empty());

  // A tts for an id already pending that cannot be queued: the earlier
  // request's id goes, once.
  c.link.with([](LinkState& l) { l.pending_speech.insert("r3"); });
  EXPECT_FALSE(send_tts(c, "r3", "x", false));
  EXPECT_EQ(t.take_events(), (std::vector<WorkerEvent>{TtsDone{"r3", 0, false, true}}));

  t.go_live();
  EXPECT_TRUE(send_tts(c, "r4", "x", false));
  EXPECT_TRUE(send_reply(c, "r5", 1, "x", "voice", true, std::nullopt, {}));
  // Only requests that were really queued become pending: r1, r2 and r3 left nothing behind.
  // Comparing sets makes the order irrelevant.
  EXPECT_EQ(c.link.get().pending_speech, (std::unordered_set<std::string>{"r4", "r5"}));
  EXPECT_TRUE(t.take_events().empty());
}

// Audio is live data, so a frame that cannot be sent is dropped and counted, not kept for the next
// session.
TEST(WorkerMessagesTest, AudioFramesGoOutOrAreCounted) {
  LiveClient t;
  WorkerClient& c = *t.client;
  const int16_t samples[] = {1, -1};
  send_audio(c, "42", samples);
  send_audio(c, "42", samples);
  send_audio(c, "", samples);  // never built, never counted
  EXPECT_EQ(c.link.get().dropped_frames, 2u);
  // Nothing was put aside: after going live, the first message on the wire is the frame sent after
  // that point.
  EXPECT_EQ(t.wire.size(), 0u);
  t.go_live();
  send_audio(c, "42", samples);
  auto m = t.wire.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, WsMessage::Kind::binary);
  // The speaker "42" appears as 34 32, and the samples 1 and -1 as 01 00 and FF FF, low byte
  // first. The explicit length of 8 is needed because the data contains a zero byte, at which a
  // plain C string would end.
  EXPECT_EQ(m->data, std::string("\x01\x02\x34\x32\x01\x00\xFF\xFF", 8));
  // Still 2: the counter is a running total that a new session does not reset.
  EXPECT_EQ(c.link.get().dropped_frames, 2u);
}

// The latest llm message and the speed are remembered even when sending fails. The return value
// speaks only of the wire, so false does not mean that the call had no effect.
TEST(WorkerMessagesTest, LlmMessagesAndSpeedAreStoredWithoutASession) {
  LiveClient t;
  WorkerClient& c = *t.client;
  // The switch number is given out without a session too, so a caller cannot tell from it whether
  // the worker was told.
  EXPECT_EQ(send_llm_switching(c, std::nullopt), 1u);
  EXPECT_EQ(send_llm_switching(c, "n"), 2u);
  EXPECT_FALSE(send_tts_speed(c, 1.5));
  EXPECT_EQ(base::write_json(*c.last_llm.get()),
            R"({"id":2,"notice":"n","state":"switching","type":"llm"})");
  EXPECT_EQ(c.tts_speed.get(), 1.5);
  EXPECT_FALSE(send_llm_state(c, "paused"));
  // There is a single slot for llm messages: the paused state replaces switching message 2, just
  // as that had replaced number 1.
  EXPECT_EQ(base::write_json(*c.last_llm.get()), R"({"state":"paused","type":"llm"})");
}

TEST(WorkerMessagesTest, DisconnectFailsEveryPendingIdOnce) {
  LiveClient t;
  WorkerClient& c = *t.client;
  t.go_live();
  send_tts(c, "r1", "a", false);
  send_reply(c, "r2", 1, "b", "voice", true, std::nullopt, {});
  // Anything queued so far is discarded, so that the three events counted below come from the
  // disconnect alone.
  t.take_events();
  LogCapture log;
  t.go_away();
  auto events = t.take_events();
  ASSERT_EQ(events.size(), 3u);
  // The pending ids live in an unordered set, so their failures may come in either order;
  // collecting them in a set keeps the test independent of it.
  std::set<std::string> failed;
  for (int i = 0; i < 2; ++i) {
    auto done = std::get<TtsDone>(events[i]);
    EXPECT_EQ(done.chunks, 0u);
    EXPECT_TRUE(done.failed);
    EXPECT_FALSE(done.cancelled);
    failed.insert(done.id);
  }
  EXPECT_EQ(failed, (std::set<std::string>{"r1", "r2"}));
  // The disconnect event comes after the failed speeches, so a receiver has closed its open
  // requests by the time it learns of the loss.
  EXPECT_TRUE(std::holds_alternative<Disconnected>(events[2]));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG voice worker disconnected (dropped audio frames so far: 0)"}));
  // A second call has nothing left to report.
  t.go_away();
  EXPECT_TRUE(t.take_events().empty());
  EXPECT_FALSE(send_voice_leave(c));
}

TEST(WorkerMessagesTest, EventsAfterTheReceiverIsGoneAreDiscarded) {
  LiveClient t;
  // The receiving end goes away while the client lives on. Emitting afterwards must neither fail
  // nor pile up events that nobody will read.
  t.events.reset();
  EXPECT_FALSE(send_tts(*t.client, "r1", "x", false));  // emits into a closed queue
  EXPECT_EQ(t.client->events.size(), 0u);
}

// ---- Dispatch ----

class DispatchTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture and so starts with a live session and no pending ids.
  DispatchTest() { t.go_live(); }
  // Marks an id as pending without sending a request, so a test can play the worker's answer
  // alone.
  void pend(const std::string& id) {
    t.client->link.with([&](LinkState& l) { l.pending_speech.insert(id); });
  }
  // Dispatching emits before it returns, so the events can be taken at once. Taking them also
  // empties the queue, which means each call shows just the events of its own message.
  std::vector<WorkerEvent> text(const std::string& s) {
    dispatch_text(*t.client, s);
    return t.take_events();
  }
  std::vector<WorkerEvent> binary(const std::string& s) {
    dispatch_binary(*t.client, s);
    return t.take_events();
  }
  // Although declared after the constructor, this member is ready in its body, because members are
  // initialized before the body runs.
  LiveClient t;
};

TEST_F(DispatchTest, EachRecordTypeBecomesItsEvent) {
  EXPECT_EQ(text(R"({"type":"speech_start","speaker":"1","utt":2})"),
            (std::vector<WorkerEvent>{SpeechStart{"1", 2}}));
  EXPECT_EQ(text(R"({"type":"partial","speaker":"1","utt":2,"text":"안"})"),
            (std::vector<WorkerEvent>{Partial{"1", 2, "안"}}));
  // The three timings have different values, 1, 2 and 3, so a mix-up between them would show.
  EXPECT_EQ(text(R"({"type":"final","speaker":"1","utt":2,"text":"안녕","end_reason":"s",)"
                 R"("audio_ms":1,"wait_ms":2,"stt_ms":3})"),
            (std::vector<WorkerEvent>{Final{"1", 2, "안녕", "s", 1, 2, 3}}));
  // Fields the worker left out become empty members and do not cause the message to be rejected;
  // the action records below follow the same rule.
  EXPECT_EQ(text(R"({"type":"chat_action","id":"a","action":"send","channel":"5","text":"t"})"),
            (std::vector<WorkerEvent>{ChatAction{"a", "send", "5", {}, "t", {}, {}}}));
  EXPECT_EQ(text(R"({"type":"note_action","id":"n","action":"list","user":"1"})"),
            (std::vector<WorkerEvent>{NoteAction{"n", "list", "1", {}, {}}}));
  EXPECT_EQ(text(R"({"type":"screen_action","id":"s","action":"look","user":"1","monitor":1})"),
            (std::vector<WorkerEvent>{ScreenAction{"s", "look", "1", {}, 1u, {}, {}}}));
  EXPECT_EQ(
      text(R"({"type":"schedule_action","id":"s","action":"list","user":"1","via":"chat"})"),
      (std::vector<WorkerEvent>{ScheduleAction{"s", "list", "1", "chat", {}, {}, {}, {}, {}, {}}}));
  // A failed ranking yields an empty order even though the message carries ["a"], so a receiver
  // needs to check only for emptiness.
  EXPECT_EQ(text(R"({"type":"rank_result","id":"k","failed":true,"order":["a"]})"),
            (std::vector<WorkerEvent>{RankResult{"k", {}}}));
  EXPECT_EQ(text(R"({"type":"rank_result","id":"k","order":["b","a"]})"),
            (std::vector<WorkerEvent>{RankResult{"k", {"b", "a"}}}));
  EXPECT_EQ(text(R"({"type":"addressed_result","id":"q","addressed":true})"),
            (std::vector<WorkerEvent>{AddressedResult{"q", true}}));
  EXPECT_EQ(text(R"({"type":"reply_text","id":"c1","text":"답","failed":false})"),
            (std::vector<WorkerEvent>{ReplyText{"c1", "답", false}}));
}

// Each of these is dropped silently for its own reason: a type with no event here, no object, a
// type that is no string, broken JSON, wrong letter case, two objects in one text, or required
// fields missing. The error without a message is not even logged, because it is rejected before it
// counts as an error.
TEST_F(DispatchTest, DroppedMessagesLeaveNoEventAndNoLine) {
  LogCapture log;
  for (const char* m :
       {R"({"type":"hello_ok","stt_ready":true,"tts_ready":true})", "[1]", R"({"type":5})",
        "not json", R"({"type":"Final"})", R"({"type":"final"}{"type":"final"})",
        R"({"type":"unknown"})", R"({"type":"error","code":"x"})",
        R"({"type":"partial","speaker":"1"})", R"({"type":""})"}) {
    EXPECT_TRUE(text(m).empty()) << m;
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DispatchTest, SpeechFramesFlowOnlyForPendingIds) {
  // The length is 2 + 2 + 4 + 3 = 11 and must be given, as the frame contains zero bytes. The text
  // after \x00 begins with p, which is no hex digit; a payload starting with a digit or a to f
  // would be swallowed by the escape.
  const std::string frame("\x02\x02r1\x00\x00\x00\x00pcm", 11);
  EXPECT_TRUE(binary(frame).empty());  // not pending
  pend("r1");
  EXPECT_EQ(binary(frame), (std::vector<WorkerEvent>{TtsAudio{"r1", 0, "pcm"}}));
  // The chunk number 1 is stored low byte first. A frame without audio still becomes an event,
  // with empty data.
  EXPECT_EQ(binary(std::string("\x02\x02r1\x01\x00\x00\x00", 8)),
            (std::vector<WorkerEvent>{TtsAudio{"r1", 1, ""}}));
  EXPECT_TRUE(binary("").empty());
  // A different first byte, and in the next line an empty id, make the frame invalid although r1
  // is pending.
  EXPECT_TRUE(binary(std::string("\x01\x02r1\x00\x00\x00\x00", 8)).empty());
  EXPECT_TRUE(binary(std::string("\x02\x00\x00\x00\x00\x00", 6)).empty());
  // The done message takes r1 off the pending set. That is why the late frame and the repeated
  // done message below yield nothing, and why an id that was never pending, like zz, is ignored
  // too.
  EXPECT_EQ(text(R"({"type":"tts_done","id":"r1","chunks":2,"cancelled":false,"failed":false})"),
            (std::vector<WorkerEvent>{TtsDone{"r1", 2, false, false}}));
  EXPECT_TRUE(binary(frame).empty());  // after its tts_done
  EXPECT_TRUE(
      text(R"({"type":"tts_done","id":"r1","chunks":2,"cancelled":false,"failed":false})").empty());
  EXPECT_TRUE(
      text(R"({"type":"tts_done","id":"zz","chunks":0,"cancelled":true,"failed":false})").empty());
}

TEST_F(DispatchTest, WorkerErrorsAreLoggedAndEndTheirSpeech) {
  LogCapture log;
  pend("r1");
  const std::string brain =
      R"({"type":"error","code":"brain_unavailable","message":"m","id":"r1"})";
  WorkerError error{"brain_unavailable", "m", "r1"};
  // The error comes first and the failed TtsDone second. Sending the same message again gives only
  // the error, since the id was removed the first time, so a speech never ends twice.
  EXPECT_EQ(text(brain), (std::vector<WorkerEvent>{error, TtsDone{"r1", 0, false, true}}));
  EXPECT_EQ(text(brain), (std::vector<WorkerEvent>{error}));
  EXPECT_EQ(text(R"({"type":"error","code":"tts_unavailable","message":"m"})"),
            (std::vector<WorkerEvent>{WorkerError{"tts_unavailable", "m", std::nullopt}}));
  pend("r2");
  // Codes are compared with their exact case. This one is still logged and passed on, but it does
  // not end the speech, and r2 stays pending.
  EXPECT_EQ(text(R"({"type":"error","code":"TTS_unavailable","message":"m","id":"r2"})"),
            (std::vector<WorkerEvent>{WorkerError{"TTS_unavailable", "m", "r2"}}));
  EXPECT_TRUE(t.client->link.get().pending_speech.count("r2"));
  // The log lines carry the code and the id, with "-" for a missing id, but not the worker's
  // message text.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"ERROR voice worker error brain_unavailable id=r1",
                                      "ERROR voice worker error brain_unavailable id=r1",
                                      "ERROR voice worker error tts_unavailable id=-",
                                      "ERROR voice worker error TTS_unavailable id=r2"}));
}

TEST_F(DispatchTest, FailedReplyTextEndsItsSpeech) {
  pend("r1");
  // A missing "failed" field is read as true. The reply text is delivered all the same, followed
  // by the end of its speech, because no audio will come for it.
  EXPECT_EQ(text(R"({"type":"reply_text","id":"r1","text":"x"})"),
            (std::vector<WorkerEvent>{ReplyText{"r1", "x", true}, TtsDone{"r1", 0, false, true}}));
  EXPECT_EQ(text(R"({"type":"reply_text","id":"r1","text":"x"})"),
            (std::vector<WorkerEvent>{ReplyText{"r1", "x", true}}));
  pend("r2");
  // With an explicit false the audio is still to come, so the id must stay pending or its frames
  // would be dropped.
  EXPECT_EQ(text(R"({"type":"reply_text","id":"r2","text":"x","failed":false})"),
            (std::vector<WorkerEvent>{ReplyText{"r2", "x", false}}));
  EXPECT_TRUE(t.client->link.get().pending_speech.count("r2"));
}

// The idle number is the highest switch reported so far. A lower one, 3 after 5, changes nothing,
// and "9" and 9.0 are ignored because only a JSON integer counts.
TEST_F(DispatchTest, LlmIdleOnlyRises) {
  text(R"({"type":"llm_idle","id":5})");
  EXPECT_EQ(t.client->llm_idle(), 5u);
  text(R"({"type":"llm_idle","id":3})");
  text(R"({"type":"llm_idle","id":"9"})");
  text(R"({"type":"llm_idle","id":9.0})");
  EXPECT_EQ(t.client->llm_idle(), 5u);
  EXPECT_TRUE(t.take_events().empty());
}

// ---- LlmNotifier ----

TEST(LlmNotifierTest, SwitchingStateAndReadiness) {
  LiveClient t;
  auto notifier = new_llm_notifier(t.client);
  // The notifier works before any session exists: the switch gets number 1, while the state call
  // returns false.
  EXPECT_EQ(notifier->notify_llm_switching("곧 돌아올게요"), 1u);
  EXPECT_FALSE(notifier->notify_llm_state("paused", false));
  EXPECT_FALSE(notifier->worker_ready());
  // The first flag is stt ready and the second tts ready. Readiness follows the first alone, as
  // the opposite pair at the end of the test shows.
  t.go_live({true, false, Json::object()});
  EXPECT_TRUE(notifier->worker_ready());
  EXPECT_TRUE(notifier->notify_llm_state("ready", true));
  // The "game" key is added only for the exact state "ready"; with "Ready" or "paused" the true
  // argument leaves no trace in the text.
  EXPECT_TRUE(notifier->notify_llm_state("Ready", true));
  EXPECT_TRUE(notifier->notify_llm_state("paused", true));
  // The count goes on from the switch announced before the session, so this is number 2.
  EXPECT_EQ(notifier->notify_llm_switching(std::nullopt), 2u);
  EXPECT_EQ(t.sent(), (std::vector<std::string>{R"({"game":true,"state":"ready","type":"llm"})",
                                                R"({"state":"Ready","type":"llm"})",
                                                R"({"state":"paused","type":"llm"})",
                                                R"({"id":2,"state":"switching","type":"llm"})"}));
  t.go_away();
  EXPECT_FALSE(notifier->worker_ready());  // even though the last session had stt ready
  t.go_live({false, true, Json::object()});
  EXPECT_FALSE(notifier->worker_ready());
}

TEST(LlmNotifierTest, WaitLlmIdleOnTheClock) {
  LiveClient t;
  testing::IoThreads io;
  auto notifier = new_llm_notifier(t.client);
  t.client->raise_llm_idle(3);
  EXPECT_TRUE(io.run(notifier->wait_llm_idle(2, std::chrono::seconds(120))));
  // The idle number is looked at before the time-out, so a condition already met gives true even
  // with no time to wait.
  EXPECT_TRUE(io.run(notifier->wait_llm_idle(3, std::chrono::seconds(0))));

  // A report for a later switch releases waits for earlier ones. Each wait
  // runs on a strand of its own, as the application's tasks do.
  auto w4 = boost::asio::co_spawn(boost::asio::make_strand(io.context()),
                                  notifier->wait_llm_idle(4, std::chrono::seconds(120)),
                                  boost::asio::use_future);
  auto w5 = boost::asio::co_spawn(boost::asio::make_strand(io.context()),
                                  notifier->wait_llm_idle(5, std::chrono::seconds(120)),
                                  boost::asio::use_future);
  // Both waits must be suspended on the clock before the report arrives; otherwise the test might
  // check only the immediate path and never the wake-up.
  ASSERT_TRUE(testing::eventually([&] { return t.clock.waiter_count() == 2; }));
  dispatch_text(*t.client, R"({"type":"llm_idle","id":5})");
  EXPECT_TRUE(w4.get());
  EXPECT_TRUE(w5.get());
  dispatch_text(*t.client, R"({"type":"llm_idle","id":1})");
  EXPECT_EQ(t.client->llm_idle(), 5u);

  // No report: false exactly when the time-out has passed.
  auto w6 = boost::asio::co_spawn(boost::asio::make_strand(io.context()),
                                  notifier->wait_llm_idle(6, std::chrono::seconds(120)),
                                  boost::asio::use_future);
  // The wait must have registered before the clock moves, or its deadline would be counted from
  // the later time. A count of 1 also shows that the two finished waits have left the clock.
  ASSERT_TRUE(testing::eventually([&] { return t.clock.waiter_count() == 1; }));
  // At 119.999 seconds the wait must still be open. The clock is the test's own, so the short real
  // wait below gives a premature result a chance to show.
  t.clock.advance(std::chrono::seconds(120) - std::chrono::milliseconds(1));
  EXPECT_EQ(t.clock.waiter_count(), 1u);
  EXPECT_EQ(w6.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  t.clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(w6.get());

  // A time-out too large to add to now means no deadline.
  auto w7 = boost::asio::co_spawn(boost::asio::make_strand(io.context()),
                                  notifier->wait_llm_idle(7, std::chrono::nanoseconds::max()),
                                  boost::asio::use_future);
  // Added to the current time, this time-out would overflow and could look like a deadline already
  // past, ending the wait at once with false. Still being open shows that this does not happen,
  // and the report below then releases it.
  EXPECT_EQ(w7.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  t.client->raise_llm_idle(7);
  EXPECT_TRUE(w7.get());
}

}  // namespace
}  // namespace halvik::worker
