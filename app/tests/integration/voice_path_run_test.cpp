// The product's voice path in one run: the services started through the
// administration interface join the configured channel of the fake Discord,
// whose call (on the fake voice server) is end-to-end encrypted, with two
// people in it speaking through the DAVE peers. The fake voice worker hears
// them and has the bot answer aloud; the voice server decrypts what the bot
// sends and finds the answer in it. When the voice server ends the call
// (4014) while an answer plays, the call is over for good.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "road.hpp"
#include "run_fixture.hpp"

namespace halvik::integration {
namespace {

using worker::testing::eventually;

inline constexpr uint64_t kRunDavey = 1090000000000000029ull;  // speaks through davey
inline constexpr uint32_t kRunDaveySsrc = 7101;
inline constexpr uint32_t kRunSpeakerSsrc = 7102;

Json spoken_answer(const std::vector<std::vector<int16_t>>& chunks) {
  Json steps = Json::array();
  for (size_t i = 0; i < chunks.size(); ++i)
    steps.push_back(speech_chunk("$id", static_cast<int>(i), chunks[i]));
  steps.push_back(tts_done("$id", static_cast<int>(chunks.size())));
  return steps;
}

// How well `pcm` matches `stream` at its best place (both stereo), as a
// normalised correlation of mono samples taken every 8th frame.
double best_match(const std::vector<int16_t>& stream, const std::vector<int16_t>& pcm) {
  constexpr size_t kStep = 8;
  auto mono = [](const std::vector<int16_t>& s) {
    std::vector<float> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2 * kStep) out.push_back((s[i] + s[i + 1]) / 2.0f);
    return out;
  };
  const auto a = mono(stream);
  const auto b = mono(pcm);
  double best = 0;
  for (size_t lag = 0; lag + b.size() <= a.size(); ++lag) {
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      dot += double(a[lag + i]) * b[i];
      aa += double(a[lag + i]) * a[lag + i];
      bb += double(b[i]) * b[i];
    }
    if (aa > 0 && bb > 0) best = std::max(best, dot / std::sqrt(aa * bb));
  }
  return best;
}

class VoicePathRun : public RunFixture {
 public:
  static discord_client::fake::FakeVoiceServerOptions encrypted_call() {
    discord_client::fake::FakeVoiceServerOptions o;
    o.dave_protocol_version = 1;
    return o;
  }
  VoicePathRun() : RunFixture(encrypted_call()) {}

  // Both people are in the bot's channel.
  Json run_guild() const override {
    return guild_in_call(kRunGuild, kRunChannel, kRunBot,
                         {{kRunBot, "halvik"}, {kRunSpeaker, "스피커"}, {kRunDavey, "다비"}});
  }

  void TearDown() override {
    RunFixture::TearDown();
    voice.set_frame_hooks({}, {});
    voice.set_message_hook({});
    voice.set_binary_hook({});
  }

  // The bot, in the call, joins the group; once all three share its epoch
  // the frames go end-to-end encrypted both ways.
  bool bot_joins_group() {
    if (!dave_call.bot_joins()) return false;
    dave_call.encrypt_frames();
    voice.announce_speaker(kRunDavey, kRunDaveySsrc);
    voice.announce_speaker(kRunSpeaker, kRunSpeakerSsrc);
    return true;
  }

  // The worker's text messages of `type`, parsed.
  std::vector<Json> worker_messages(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& r : fake_worker.records_of("text")) {
      Json m = Json::parse(r["data"].get<std::string>(), nullptr, false);
      if (m.is_object() && m.value("type", "") == type) out.push_back(std::move(m));
    }
    return out;
  }
  // The users whose audio frames the worker received.
  std::set<std::string> worker_heard_audio_of() const {
    std::set<std::string> out;
    for (const auto& r : fake_worker.records_of("binary")) {
      const auto bytes = unhex(r["hex"].get<std::string>());
      if (bytes.size() < 2) continue;
      const size_t n = bytes[1];
      if (bytes.size() >= 2 + n) out.insert(std::string(bytes.begin() + 2, bytes.begin() + 2 + n));
    }
    return out;
  }
  std::optional<Json> played(const std::string& id) const {
    for (auto& m : worker_messages("tts_played")) {
      if (m.value("id", "") == id) return m;
    }
    return std::nullopt;
  }
  // For a failure's message: what the worker received and the log so far.
  std::string run_report() const {
    std::string out =
        "audio frames to the worker: " + std::to_string(fake_worker.records_of("binary").size());
    for (const auto& r : fake_worker.records_of("text")) out += "\n" + r["data"].get<std::string>();
    if (log_capture) {
      for (const auto& l : log_capture->lines()) out += "\n" + l;
    }
    return out;
  }
  size_t sound_frames() const {
    const Bytes silence(std::begin(dc::kOpusSilenceFrame), std::end(dc::kOpusSilenceFrame));
    size_t n = 0;
    for (const auto& f : voice.recorded()) n += f.opus != silence ? 1 : 0;
    return n;
  }

  EncryptedCall dave_call{voice, {kRunChannel, kRunBot, kRunDavey, kRunSpeaker, kRunDaveySsrc}};
  std::unique_ptr<worker::testing::LogCapture> log_capture;
};

TEST_F(VoicePathRun, TwoSpeakersAreHeardTheBotAnswersAloudAndA4014EndsTheCall) {
  ASSERT_TRUE(dave::testing::NodePeer::installed()) << "run scripts/setup for the davey peer";
  const std::vector<std::vector<int16_t>> answer = {sweep(0.48, 300, 800), sweep(0.48, 800, 1500),
                                                    sweep(0.48, 1500, 400)};
  // Longer than the voice driver's wait for a new voice server after 4014:
  // still playing when the call ends.
  std::vector<std::vector<int16_t>> long_answer;
  for (int i = 0; i < 8; ++i) long_answer.push_back(sweep(2.0, 300 + 100 * i, 1500 - 100 * i));

  Json connection = Json::object();
  connection["on"] = {{"tts", spoken_answer({sweep(0.1, 500, 500, 0.1)})}};
  connection["on_each"] = {
      {"speaking_end",
       Json::array({transcript(1, "할비크, 오늘 날씨 알려줘"), transcript(1, "점심은 뭐 먹을까"),
                    transcript(2, "할비크, 노래 한 곡 불러줘")})},
      {"reply", Json::array({spoken_answer(answer), spoken_answer(long_answer)})}};
  fake_worker.set_connections(Json::array({connection}), {{"stamp_records", true}});
  write_settings();
  log_capture = std::make_unique<worker::testing::LogCapture>();
  dave_call.open();
  ASSERT_TRUE(dave_call.gw.established());

  ASSERT_TRUE(call("service_start"));
  ASSERT_EQ(started()["state"], "running");
  ASSERT_TRUE(fake_worker.wait_event("text", 1));
  ASSERT_TRUE(eventually([&] { return !worker_messages("voice_join").empty(); }, 60s))
      << "the bot did not join the configured channel";
  ASSERT_TRUE(bot_joins_group()) << "the bot never joined the encrypted group";
  ASSERT_TRUE(eventually([&] { return !worker_messages("tts_played").empty(); }, 30s))
      << "the transcription notice was not played";

  // ---- Both people speak at once; one of them asks the bot.
  voice.clear_recording();
  std::vector<discord_client::fake::FakeSpeakerScript> scripts(2);
  scripts[0].user_id = kRunDavey;
  scripts[0].ssrc = kRunDaveySsrc;
  scripts[0].pcm = sweep(1.0, 200, 900);
  scripts[1].user_id = kRunSpeaker;
  scripts[1].ssrc = kRunSpeakerSsrc;
  scripts[1].pcm = sweep(1.0, 900, 200);
  scripts[1].first_sequence = 65500;
  voice.play(scripts);
  ASSERT_TRUE(eventually([&] { return worker_messages("speaking_end").size() >= 2; }, 30s))
      << run_report();
  EXPECT_EQ(worker_heard_audio_of(),
            (std::set<std::string>{std::to_string(kRunDavey), std::to_string(kRunSpeaker)}));

  ASSERT_TRUE(eventually([&] { return !worker_messages("reply").empty(); }, 30s))
      << "the request was not passed on" << run_report();
  const Json request = worker_messages("reply")[0];
  EXPECT_EQ(request["text"], "할비크, 오늘 날씨 알려줘");
  EXPECT_EQ(request["via"], "voice");
  EXPECT_EQ(request["speak"], true);
  const std::string first = request["id"];
  ASSERT_TRUE(eventually([&] { return played(first).has_value(); }, 30s))
      << "no answer played" << run_report();
  EXPECT_EQ((*played(first))["played"], 3);
  EXPECT_EQ((*played(first))["cancelled"], false);
  // The voice server decrypted the bot's answer and heard every chunk.
  ASSERT_TRUE(
      eventually([&] { return best_match(voice.recorded_pcm(), answer.back()) > 0.9; }, 10s))
      << "the end of the answer did not reach the voice server";
  const auto heard_pcm = voice.recorded_pcm();
  for (const auto& chunk : answer) EXPECT_GT(best_match(heard_pcm, chunk), 0.9);
  EXPECT_EQ(dave_call.bot_frames_not_decrypted.load(), 0);
  EXPECT_EQ(worker_messages("reply").size(), 1u) << "the unaddressed speech was answered";

  // ---- Another request; while its answer plays, the voice server ends the call.
  voice.clear_recording();
  discord_client::fake::FakeSpeakerScript again = scripts[0];
  again.pcm = sweep(0.6, 300, 600);
  again.first_sequence = 1100;
  voice.play({again});
  ASSERT_TRUE(eventually([&] { return worker_messages("reply").size() >= 2; }, 30s));
  const std::string second = worker_messages("reply")[1]["id"];
  ASSERT_TRUE(eventually([&] { return sound_frames() >= 10; }, 30s))
      << "the answer did not start" << run_report();
  const int identifies = voice.identifies();
  const size_t joins_asked = discord.received_op(4).size();
  voice.close_connection(4014);

  ASSERT_TRUE(eventually([&] { return played(second).has_value(); }, 30s));
  EXPECT_EQ((*played(second))["cancelled"], true) << "the answer was not stopped with the call";
  ASSERT_TRUE(eventually([&] { return !worker_messages("voice_leave").empty(); }, 30s));
  Json d = dashboard_until([](const Json& d) { return d["voiceChannel"].is_null(); }, 30s);
  EXPECT_EQ(d["voiceChannel"], nullptr);
  EXPECT_EQ(d["state"], "running") << "the run ended with the call";
  // Never back into a call the server ended: no resume, no new voice
  // session, and Discord was told only that the bot left.
  ASSERT_TRUE(eventually([&] { return discord.received_op(4).size() > joins_asked; }, 10s));
  const auto requests = discord.received_op(4);
  for (size_t i = joins_asked; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].d["channel_id"].is_null()) << requests[i].d.dump();
  }
  EXPECT_EQ(voice.resumes(), 0);
  EXPECT_EQ(voice.identifies(), identifies);

  // Nothing was posted: the answers went to the call only.
  for (const auto& r : discord.requests()) {
    EXPECT_FALSE(r.method == "POST" || r.method == "PATCH") << r.method << " " << r.path;
  }
}

}  // namespace
}  // namespace halvik::integration
