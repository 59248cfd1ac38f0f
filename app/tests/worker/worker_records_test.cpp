/*
 * Checks how JSON text from the worker becomes typed records: parse_worker_text turns text into a
 * Json value, and one read function per message picks out its members. Most readers are strict and
 * give an empty optional when a required member is missing or of the wrong kind. The readers for
 * reply text, rank and addressed results instead return a record in every case tested and fall
 * back member by member. Keep that difference when adding a message, since callers of the second
 * group get no sign that the input was malformed.
 */
#include "worker/worker_records.hpp"

#include <gtest/gtest.h>

namespace halvik::worker {
namespace {

// A text that does not parse is recorded as a failure but does not end the test; the reader under
// test then gets a JSON null.
Json parse(const std::string& text) {
  auto j = parse_worker_text(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

TEST(WorkerTextTest, ParsesExactlyOneValueWithinTheDepthLimit) {
  // Whitespace may surround the value, but a second value after it makes the whole text invalid.
  EXPECT_TRUE(parse_worker_text(" \t\r\n{\"type\":\"final\"} \n").has_value());
  EXPECT_FALSE(parse_worker_text("{\"type\":\"final\"}{\"type\":\"final\"}").has_value());
  EXPECT_FALSE(parse_worker_text("not json").has_value());
  EXPECT_FALSE(parse_worker_text("\xEF\xBB\xBF{}").has_value());  // no BOM allowed
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit lies between these two: 127 nested arrays parse and 128 do not.
  EXPECT_TRUE(parse_worker_text(nested(127)).has_value());
  EXPECT_FALSE(parse_worker_text(nested(128)).has_value());
}

// A type of another kind, a value that is not an object and a missing member all give nullopt,
// with no error to handle.
TEST(WorkerTextTest, MessageTypeIsANonEmptyStringMember) {
  EXPECT_EQ(message_type(parse("{\"type\":\"final\"}")), "final");
  EXPECT_EQ(message_type(parse("{\"type\":5}")), std::nullopt);
  EXPECT_EQ(message_type(parse("[1]")), std::nullopt);
  EXPECT_EQ(message_type(parse("{}")), std::nullopt);
}

const char* kFinal =
    R"({"type":"final","speaker":"42","utt":3,"text":"안녕","end_reason":"silence",)"
    R"("audio_ms":1200,"wait_ms":5,"stt_ms":80,"extra":true})";

// The unknown member "extra" is ignored, so a worker may send more fields than this side reads.
TEST(WorkerRecordsTest, FinalWithAllFieldsAndAnUnknownMember) {
  auto f = read_final(parse(kFinal));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Final{"42", 3, "안녕", "silence", 1200, 5, 80}));
}

TEST(WorkerRecordsTest, IntegerKindsRefuseFractionsNegativesAndOverflow) {
  struct Case {
    const char* utt;
    // 4294967295 is the largest 32-bit unsigned value and 4294967296 is one too many. 3.0 and 1e3
    // are whole numbers but are written as floating point, which is refused as well.
    bool valid;
  } cases[] = {{"3", true},          {"3.0", false}, {"-1", false},    {"4294967296", false},
               {"4294967295", true}, {"1e3", false}, {"\"3\"", false}, {"null", false}};
  for (const auto& c : cases) {
    // audio_ms carries 2^64 - 1, the largest 64-bit unsigned value, to show that it is read
    // without passing through a signed or floating type.
    std::string text = std::string(R"({"type":"final","speaker":"1","utt":)") + c.utt +
                       R"(,"text":"","end_reason":"","audio_ms":18446744073709551615,)"
                       R"("wait_ms":0,"stt_ms":0})";
    auto f = read_final(parse(text));
    EXPECT_EQ(f.has_value(), c.valid) << c.utt;
    if (f) {
      EXPECT_EQ(f->audio_ms, 18446744073709551615ull);
    }
  }
}

TEST(WorkerRecordsTest, PartialAndSpeechStartNeedTheirFields) {
  EXPECT_TRUE(read_partial(parse(R"({"speaker":"1","utt":1,"text":"a"})")));
  EXPECT_FALSE(read_partial(parse(R"({"speaker":"1","utt":1})")));
  // For a required text, null is refused just like a missing member. Ids must be strings: the
  // number 7 as speaker is refused below.
  EXPECT_FALSE(read_partial(parse(R"({"speaker":"1","utt":1,"text":null})")));
  EXPECT_EQ(read_speech_start(parse(R"({"speaker":"7","utt":2})")), (SpeechStart{"7", 2}));
  EXPECT_FALSE(read_speech_start(parse(R"({"speaker":7,"utt":2})")));
}

TEST(WorkerRecordsTest, HelloOkStt) {
  auto plain = read_hello_ok(parse(R"({"stt_ready":true,"tts_ready":false})"));
  ASSERT_TRUE(plain);
  // A missing stt becomes an empty object, so readers can index it without a check. Null or an
  // array in its place refuses the whole message.
  EXPECT_EQ(plain->stt, Json::object());
  EXPECT_FALSE(plain->tts_ready);
  auto with = read_hello_ok(parse(R"({"stt_ready":true,"tts_ready":true,"stt":{"model":"x"}})"));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->stt["model"], "x");
  EXPECT_FALSE(read_hello_ok(parse(R"({"stt_ready":true,"tts_ready":true,"stt":null})")));
  EXPECT_FALSE(read_hello_ok(parse(R"({"stt_ready":true,"tts_ready":true,"stt":[]})")));
  EXPECT_FALSE(read_hello_ok(parse(R"({"stt_ready":1,"tts_ready":true})")));
}

TEST(WorkerRecordsTest, TtsDone) {
  EXPECT_EQ(read_tts_done(parse(R"({"id":"r1","chunks":4,"cancelled":false,"failed":true})")),
            (TtsDone{"r1", 4, false, true}));
  EXPECT_FALSE(read_tts_done(parse(R"({"id":"r1","chunks":4,"cancelled":false})")));
}

TEST(WorkerRecordsTest, ErrorIdIsOptionalText) {
  EXPECT_EQ(read_worker_error(parse(R"({"code":"c","message":"m"})")),
            (WorkerError{"c", "m", std::nullopt}));
  // A null id means the same as no id, but an id of another kind refuses the record instead of
  // being dropped.
  EXPECT_EQ(read_worker_error(parse(R"({"code":"c","message":"m","id":null})")),
            (WorkerError{"c", "m", std::nullopt}));
  EXPECT_EQ(read_worker_error(parse(R"({"code":"c","message":"m","id":"r2"})"))->id, "r2");
  EXPECT_FALSE(read_worker_error(parse(R"({"code":"c","message":"m","id":3})")));
  EXPECT_FALSE(read_worker_error(parse(R"({"code":"c"})")));
}

TEST(WorkerRecordsTest, ActionRecords) {
  auto chat = read_chat_action(parse(R"({"id":"a","action":"send","channel":"5"})"));
  ASSERT_TRUE(chat);
  // The four empty members are optional and stay unset; channel is required, as the next check
  // shows.
  EXPECT_EQ(*chat, (ChatAction{"a", "send", "5", {}, {}, {}, {}}));
  EXPECT_FALSE(read_chat_action(parse(R"({"id":"a","action":"send"})")));
  auto full = read_chat_action(parse(
      R"({"id":"a","action":"react","channel":"5","message_id":"6","text":"t","emoji":"e","user":"7"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ChatAction{"a", "react", "5", "6", "t", "e", "7"}));

  EXPECT_EQ(read_note_action(parse(R"({"id":"n","action":"add","user":"1","text":"x"})")),
            (NoteAction{"n", "add", "1", "x", std::nullopt}));

  auto screen =
      read_screen_action(parse(R"({"id":"s","action":"look","user":"1","monitor":null})"));
  ASSERT_TRUE(screen);
  // Null counts as no monitor, while the text "2" is refused rather than converted.
  EXPECT_FALSE(screen->monitor);
  EXPECT_EQ(
      read_screen_action(parse(R"({"id":"s","action":"look","user":"1","monitor":2})"))->monitor,
      2u);
  EXPECT_FALSE(read_screen_action(parse(R"({"id":"s","action":"look","user":"1","monitor":"2"})")));

  // Refused because via is missing; the accepted records below have it.
  EXPECT_FALSE(read_schedule_action(parse(R"({"id":"s","action":"list","user":"1"})")));
  auto sched = read_schedule_action(
      parse(R"({"id":"s","action":"add","user":"1","via":"voice","at":1.5,"kind":"once"})"));
  ASSERT_TRUE(sched);
  // Unlike the integer members, at takes fractions, negative numbers and whole numbers, so -20 is
  // read as -20.0.
  EXPECT_EQ(sched->at, 1.5);
  EXPECT_EQ(sched->kind, "once");
  EXPECT_EQ(
      read_schedule_action(parse(R"({"id":"s","action":"add","user":"1","via":"voice","at":-20})"))
          ->at,
      -20.0);
}

TEST(WorkerRecordsTest, MemberByMemberMessages) {
  auto rt = read_reply_text(parse(R"({"id":"c1","text":"hi"})"));
  // A missing or non-boolean failed counts as failure; only an explicit false means success.
  EXPECT_TRUE(rt.failed);
  EXPECT_TRUE(read_reply_text(parse(R"({"id":"c1","failed":"no"})")).failed);
  auto ok = read_reply_text(parse(R"({"id":"c1","failed":false})"));
  EXPECT_FALSE(ok.failed);
  EXPECT_EQ(ok.text, "");

  // A failed ranking drops its order even though one was sent. Otherwise entries that are not
  // strings are skipped and the rest keep their sequence.
  EXPECT_TRUE(read_rank_result(parse(R"({"id":"k","failed":true,"order":["a"]})")).order.empty());
  EXPECT_EQ(read_rank_result(parse(R"({"id":"k","order":["b",1,"a",null]})")).order,
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(read_rank_result(parse(R"({"id":"k","order":"a"})")).order.empty());

  EXPECT_TRUE(read_addressed_result(parse(R"({"id":"q","addressed":true})")).yes);
  EXPECT_FALSE(read_addressed_result(parse(R"({"id":"q","addressed":true,"failed":true})")).yes);
  // Here a failed that is not a boolean is ignored, the opposite of the reply text, where it
  // counts as failure.
  EXPECT_TRUE(read_addressed_result(parse(R"({"id":"q","addressed":true,"failed":"x"})")).yes);
  EXPECT_FALSE(read_addressed_result(parse(R"({"id":"q","addressed":"yes"})")).yes);

  struct Case {
    const char* id;
    // Only a non-negative integer gives a value; 7.0 is refused for its written form, as with utt
    // above.
    std::optional<uint64_t> value;
  } idle[] = {{"7", 7}, {"-7", {}}, {"7.5", {}}, {"7.0", {}}, {"\"7\"", {}}};
  for (const auto& c : idle) {
    EXPECT_EQ(read_llm_idle(parse(std::string("{\"id\":") + c.id + "}")), c.value) << c.id;
  }
}

TEST(WorkerRecordsTest, RepeatedMemberCountsWithItsLastValue) {
  auto s = read_speech_start(parse(R"({"speaker":"1","utt":1,"utt":2})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->utt, 2u);
}

}  // namespace
}  // namespace halvik::worker
