// A spoken request heard, decided and answered aloud, end to end over
// loopback; and the voice channel's join, move, leave and lost connection.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "discord/playback.hpp"
#include "discord/voice_receive.hpp"
#include "road.hpp"

namespace halvik::integration {
namespace {

using namespace std::chrono_literals;
namespace conv = conversation;

// One synthesized sentence as the worker streams it: 480 ms, the sound with
// a short silence before and after it.
std::vector<int16_t> sentence(double f0, double f1) {
  std::vector<int16_t> out(2 * 2880, 0);
  const auto sound = sweep(0.36, f0, f1);
  out.insert(out.end(), sound.begin(), sound.end());
  out.insert(out.end(), 2 * 2880, 0);
  return out;
}

// A spoken answer streamed with its chunks out of order (1, 0, 2, 3, ...).
Json answer(const std::vector<std::vector<int16_t>>& chunks) {
  Json steps = Json::array();
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(chunks.size()); ++i) order.push_back(i);
  if (order.size() >= 2) std::swap(order[0], order[1]);
  for (int i : order) steps.push_back(speech_chunk("$id", i, chunks[i]));
  steps.push_back(tts_done("$id", static_cast<int>(chunks.size())));
  return steps;
}

std::vector<float> mono(const std::vector<int16_t>& stereo, size_t step) {
  std::vector<float> out;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2 * step) {
    out.push_back((stereo[i] + stereo[i + 1]) / 2.0f);
  }
  return out;
}

double correlation_at(const std::vector<float>& s, const std::vector<float>& t, size_t lag) {
  double dot = 0, ss = 0, tt = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    dot += double(s[lag + i]) * t[i];
    ss += double(s[lag + i]) * s[lag + i];
    tt += double(t[i]) * t[i];
  }
  return ss > 0 && tt > 0 ? dot / std::sqrt(ss * tt) : 0;
}

// Where `pcm` best matches inside `stream` (both stereo), in stereo frames,
// and the normalised correlation there.
std::pair<size_t, double> locate(const std::vector<int16_t>& stream,
                                 const std::vector<int16_t>& pcm) {
  constexpr size_t kStep = 8;
  const auto s = mono(stream, kStep);
  const auto t = mono(pcm, kStep);
  if (s.size() < t.size()) return {0, 0};
  size_t best = 0;
  double best_c = -1;
  for (size_t lag = 0; lag + t.size() <= s.size(); ++lag) {
    const double c = correlation_at(s, t, lag);
    if (c > best_c) {
      best_c = c;
      best = lag;
    }
  }
  const auto fs = mono(stream, 1);
  const auto ft = mono(pcm, 1);
  size_t at = best * kStep;
  double c = -1;
  const size_t from = at > 2 * kStep ? at - 2 * kStep : 0;
  for (size_t lag = from; lag <= at + 2 * kStep && lag + ft.size() <= fs.size(); ++lag) {
    const double here = correlation_at(fs, ft, lag);
    if (here > c) {
      c = here;
      at = lag;
    }
  }
  return {at, c};
}

// The frames the receive path makes of `payloads` arriving in this order
// with these sequence numbers, its talk spurt flushed at the end.
struct Decoded {
  std::vector<discord::PcmFrame> frames;
  uint64_t lost = 0, late = 0;
};
Decoded receive(const std::vector<uint16_t>& sequences, const std::vector<Bytes>& payloads) {
  discord::SpeakerDecoder d(std::move(*dc::OpusFrameDecoder::create()));
  Decoded out;
  for (size_t i = 0; i < sequences.size(); ++i) {
    discord::receive_payload(d, sequences[i], payloads[i], out.frames);
  }
  discord::drain_jitter(d, out.frames, true);
  out.lost = d.lost;
  out.late = d.late;
  return out;
}

uint64_t ns_of(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::vector<std::string> event_kinds(const std::vector<conv::ConversationEvent>& events) {
  static const char* const kNames[] = {
      "BotIdentity", "VoiceJoined", "Reset",           "SpeechStart", "SpeakingEnd",
      "Partial",     "Final",       "AnswerStarted",   "AnswerDone",  "Stop",
      "ChatMessage", "ReplyText",   "AddressedResult", "RankResult",  "WorkerDisconnected",
      "AnswerQueued"};
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(kNames[e.index()]);
  return out;
}

class WholeRoadTest : public Road {};

TEST_F(WholeRoadTest, ASpokenRequestIsHeardDecidedAndAnsweredAloud) {
  ASSERT_TRUE(dave::testing::NodePeer::installed()) << "run scripts/setup for the davey peer";
  const std::vector<std::vector<int16_t>> answer1 = {sentence(300, 800), sentence(800, 1500),
                                                     sentence(1500, 400)};
  const std::vector<std::vector<int16_t>> answer2 = {sentence(250, 1200), sentence(1200, 2000)};
  // The third answer must still be playing when the stop word comes, after a
  // queued request and the stop word have each been spoken and heard: about
  // 15 s, far longer than that takes even on a loaded machine (the stop ends
  // it at once, so a long answer costs the test nothing).
  std::vector<std::vector<int16_t>> answer3;
  for (int i = 0; i < 32; ++i) {
    answer3.push_back(sentence(400 + 100 * (i % 8), 1600 - 100 * (i % 8)));
  }

  Json connection = {
      {"on",
       {{"tts",
         Json::array({speech_chunk("$id", 0, sweep(0.1, 500, 500, 0.1)), tts_done("$id", 1)})}}},
      {"on_each",
       {{"speaking_end",
         Json::array({transcript(1, "할비크, 오늘 날씨 알려줘"),
                      transcript(1, "할비크, 내일 날씨는 어때"), transcript(2, "할비크"),
                      transcript(2, "할비크, 음악 틀어줘"), transcript(3, "할비크 멈춰")})},
        {"reply", Json::array({answer(answer1), answer(answer2), answer(answer3)})}}}};
  start({{"runs",
          Json::array({{{"stamp_records", true}, {"connections", Json::array({connection})}}})}});
  join_encrypted_group();
  ASSERT_TRUE(wait([&] { return !messages("tts_played").empty(); })) << "no transcription notice";

  // ---- Two people speak at once, with loss, reordering and duplicates.
  voice.clear_recording();
  {
    std::lock_guard lock(plain_mu);
    plain.clear();
  }
  std::vector<dc::fake::FakeSpeakerScript> scripts(2);
  scripts[0].user_id = kDavey;
  scripts[0].ssrc = kDaveySsrc;
  scripts[0].pcm = sweep(1.0, 200, 900);
  scripts[0].first_sequence = 1000;
  scripts[1].user_id = kSpeaker;
  scripts[1].ssrc = kSpeakerSsrc;
  scripts[1].pcm = sweep(1.0, 900, 200);
  scripts[1].first_sequence = 65500;  // wraps
  for (auto& s : scripts) {
    s.loss = 0.08;
    s.duplicate = 0.08;
    s.reorder = 0.1;
  }
  scripts[0].seed = 3;
  scripts[1].seed = 4;
  const auto sent = voice.play(scripts);
  ASSERT_TRUE(wait([&] { return messages("speaking_end").size() >= 2; })) << "no speaking_end";

  const auto recorded = records();
  uint64_t lost = 0, late = 0;
  for (const auto& s : scripts) {
    std::vector<uint16_t> sequences;
    for (const auto& p : sent) {
      if (p.ssrc == s.ssrc) sequences.push_back(p.sequence);
    }
    std::vector<Bytes> payloads;
    {
      std::lock_guard lock(plain_mu);
      payloads = plain[s.ssrc];
    }
    ASSERT_EQ(payloads.size(), sequences.size());
    const Decoded expected = receive(sequences, payloads);
    lost += expected.lost;
    late += expected.late;

    const std::string name = std::to_string(s.user_id);
    std::vector<std::vector<int16_t>> got;
    std::optional<uint64_t> end_ns;
    for (const auto& r : recorded) {
      if (r.name == name) got.push_back(r.samples);
      if (!end_ns && r.message.is_object() && r.message.value("type", "") == "speaking_end" &&
          r.message.value("speaker", "") == name) {
        end_ns = r.ns;
        EXPECT_EQ(got.size(), expected.frames.size()) << "frames after speaking_end of " << name;
      }
    }
    EXPECT_EQ(got.size(), expected.frames.size()) << name;
    EXPECT_TRUE(got == expected.frames)
        << "the audio frames of " << name << " differ from the receive path's decodes";
    ASSERT_TRUE(end_ns) << name;
    // The silence is counted from the last packet the bot's connection
    // handed on (its receive path may run behind the sender), to the
    // worker's receipt of speaking_end: never under 100 ms. How soon after
    // that it comes (the next flush tick) is a figure of
    // bench/discord_road_bench.cpp (SilenceToSpeakingEnd); the flush tick
    // itself is checked on a mocked clock in voice_receive_test.cpp.
    const auto last = last_arrival(s.ssrc);
    ASSERT_TRUE(last) << name;
    const double after_ms = (double(*end_ns) - double(ns_of(*last))) / 1e6;
    EXPECT_GE(after_ms, 100.0) << name;
  }
  EXPECT_GT(lost, 0u) << "the script lost no packet";
  EXPECT_GT(late, 0u) << "no duplicate came late";

  // ---- Both said the wake word: two requests, answered in turn.
  ASSERT_TRUE(wait([&] { return messages("reply").size() >= 2; })) << "no reply request";
  auto replies = messages("reply");
  std::set<std::string> texts;
  for (const auto& r : replies) {
    texts.insert(r.message["text"].get<std::string>());
    EXPECT_EQ(r.message["via"], "voice");
    EXPECT_EQ(r.message["speak"], true);
    EXPECT_EQ(r.message["id"].get<std::string>().front(), 'r');
  }
  EXPECT_EQ(texts, (std::set<std::string>{"할비크, 오늘 날씨 알려줘", "할비크, 내일 날씨는 어때"}));
  const std::string first = replies[0].message["id"], second = replies[1].message["id"];
  ASSERT_TRUE(wait([&] {
    for (const auto& r : messages("tts_played")) {
      if (r.message["id"] == second) return true;
    }
    return false;
  })) << "the second answer was not played";
  // The second request was started only once the first answer had played.
  uint64_t first_played_ns = 0;
  for (const auto& r : messages("tts_played")) {
    if (r.message["id"] == first) {
      first_played_ns = r.ns;
      EXPECT_EQ(r.message["played"], 3);
      EXPECT_EQ(r.message["cancelled"], false);
    }
  }
  EXPECT_GT(first_played_ns, 0u);
  EXPECT_LT(first_played_ns, messages("reply")[1].ns);

  // What the voice server heard is the worker's speech, chunks in order
  // (once the last of them has come in).
  ASSERT_TRUE(wait([&] { return locate(voice.recorded_pcm(), answer2.back()).second > 0.9; }))
      << "the end of the second answer did not reach the voice server";
  const auto heard = voice.recorded_pcm();
  size_t previous = 0;
  for (const auto* chunks : {&answer1, &answer2}) {
    for (const auto& chunk : *chunks) {
      auto [at, c] = locate(heard, chunk);
      EXPECT_GT(c, 0.9) << "an answer chunk was not heard, at " << at << " of " << heard.size() / 2;
      EXPECT_GE(at, previous) << "an answer chunk played out of order";
      previous = at;
    }
  }
  EXPECT_EQ(dave_call.bot_frames_not_decrypted.load(), 0);

  // ---- A lone wake word: the earcon at once, then the follow-up wait.
  voice.clear_recording();
  dc::fake::FakeSpeakerScript alone;
  alone.user_id = kDavey;
  alone.ssrc = kDaveySsrc;
  alone.pcm = sweep(0.3, 300, 600);
  alone.first_sequence = 1050;
  voice.play({alone});
  ASSERT_TRUE(wait([&] { return messages("reply").size() >= 3; })) << "the wake word was dropped";
  const auto third = messages("reply")[2];
  EXPECT_EQ(third.message["text"], "할비크");
  const auto ends = messages("speaking_end");
  ASSERT_GE(ends.size(), 3u);
  EXPECT_GE(third.ns - ends[2].ns, 1500'000'000u) << "answered before the follow-up time";
  EXPECT_LT(third.ns - ends[2].ns, 2500'000'000u);
  ASSERT_TRUE(wait([&] {
    for (const auto& e : dashboard_events()) {
      if (auto* s = std::get_if<conv::AnswerStarted>(&e); s && s->id == third.message["id"]) {
        return true;
      }
    }
    return false;
  }));
  {
    auto [at, c] = locate(voice.recorded_pcm(), [] {
      const auto& pcm = discord::earcon_pcm();
      std::vector<int16_t> samples(pcm.size() / 2);
      std::memcpy(samples.data(), pcm.data(), pcm.size());
      return samples;
    }());
    EXPECT_GT(c, 0.9) << "the earcon was not heard";
    (void)at;
  }

  // ---- While the answer plays, one more request is queued; then a stop word.
  dc::fake::FakeSpeakerScript more;
  more.user_id = kSpeaker;
  more.ssrc = kSpeakerSsrc;
  more.pcm = sweep(0.3, 600, 300);
  more.first_sequence = static_cast<uint16_t>(65500 + 50);
  voice.play({more});
  ASSERT_TRUE(wait([&] { return messages("speaking_end").size() >= 4; }));
  ASSERT_TRUE(wait([&] {
    auto kinds = event_kinds(dashboard_events());
    return std::count(kinds.begin(), kinds.end(), "Final") >= 4;
  }));
  alone.first_sequence = 1065;
  voice.play({alone});
  const std::string playing = third.message["id"];
  ASSERT_TRUE(wait([&] {
    for (const auto& r : messages("tts_played")) {
      if (r.message["id"] == playing) return r.message["cancelled"] == true;
    }
    return false;
  })) << "the stop word did not stop the answer";
  uint64_t stop_ns = 0;
  for (const auto& r : messages("tts_played")) {
    if (r.message["id"] == playing) stop_ns = r.ns;
  }
  // The queued request ended with the queue, unanswered.
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(missed->mutex);
    return !missed->list.empty() && missed->list.back().reason == conv::SkipReason::Stopped;
  })) << "the queued request was not dropped";
  EXPECT_EQ(messages("reply").size(), 3u);
  {
    std::lock_guard lock(missed->mutex);
    ASSERT_FALSE(missed->list.empty());
    EXPECT_EQ(missed->list.back().reason, conv::SkipReason::Stopped);
    EXPECT_EQ(missed->list.back().speaker, kSpeaker);
    EXPECT_EQ(missed->list.back().chars, base::count_scalars("할비크, 음악 틀어줘"));
  }
  auto kinds = event_kinds(dashboard_events());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "Stop"), kinds.end());
  // The sound stopped: nothing but Opus silence came after it.
  const Bytes silence(std::begin(dc::kOpusSilenceFrame), std::end(dc::kOpusSilenceFrame));
  for (const auto& f : voice.recorded()) {
    if (ns_of(f.at) > stop_ns + 200'000'000u) {
      EXPECT_EQ(f.opus, silence);
    }
  }
}

// Join, move, leave and a dropped connection: the worker's messages and the
// conversation's events in their order.
TEST_F(WholeRoadTest, JoinMoveLeaveAndALostConnection) {
  Json connection = {{"on",
                      {{"tts", Json::array({speech_chunk("$id", 0, sweep(0.1, 500, 500, 0.1)),
                                            tts_done("$id", 1)})}}}};
  start({{"runs",
          Json::array({{{"stamp_records", true}, {"connections", Json::array({connection})}}})}});
  ASSERT_TRUE(join(kChannel));
  ASSERT_TRUE(join(kChannel2));
  EXPECT_TRUE(leave("command"));
  EXPECT_FALSE(leave("command"));
  ASSERT_TRUE(join(kChannel));
  ASSERT_TRUE(wait([&] { return messages("voice_join").size() == 3; }));
  voice.close_connection(4014);  // the server ends the call for good
  ASSERT_TRUE(wait([&] { return !discord::current_voice_channel(*core); }));
  ASSERT_TRUE(wait([&] { return messages("voice_leave").size() == 3; }));

  std::vector<std::string> presence;
  for (const auto& r : records()) {
    if (!r.message.is_object()) continue;
    const std::string type = r.message.value("type", "");
    if (type == "voice_join")
      presence.push_back("voice_join " + r.message["channel"].get<std::string>());
    if (type == "member_join")
      presence.push_back("member_join " + r.message["user"].get<std::string>());
    if (type == "voice_leave" || type == "speaker_leave") presence.push_back(type);
  }
  const std::string c1 = std::to_string(kChannel), c2 = std::to_string(kChannel2);
  const std::string a = std::to_string(kDavey), b = std::to_string(kSpeaker);
  EXPECT_EQ(presence, (std::vector<std::string>{
                          "voice_join " + c1, "member_join " + a, "member_join " + b, "voice_leave",
                          "voice_join " + c2, "voice_leave", "voice_join " + c1, "member_join " + a,
                          "member_join " + b, "voice_leave"}));

  ASSERT_TRUE(wait([&] {
    auto kinds = event_kinds(dashboard_events());
    return std::count(kinds.begin(), kinds.end(), "Reset") == 3;
  }));
  std::vector<std::string> voice_events;
  for (const auto& e : dashboard_events()) {
    if (auto* j = std::get_if<conv::VoiceJoined>(&e)) {
      voice_events.push_back(
          fmt::format("VoiceJoined {} {}", j->channel == kChannel ? 1 : 2, j->session));
    } else if (auto* r = std::get_if<conv::Reset>(&e)) {
      voice_events.push_back(fmt::format("Reset {} {}", r->reason, r->channel == kChannel ? 1 : 2));
    } else if (std::holds_alternative<conv::Stop>(e)) {
      voice_events.push_back("Stop");
    }
  }
  EXPECT_EQ(voice_events,
            (std::vector<std::string>{"VoiceJoined 1 1", "Stop", "Reset moved 1", "VoiceJoined 2 2",
                                      "Stop", "Reset command 2", "VoiceJoined 1 3", "Stop",
                                      "Reset disconnected 1"}));
  // Discord was told each time: joins, the move and the leaves (the last
  // one sent as the call ended, on its way through the gateway's sender).
  ASSERT_TRUE(wait([&] { return discord.received_op(4).size() >= 5; }));
  std::vector<std::string> requests;
  for (const auto& p : discord.received_op(4)) {
    requests.push_back(p.d["channel_id"].is_null() ? "leave"
                                                   : p.d["channel_id"].get<std::string>());
  }
  EXPECT_EQ(requests, (std::vector<std::string>{c1, c2, "leave", c1, "leave"}));
}

}  // namespace
}  // namespace halvik::integration
