// The voice connection with DAVE on, against the loopback voice server: the
// fake gateway plays the external sender through the server, a davey peer
// and a speaker of ours are in the call, and the bot's voice connection
// joins their group, receives both speakers decrypted and is heard by davey.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <mutex>
#include <thread>

#include "discord_client/dave/voice_e2ee.hpp"
#include "discord_client/fake_voice_server.hpp"
#include "discord_client/voice_connection.hpp"
#include "discord_client/voice_events.hpp"
#include "discord_client/voice_manager.hpp"
#include "fake_gateway.hpp"

namespace discord_client::dave {
namespace {

namespace asio = boost::asio;
using testing::Client;
using testing::DaveyClient;
using testing::FakeGateway;
using testing::NodePeer;
using testing::OurClient;

constexpr uint64_t kGuild = 1180000000000000001ull;
constexpr uint64_t kChannel = 1190000000000000004ull;
constexpr uint64_t kBot = 1090000000000000020ull;
constexpr uint64_t kDavey = 1090000000000000021ull;
constexpr uint64_t kSpeaker = 1090000000000000022ull;
constexpr uint32_t kDaveySsrc = 7001;
constexpr uint32_t kSpeakerSsrc = 7002;

// The bot as seen from the gateway: its messages come in through the
// server's hooks and go out through the server.
class RemoteBot : public Client {
 public:
  explicit RemoteBot(fake::FakeVoiceServer& server) : server_(server) {}
  uint64_t user_id() const override { return kBot; }
  std::vector<Outbound> start(int) override { return {}; }
  std::vector<Outbound> json(int op, const nlohmann::json& d) override {
    server_.send_json(op, d);
    return {};
  }
  std::vector<Outbound> binary(const Bytes& m) override {
    server_.send_binary(m.at(2), Bytes(m.begin() + 3, m.end()));
    return {};
  }
  std::optional<Bytes> encrypt(const Bytes&) override { return std::nullopt; }
  std::optional<Bytes> decrypt(uint64_t, const Bytes&) override { return std::nullopt; }
  std::optional<uint64_t> epoch() override { return std::nullopt; }

 private:
  fake::FakeVoiceServer& server_;
};

struct Inbox {
  std::mutex mu;
  std::vector<Outbound> messages;
  void push(Outbound o) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(o));
  }
  std::vector<Outbound> take() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }
};

double energy(const std::vector<int16_t>& pcm) {
  double e = 0;
  for (auto s : pcm) e += double(s) * s;
  return pcm.empty() ? 0 : std::sqrt(e / pcm.size());
}

TEST(DaveVoiceConnection, SpeakersAndBotAreEndToEndEncrypted) {
  ASSERT_TRUE(NodePeer::installed()) << "run scripts/setup to install the davey peer";
  fake::FakeVoiceServerOptions so;
  so.dave_protocol_version = 1;
  fake::FakeVoiceServer server(so);

  Inbox inbox;
  std::atomic<int> bot_readies{0};  // the bot's ready-for-transition messages
  server.set_message_hook([&](int op, const nlohmann::json& d) {
    if (op == op::kReadyForTransition || op == op::kInvalidCommitWelcome) {
      if (op == op::kReadyForTransition) ++bot_readies;
      Outbound o;
      o.opcode = op;
      o.json = nlohmann::json{{"op", op}, {"d", d}};
      inbox.push(std::move(o));
    }
  });
  server.set_binary_hook([&](int op, std::span<const uint8_t> payload) {
    Outbound o;
    o.opcode = op;
    o.binary.push_back(static_cast<uint8_t>(op));
    o.binary.insert(o.binary.end(), payload.begin(), payload.end());
    inbox.push(std::move(o));
  });

  // Davey and our speaker are already in an encrypted call.
  FakeGateway gw(kChannel);
  DaveyClient davey(kDavey, kChannel);
  OurClient speaker(kSpeaker, kChannel);
  gw.connect(&davey);
  gw.connect(&speaker);
  gw.settle();
  ASSERT_TRUE(gw.established());

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto main = std::make_shared<fake::FakeMainGateway>(server, kGuild, kBot);
  VoiceManagerOptions mo;
  mo.user_id = kBot;
  mo.endpoint_scheme = "ws";
  mo.max_dave_protocol_version = kMaxProtocolVersion;
  mo.e2ee = make_voice_e2ee_factory();
  auto manager = std::make_unique<VoiceManager>(io, main, mo);
  main->bind(manager.get());

  auto joined = asio::co_spawn(io, manager->join(kGuild, kChannel), asio::use_future).get();
  ASSERT_TRUE(joined) << joined.error().text;
  auto conn = *joined;

  std::mutex got_mu;
  std::map<uint64_t, std::vector<Bytes>> got;
  conn->add_global_event(VoiceEventKind::kRtpPacket,
                         make_voice_event_handler([&](const VoiceEvent& e) {
                           if (auto* p = std::get_if<RtpPacket>(&e); p && p->user_id) {
                             std::lock_guard lock(got_mu);
                             auto o = p->opus();
                             got[*p->user_id].emplace_back(o.begin(), o.end());
                           }
                         }));

  // The bot joins the group through the gateway, which relays over the server.
  RemoteBot bot(server);
  gw.connect(&bot);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const int readies = bot_readies.load();
    for (auto& o : inbox.take()) gw.inject(kBot, std::move(o));
    gw.settle();
    // All three in the group, and the bot's ready for the transition has
    // gone to the gateway, which executes it for everyone.
    if (gw.roster().size() == 3 && gw.epoch() >= 2 && davey.epoch() == gw.epoch() && readies > 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(gw.roster().size(), 3u) << "the bot never joined the group";

  // Two speakers send end-to-end encrypted frames; the bot receives them decrypted.
  std::atomic<int> speaking_seen{0};
  conn->add_global_event(VoiceEventKind::kSpeakingStateUpdate,
                         make_voice_event_handler([&](const VoiceEvent& e) {
                           if (std::holds_alternative<SpeakingStateUpdate>(e)) ++speaking_seen;
                         }));
  server.announce_speaker(kDavey, kDaveySsrc);
  server.announce_speaker(kSpeaker, kSpeakerSsrc);
  std::mutex plain_mu;
  std::map<uint32_t, std::vector<Bytes>> plain;
  std::atomic<int> heard_by_davey{0}, davey_failures{0};
  server.set_frame_hooks(
      [&](uint32_t ssrc, std::span<const uint8_t> f) {
        Bytes frame(f.begin(), f.end());
        {
          std::lock_guard lock(plain_mu);
          plain[ssrc].push_back(frame);
        }
        auto e = ssrc == kDaveySsrc ? davey.encrypt(frame) : speaker.encrypt(frame);
        return e ? *e : Bytes{};
      },
      [&](uint32_t, std::span<const uint8_t> f) {
        auto d = davey.decrypt(kBot, Bytes(f.begin(), f.end()));
        if (!d) {
          ++davey_failures;
          return Bytes{};
        }
        ++heard_by_davey;
        return *d;
      });
  // The bot knows who speaks on which SSRC before the first frame comes.
  ASSERT_TRUE(server.wait_for([&] { return speaking_seen.load() >= 2; }));
  auto tone = fake::make_tone(0.4, 440);
  std::vector<fake::FakeSpeakerScript> scripts(2);
  scripts[0].user_id = kDavey;
  scripts[0].ssrc = kDaveySsrc;
  scripts[0].pcm = tone;
  scripts[1].user_id = kSpeaker;
  scripts[1].ssrc = kSpeakerSsrc;
  scripts[1].pcm = fake::make_tone(0.4, 660);
  scripts[1].seed = 2;
  server.play(scripts);
  auto both_heard = [&] {
    std::lock_guard lock(got_mu);
    return got[kDavey].size() >= 15 && got[kSpeaker].size() >= 15;
  };
  EXPECT_TRUE(server.wait_for(both_heard, std::chrono::seconds(10)));
  {
    std::lock_guard lock(got_mu);
    std::lock_guard lock2(plain_mu);
    for (auto [user, ssrc] : {std::pair{kDavey, kDaveySsrc}, std::pair{kSpeaker, kSpeakerSsrc}}) {
      ASSERT_FALSE(got[user].empty()) << user;
      for (auto& f : got[user])
        EXPECT_NE(std::find(plain[ssrc].begin(), plain[ssrc].end(), f), plain[ssrc].end())
            << "a frame from " << user << " did not arrive decrypted";
    }
  }

  // The bot speaks; davey decrypts it and the recording is the tone.
  server.clear_recording();
  conn->play(fake::make_wav(fake::make_tone(0.5, 500)));
  EXPECT_TRUE(
      server.wait_for([&] { return heard_by_davey.load() >= 20; }, std::chrono::seconds(10)));
  EXPECT_EQ(davey_failures.load(), 0);
  EXPECT_GT(energy(server.recorded_pcm()), 1000.0);

  server.set_frame_hooks({}, {});
  (void)asio::co_spawn(io, manager->remove(kGuild), asio::use_future).get();
  manager.reset();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace discord_client::dave
