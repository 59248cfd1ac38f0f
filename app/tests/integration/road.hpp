#pragma once

// The whole road over loopback: our Discord core and conversation task on
// the real gateway, REST and voice clients, against the three peers at once:
//  * the fake Discord (gateway and REST), which also answers the bot's voice
//    state requests the way Discord does (a voice state and a voice server
//    update pointing at the fake voice server);
//  * the fake voice server, with end-to-end encryption on: the DAVE side of
//    the voice gateway is played by lib/discord's test gateway, and the other
//    two people in the call are a davey-driven client and one of ours;
//  * the fake voice worker program, started as the application starts the
//    real worker, playing a script and recording what it receives.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "conversation/conversation_task.hpp"
#include "core/settings.hpp"
#include "discord/conversation_ports.hpp"
#include "discord/core_runtime.hpp"
#include "discord/discord_core.hpp"
#include "discord/voice_driver.hpp"
#include "discord/voice_join.hpp"
#include "discord_client/dave/session.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/fake_voice_server.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/rest.hpp"
#include "discord_side.hpp"
#include "fake_gateway.hpp"
#include "testing/worker/fake_worker_link.hpp"
#include "worker/fake_worker.hpp"
#include "worker/worker_test_support.hpp"

namespace halvik::integration {

namespace dc = discord_client;
namespace dave = discord_client::dave;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kGuild = 1180000000000000001ull;
inline constexpr uint64_t kChannel = 1190000000000000004ull;
inline constexpr uint64_t kChannel2 = 1190000000000000005ull;
inline constexpr uint64_t kBot = 1090000000000000020ull;
inline constexpr uint64_t kDavey = 1090000000000000021ull;    // speaks through davey
inline constexpr uint64_t kSpeaker = 1090000000000000022ull;  // speaks through our DAVE client
inline constexpr uint32_t kDaveySsrc = 7001;
inline constexpr uint32_t kSpeakerSsrc = 7002;

// Stereo 48 kHz PCM: a sine sweep from f0 to f1 Hz.
inline std::vector<int16_t> sweep(double seconds, double f0, double f1, double amplitude = 0.4) {
  const size_t frames = static_cast<size_t>(seconds * 48000);
  std::vector<int16_t> out(frames * 2);
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double f = f0 + (f1 - f0) * i / frames;
    phase += 2 * M_PI * f / 48000;
    const auto v = static_cast<int16_t>(amplitude * 32767 * std::sin(phase));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

inline std::string hex_of(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}
inline std::string hex_of(const std::vector<int16_t>& pcm) {
  return hex_of(pcm.data(), pcm.size() * 2);
}
inline std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(text.substr(2 * i, 2), nullptr, 16);
  return out;
}

// Steps of the fake worker's script: a chunk of a spoken answer, its end,
// and what the worker says after a person's speech (its start and final
// transcript).
inline Json speech_chunk(const std::string& id, int chunk, const std::vector<int16_t>& pcm) {
  return {{"speech", {{"id", id}, {"chunk", chunk}, {"hex", hex_of(pcm)}}}};
}
inline Json tts_done(const std::string& id, int chunks) {
  return {{"json",
           {{"type", "tts_done"},
            {"id", id},
            {"chunks", chunks},
            {"cancelled", false},
            {"failed", false}}}};
}
inline Json transcript(int utt, const std::string& text) {
  return Json::array({{{"json", {{"type", "speech_start"}, {"speaker", "$speaker"}, {"utt", utt}}}},
                      {{"json",
                        {{"type", "final"},
                         {"speaker", "$speaker"},
                         {"utt", utt},
                         {"text", text},
                         {"end_reason", "silence"},
                         {"audio_ms", 800},
                         {"wait_ms", 0},
                         {"stt_ms", 120}}}}});
}

// The server "집" with its members (the bot marked as one), everyone but the
// bot in `channel`.
inline Json guild_in_call(uint64_t guild, uint64_t channel, uint64_t bot,
                          const std::vector<std::pair<uint64_t, std::string>>& members) {
  Json g = {{"id", std::to_string(guild)}, {"name", "집"}};
  g["members"] = Json::array();
  g["voice_states"] = Json::array();
  for (const auto& [id, name] : members) {
    g["members"].push_back(
        {{"user", {{"id", std::to_string(id)}, {"username", name}, {"bot", id == bot}}}});
    if (id != bot) {
      g["voice_states"].push_back({{"user_id", std::to_string(id)},
                                   {"channel_id", std::to_string(channel)},
                                   {"session_id", "s"}});
    }
  }
  return g;
}

// The bot as the DAVE gateway sees it: its messages come in through the
// voice server's hooks and go out through the server.
class RemoteBot : public dave::testing::Client {
 public:
  explicit RemoteBot(dc::fake::FakeVoiceServer& server, uint64_t user = kBot)
      : server_(server), user_(user) {}
  uint64_t user_id() const override { return user_; }
  std::vector<dave::Outbound> start(int) override { return {}; }
  std::vector<dave::Outbound> json(int op, const Json& d) override {
    server_.send_json(op, d);
    return {};
  }
  std::vector<dave::Outbound> binary(const Bytes& m) override {
    server_.send_binary(m.at(2), Bytes(m.begin() + 3, m.end()));
    return {};
  }
  std::optional<Bytes> encrypt(const Bytes&) override { return std::nullopt; }
  std::optional<Bytes> decrypt(uint64_t, const Bytes&) override { return std::nullopt; }
  std::optional<uint64_t> epoch() override { return std::nullopt; }

 private:
  dc::fake::FakeVoiceServer& server_;
  uint64_t user_;
};

// The bot's DAVE messages, as the voice server's hooks saw them.
struct Inbox {
  std::mutex mu;
  std::vector<dave::Outbound> messages;
  void push(dave::Outbound o) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(o));
  }
  std::vector<dave::Outbound> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
};

// The end-to-end encrypted call around the bot: the DAVE test gateway, the
// two people already in the call (one driven by davey, one by our own DAVE
// client) and the bot as the gateway sees it through the voice server.
struct EncryptedCall {
  struct Ids {
    uint64_t channel;
    uint64_t bot;
    uint64_t davey;
    uint64_t speaker;
    uint32_t davey_ssrc;  // the frames of this SSRC are davey's, the others our client's
  };
  EncryptedCall(dc::fake::FakeVoiceServer& server, Ids call_ids)
      : voice(server),
        ids(call_ids),
        gw{ids.channel},
        davey{ids.davey, ids.channel},
        speaker{ids.speaker, ids.channel},
        bot_client{server, ids.bot} {}

  // The two people form the group; the bot's DAVE messages are collected
  // from the voice server's hooks for the gateway.
  void open() {
    voice.set_message_hook([this](int op, const Json& d) {
      if (op == dave::op::kReadyForTransition || op == dave::op::kInvalidCommitWelcome) {
        if (op == dave::op::kReadyForTransition) ++bot_readies;
        dave::Outbound o;
        o.opcode = op;
        o.json = Json{{"op", op}, {"d", d}};
        inbox.push(std::move(o));
      }
    });
    voice.set_binary_hook([this](int op, std::span<const uint8_t> payload) {
      dave::Outbound o;
      o.opcode = op;
      o.binary.push_back(static_cast<uint8_t>(op));
      o.binary.insert(o.binary.end(), payload.begin(), payload.end());
      inbox.push(std::move(o));
    });
    gw.connect(&davey);
    gw.connect(&speaker);
    gw.settle();
  }

  // The bot, in the call, joins the group. True once all three share one
  // epoch past the first and the bot's ready for the transition to it has
  // gone to the gateway (which then executes it for everyone); false when
  // that has not happened within 30 s.
  bool bot_joins() {
    gw.connect(&bot_client);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const int readies = bot_readies.load();
      for (auto& o : inbox.take()) gw.inject(ids.bot, std::move(o));
      gw.settle();
      if (gw.roster().size() == 3 && gw.epoch() >= 2 && davey.epoch() == gw.epoch() &&
          speaker.epoch() == gw.epoch() && readies > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // From now on frames are end-to-end encrypted both ways: the people's
  // frames are sealed on their way to the bot (`plain`, when set, sees each
  // first), the bot's are opened by davey; one that does not open is counted
  // and goes on empty.
  void encrypt_frames(std::function<void(uint32_t, const Bytes&)> plain = {}) {
    voice.set_frame_hooks(
        [this, plain = std::move(plain)](uint32_t ssrc, std::span<const uint8_t> f) {
          Bytes frame(f.begin(), f.end());
          if (plain) plain(ssrc, frame);
          auto sealed = ssrc == ids.davey_ssrc ? davey.encrypt(frame) : speaker.encrypt(frame);
          return sealed ? *sealed : Bytes{};
        },
        [this](uint32_t, std::span<const uint8_t> f) {
          auto opened = davey.decrypt(ids.bot, Bytes(f.begin(), f.end()));
          if (!opened) {
            ++bot_frames_not_decrypted;
            return Bytes{};
          }
          return *opened;
        });
  }

  dc::fake::FakeVoiceServer& voice;
  const Ids ids;
  dave::testing::FakeGateway gw;
  dave::testing::DaveyClient davey;
  dave::testing::OurClient speaker;
  RemoteBot bot_client;
  Inbox inbox;
  std::atomic<int> bot_frames_not_decrypted{0};
  std::atomic<int> bot_readies{0};  // the bot's ready-for-transition messages
};

// The gateway event handler of the bot for what these tests need: the
// ready report and the voice events for the voice driver.
class BotHandler : public dc::EventHandler {
 public:
  explicit BotHandler(discord::DiscordCoreRef core) : core_(std::move(core)) {}
  void on_ready(const dc::Ready& ready) override { discord::gateway_ready(*core_, ready.user); }
  void on_voice_state_update(const std::optional<dc::VoiceState>&,
                             const dc::VoiceState& state) override {
    if (state.guild_id) {
      core_->voice_driver->on_voice_state_update(*state.guild_id, state.user_id, state.channel_id,
                                                 state.session_id);
    }
  }
  void on_voice_server_update(const dc::VoiceServerUpdate& update) override {
    core_->voice_driver->on_voice_server_update(update.guild_id, update.token, update.endpoint);
  }

 private:
  discord::DiscordCoreRef core_;
};

// One line the fake worker recorded.
struct Record {
  uint64_t ns = 0;
  Json message;      // a text message, parsed
  std::string name;  // an audio frame: the user ID it names
  std::vector<int16_t> samples;
};

class Road : public ::testing::Test {
 protected:
  static dc::fake::FakeVoiceServerOptions voice_options() {
    dc::fake::FakeVoiceServerOptions o;
    o.dave_protocol_version = 1;
    return o;
  }

  Road() : voice(voice_options()), io(4) {}
  ~Road() override { stop(); }

  static core::Settings road_settings() {
    core::Settings s;
    s.discord.guild_id = kGuild;
    s.voice.join_notice = "받아 적습니다";
    s.response.policy = core::ResponsePolicy::kInOrder;
    return s;
  }

  // Starts the worker with `script` and then everything else, up to the
  // gateway's ready and the server's guild.
  void start(const Json& worker_script) {
    worker.set_script(worker_script);
    Result<void> worker_started = worker_link.start(worker.process(base::system_clock()));
    ASSERT_TRUE(worker_started) << worker_started.error();
    link = worker_link.client();

    // The Discord core and the conversation task, before the link connects.
    discord::VoiceDriverOptions driver_options;
    driver_options.endpoint_scheme = "ws";
    auto made = discord::new_discord_core(
        io.context(), base::system_clock(), road_settings(), "road-token", link,
        worker_link.take_events(),
        {.voice_driver = discord::new_voice_driver(io.context(), driver_options)});
    core = made.core;
    auto state = discord::new_conversation(core, road_settings().call, road_settings().response);
    missed = state.missed;
    tasks.start_conversation(io.executor(), std::move(state), std::move(made.events));
    worker_link.connect();

    // The Discord login.
    discord.set_ready_user({{"id", std::to_string(kBot)},
                            {"username", "halvik"},
                            {"discriminator", "0"},
                            {"bot", true}});
    discord.set_ready_guilds(
        Json::array({{{"id", std::to_string(kGuild)}, {"unavailable", true}}}));
    for (auto [id, name] : {std::pair{kChannel, "회의실"}, std::pair{kChannel2, "휴게실"}}) {
      discord.set_rest_reply("GET", "/channels/" + std::to_string(id),
                             {200,
                              {{"id", std::to_string(id)},
                               {"type", 2},
                               {"guild_id", std::to_string(kGuild)},
                               {"name", name}}});
    }
    dc::RestOptions rest_options;
    rest_options.base_url = discord.rest_url();
    rest_options.token = "road-token";
    auto rest = std::make_shared<dc::RestClient>(io.executor(), rest_options);
    dc::GatewayOptions gateway_options;
    gateway_options.url = discord.gateway_url();
    gateway_options.token = "road-token";
    gateway_options.intents = dc::intents::guilds | dc::intents::guild_voice_states;
    tasks.start_gateway(io.executor(), *core,
                        std::make_shared<dc::Gateway>(io.executor(), gateway_options,
                                                      std::make_shared<BotHandler>(core)),
                        rest);
    responder = std::thread([this] { answer_voice_state_requests(); });
    ASSERT_TRUE(wait([&] { return core->bot_user_id.filled(); })) << "no ready";

    discord.dispatch("GUILD_CREATE",
                     guild_in_call(kGuild, kChannel, kBot,
                                   {{kBot, "halvik"}, {kDavey, "다비"}, {kSpeaker, "스피커"}}));
    ASSERT_TRUE(wait([&] { return tasks.gateway->cache()->has_guild(kGuild); }));
    ASSERT_TRUE(wait([&] { return worker::worker_status(*link).has_value(); }))
        << "the worker link did not come up";
  }

  // Discord's part in a voice join: every Update Voice State of the bot is
  // answered with its voice state and, for a channel, the voice server.
  void answer_voice_state_requests() {
    size_t answered = 0;
    while (!stopping) {
      auto requests = discord.received_op(4);
      for (; answered < requests.size(); ++answered) {
        answer_voice_state_request(discord, requests[answered].d, answered + 1, kBot,
                                   voice.endpoint());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Result<void> join(uint64_t channel) {
    return io.run(discord::join_voice(core, channel), std::chrono::seconds(30));
  }
  bool leave(std::string reason) { return io.run(discord::leave_voice(core, std::move(reason))); }

  // The bot joins the DAVE group of the call (davey and our client are
  // already in it): the test gateway relays over the voice server.
  void join_encrypted_group() {
    dave_call.open();
    ASSERT_TRUE(dave_call.gw.established());
    ASSERT_TRUE(join(kChannel));
    // All three in the group is what the road needs from here.
    dave_call.bot_joins();
    ASSERT_EQ(dave_call.gw.roster().size(), 3u) << "the bot never joined the encrypted group";
    dave_call.encrypt_frames([this](uint32_t ssrc, const Bytes& frame) {
      std::lock_guard lock(plain_mu);
      plain[ssrc].push_back(frame);
    });
    // When the bot's connection hands on each packet, and which speakers it
    // has mapped, beside the handlers of the bot (all on the connection's
    // strand, after the bot's own).
    auto connection = core->voice_driver->get(kGuild);
    ASSERT_NE(connection, nullptr);
    connection->add_global_event(
        dc::VoiceEventKind::kSpeakingStateUpdate,
        dc::make_voice_event_handler([this](const dc::VoiceEvent& event) {
          if (const auto* update = std::get_if<dc::SpeakingStateUpdate>(&event)) {
            std::lock_guard lock(plain_mu);
            mapped_ssrcs.insert(update->ssrc);
          }
        }));
    connection->add_global_event(dc::VoiceEventKind::kRtpPacket,
                                 dc::make_voice_event_handler([this](const dc::VoiceEvent& event) {
                                   const auto* packet = std::get_if<dc::RtpPacket>(&event);
                                   if (!packet) return;
                                   std::lock_guard lock(plain_mu);
                                   packet_arrivals[packet->header.ssrc] =
                                       std::chrono::steady_clock::now();
                                 }));
    voice.announce_speaker(kDavey, kDaveySsrc);
    voice.announce_speaker(kSpeaker, kSpeakerSsrc);
    ASSERT_TRUE(wait([&] {
      std::lock_guard lock(plain_mu);
      return mapped_ssrcs.count(kDaveySsrc) > 0 && mapped_ssrcs.count(kSpeakerSsrc) > 0;
    })) << "the bot did not learn who speaks";
  }

  // When the bot's connection last handed on a packet of `ssrc`.
  std::optional<std::chrono::steady_clock::time_point> last_arrival(uint32_t ssrc) {
    std::lock_guard lock(plain_mu);
    auto it = packet_arrivals.find(ssrc);
    if (it == packet_arrivals.end()) return std::nullopt;
    return it->second;
  }

  // What the fake worker has recorded, in order.
  std::vector<Record> records() {
    std::vector<Record> out;
    for (const Json& r : worker.records()) {
      const std::string event = r.value("event", "");
      Record rec;
      rec.ns = r.value("ns", uint64_t{0});
      if (event == "text") {
        rec.message = Json::parse(r["data"].get<std::string>(), nullptr, false);
      } else if (event == "binary") {
        const auto bytes = unhex(r["hex"].get<std::string>());
        const size_t n = bytes.at(1);
        rec.name.assign(bytes.begin() + 2, bytes.begin() + 2 + n);
        for (size_t i = 2 + n; i + 1 < bytes.size(); i += 2) {
          rec.samples.push_back(static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8)));
        }
      } else {
        continue;
      }
      out.push_back(std::move(rec));
    }
    return out;
  }
  // The text messages of `type` the worker received.
  std::vector<Record> messages(const std::string& type) {
    std::vector<Record> out;
    for (auto& r : records()) {
      if (r.message.is_object() && r.message.value("type", "") == type) out.push_back(r);
    }
    return out;
  }
  // The dashboard's events so far (each handled by the conversation task).
  std::vector<conversation::ConversationEvent> dashboard_events() {
    while (auto e = tasks.dashboard.try_recv()) seen.push_back(std::move(*e));
    return seen;
  }

  template <class F>
  bool wait(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return cond();
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    voice.set_frame_hooks({}, {});
    voice.set_message_hook({});
    voice.set_binary_hook({});
    if (core) (void)io.run(discord::leave_voice(core, "shutdown"));
    stopping = true;
    if (responder.joinable()) responder.join();
    tasks.end(io, core);
    EXPECT_TRUE(worker_link.stop()) << "the worker link or the worker did not end";
  }

  dc::fake::FakeDiscord discord;
  dc::fake::FakeVoiceServer voice;
  worker::testing::FakeWorker worker;
  EncryptedCall dave_call{voice, {kChannel, kBot, kDavey, kSpeaker, kDaveySsrc}};
  std::mutex plain_mu;
  std::map<uint32_t, std::vector<Bytes>> plain;  // each speaker's Opus frames as encoded
  std::map<uint32_t, std::chrono::steady_clock::time_point> packet_arrivals;  // the last, by SSRC
  std::set<uint32_t> mapped_ssrcs;  // speaking updates the bot's connection handed on

  worker::testing::IoThreads io;
  halvik::testing::FakeWorkerLink worker_link{io.executor()};
  worker::WorkerClientRef link;
  discord::DiscordCoreRef core;
  std::shared_ptr<conversation::MissedRequests> missed;
  CoreTasks tasks;
  std::vector<conversation::ConversationEvent> seen;
  std::thread responder;
  std::atomic<bool> stopping{false};
  bool stopped = false;
};

}  // namespace halvik::integration
