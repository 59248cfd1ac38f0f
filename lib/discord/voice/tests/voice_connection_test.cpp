#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <future>
#include <thread>

#include "base/testing/eventually.hpp"
#include "discord_client/fake_voice_server.hpp"
#include "discord_client/voice_manager.hpp"
#include "user_keyed_cryptor.hpp"

namespace discord_client {
namespace {

namespace asio = boost::asio;
using fake::FakeMainGateway;
using fake::FakeSpeakerScript;
using fake::FakeVoiceServer;
using fake::FakeVoiceServerOptions;
using halvik::base::testing::eventually;

constexpr std::uint64_t kGuild = 81000000000000001;
constexpr std::uint64_t kBot = 81000000000000002;
constexpr std::uint64_t kChannelA = 81000000000000010;
constexpr std::uint64_t kChannelB = 81000000000000011;
constexpr std::uint64_t kAlice = 81000000000000100;
constexpr std::uint64_t kBob = 81000000000000200;

// The bot's side on its own io_context thread, the fake voice server and a
// fake main gateway that answers Update Voice State.
class Harness {
 public:
  explicit Harness(FakeVoiceServerOptions server_options = {}, VoiceManagerOptions options = {})
      : work_(asio::make_work_guard(io_)), server(std::move(server_options)) {
    gateway = std::make_shared<FakeMainGateway>(server, kGuild, kBot);
    options.user_id = kBot;
    options.endpoint_scheme = "ws";
    manager = std::make_unique<VoiceManager>(io_, gateway, options);
    gateway->bind(manager.get());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    gateway->bind(nullptr);
    manager.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  Result<std::shared_ptr<VoiceConnection>> join(std::uint64_t channel) {
    return run(manager->join(kGuild, channel));
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

 public:
  FakeVoiceServer server;
  std::shared_ptr<FakeMainGateway> gateway;
  std::unique_ptr<VoiceManager> manager;
};

// Collects a connection's events.
struct Events {
  std::mutex mu;
  std::vector<SpeakingStateUpdate> speaking;
  struct Packet {
    std::optional<std::uint64_t> user;
    std::uint32_t ssrc;
    std::uint16_t sequence;
    std::vector<std::uint8_t> opus;
    std::size_t offset, pad;
  };
  std::vector<Packet> packets;
  std::vector<std::uint64_t> left;
  std::vector<DriverDisconnect> disconnects;

  void attach(VoiceConnection& c) {
    auto h = make_voice_event_handler([this](const VoiceEvent& e) { on(e); });
    c.add_global_event(VoiceEventKind::kSpeakingStateUpdate, h);
    c.add_global_event(VoiceEventKind::kRtpPacket, h);
    c.add_global_event(VoiceEventKind::kClientDisconnect, h);
    c.add_global_event(VoiceEventKind::kDriverDisconnect, h);
  }
  void on(const VoiceEvent& e) {
    std::lock_guard lock(mu);
    if (auto* s = std::get_if<SpeakingStateUpdate>(&e)) speaking.push_back(*s);
    if (auto* p = std::get_if<RtpPacket>(&e)) {
      auto o = p->opus();
      packets.push_back({p->user_id, p->header.ssrc, p->header.sequence,
                         std::vector<std::uint8_t>(o.begin(), o.end()), p->payload_offset,
                         p->payload_end_pad});
    }
    if (auto* c = std::get_if<ClientDisconnect>(&e)) left.push_back(c->user_id);
    if (auto* d = std::get_if<DriverDisconnect>(&e)) disconnects.push_back(*d);
  }
  template <typename F>
  auto with(F f) {
    std::lock_guard lock(mu);
    return f(*this);
  }
};

std::vector<nlohmann::json> ops(const FakeVoiceServer& s, int op) {
  std::vector<nlohmann::json> out;
  for (auto& m : s.received()) {
    if (m.value("op", -1) == op) out.push_back(m["d"]);
  }
  return out;
}

// The caller's lock: one holder at a time, the next in line once it lets go.
TEST(VoiceConnection, LockIsHeldUntilDropped) {
  Harness h;
  auto joined = h.join(kChannelA);
  ASSERT_TRUE(joined) << joined.error().text;
  auto conn = *joined;
  auto first = h.run(conn->lock());
  EXPECT_TRUE(first.owns_lock());
  // The second caller runs on a loop of the test's own: once that loop has
  // nothing left to run, the second lock() waits for the first to let go.
  asio::io_context second_io;
  auto second = asio::co_spawn(second_io, conn->lock(), asio::use_future);
  second_io.poll();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  first.unlock();
  EXPECT_FALSE(first.owns_lock());
  ASSERT_TRUE(eventually([&] {
    second_io.restart();
    second_io.poll();
    return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  auto held = second.get();
  EXPECT_TRUE(held.owns_lock());
  // A lock outlives the handle it came from.
  conn.reset();
  held.unlock();
  ASSERT_TRUE(h.run(h.manager->remove(kGuild)));
}

// The gateway answers a leave late, after the next join of the server was
// asked for: its state without a channel belongs to the leave, and the join
// goes through. A state without a channel that answers nothing still ends a
// join.
TEST(VoiceConnection, ALateAnswerToALeaveIsNotTheNextJoinsRefusal) {
  Harness h;
  ASSERT_TRUE(h.join(kChannelA));
  h.gateway->set_holding(true);
  ASSERT_TRUE(h.run(h.manager->remove(kGuild)));
  auto rejoin = std::async(std::launch::async, [&] { return h.join(kChannelA); });
  ASSERT_TRUE(eventually([&] { return h.gateway->requests().size() == 3; }));
  h.gateway->set_holding(false);
  h.gateway->release_held();  // the leave's answer, then the join's
  ASSERT_EQ(rejoin.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto joined = rejoin.get();
  ASSERT_TRUE(joined) << joined.error().text;
  EXPECT_TRUE((*joined)->is_connected());
  EXPECT_EQ((*joined)->channel_id(), kChannelA);

  // Taken out of the channel while joining: the join fails at once.
  h.gateway->set_holding(true);
  auto moved = std::async(std::launch::async, [&] { return h.join(kChannelB); });
  ASSERT_TRUE(eventually([&] { return h.gateway->requests().size() == 4; }));
  h.manager->on_voice_state_update(kGuild, kBot, std::nullopt, "voice-session-1");
  ASSERT_EQ(moved.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto refused = moved.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("out of the voice channel"), std::string::npos)
      << refused.error().text;
  h.gateway->set_holding(false);
}

// A call that ended by itself has already left (and the gateway answered
// that leave): removing it afterwards waits for no answer, so a join that
// the gateway refuses next fails with that refusal, not its time-out.
TEST(VoiceConnection, ARemoveAfterTheCallEndedByItselfLeavesNoLeaveToAnswer) {
  VoiceManagerOptions mo;
  mo.connect_timeout = std::chrono::milliseconds(300);  // the 4014 ends the call soon
  Harness h({}, mo);
  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  Events events;
  events.attach(**conn);
  h.server.close_connection(4014);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return !e.disconnects.empty(); }); }));
  // The call's own leave, which the gateway answers at once.
  ASSERT_TRUE(eventually([&] { return h.gateway->requests().size() == 2; }));
  ASSERT_TRUE(h.run(h.manager->remove(kGuild)));
  EXPECT_EQ(h.gateway->requests().size(), 2u);

  h.gateway->set_answering(false);
  auto refused_join = std::async(std::launch::async, [&] { return h.join(kChannelA); });
  ASSERT_TRUE(eventually([&] { return h.gateway->requests().size() == 3; }));
  h.gateway->announce_state(std::nullopt);  // Discord will not have the bot there
  auto refused = refused_join.get();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("out of the voice channel"), std::string::npos)
      << refused.error().text;
}

TEST(VoiceConnection, JoinsMovesAndLeaves) {
  Harness h;
  auto first = h.join(kChannelA);
  ASSERT_TRUE(first) << first.error().text;
  auto conn = *first;
  EXPECT_TRUE(conn->is_connected());
  EXPECT_EQ(conn->channel_id(), kChannelA);
  EXPECT_EQ(conn->ssrc(), 4242u);
  EXPECT_EQ(h.manager->get(kGuild), conn);
  auto identify = ops(h.server, 0);
  ASSERT_EQ(identify.size(), 1u);
  EXPECT_EQ(identify[0]["server_id"], std::to_string(kGuild));
  EXPECT_EQ(identify[0]["user_id"], std::to_string(kBot));
  EXPECT_EQ(identify[0]["session_id"], "voice-session-1");
  EXPECT_EQ(identify[0]["token"], "voice-token-1");
  // End-to-end encryption is on by default.
  EXPECT_EQ(identify[0]["max_dave_protocol_version"], kDefaultDaveProtocolVersion);
  EXPECT_EQ(h.server.selected_mode(), "aead_aes256_gcm_rtpsize");
  auto select = ops(h.server, 1);
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0]["protocol"], "udp");
  EXPECT_EQ(select[0]["data"]["address"], "127.0.0.1");
  // The UDP session is kept alive from the start.
  EXPECT_TRUE(h.server.wait_for([&] { return h.server.keepalives() >= 1; }));

  Events events;
  events.attach(*conn);

  // Joining the same channel again changes nothing.
  ASSERT_TRUE(h.join(kChannelA));
  EXPECT_EQ(h.server.identifies(), 1);

  // A join within the server moves the same connection with a new session.
  auto moved = h.join(kChannelB);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, conn);
  EXPECT_EQ(conn->channel_id(), kChannelB);
  identify = ops(h.server, 0);
  ASSERT_EQ(identify.size(), 2u);
  EXPECT_EQ(identify[1]["token"], "voice-token-2");
  EXPECT_TRUE(events.with([](Events& e) { return e.disconnects.empty(); }));

  auto left = h.run(h.manager->remove(kGuild));
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_EQ(h.manager->get(kGuild), nullptr);
  EXPECT_FALSE(conn->is_connected());
  auto requests = h.gateway->requests();
  // Join, move, leave: the repeated join of the same channel asked nothing.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].second, kChannelA);
  EXPECT_EQ(requests[1].second, kChannelB);
  EXPECT_EQ(requests[2].second, std::nullopt);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return !e.disconnects.empty(); }); }));
  events.with([](Events& e) {
    ASSERT_EQ(e.disconnects.size(), 1u);
    EXPECT_FALSE(e.disconnects[0].reason.has_value());  // we asked for it
    EXPECT_EQ(e.disconnects[0].guild_id, kGuild);
  });

  auto again = h.run(h.manager->remove(kGuild));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("no voice connection"), std::string::npos);
}

class SpeakersTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SpeakersTest, TwoSpeakersArriveDecryptedAndMappedToTheirUsers) {
  FakeVoiceServerOptions so;
  so.modes = {GetParam(), "xsalsa20_poly1305"};
  VoiceManagerOptions transport_only;  // the packets exactly as the transport gives them
  transport_only.e2ee = nullptr;
  Harness h(so, transport_only);
  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(h.server.selected_mode(), GetParam());
  Events events;
  events.attach(**conn);

  h.server.announce_speaker(kAlice, 111);
  h.server.announce_speaker(kBob, 222);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return e.speaking.size() == 2; }); }));

  FakeSpeakerScript alice;
  alice.user_id = kAlice;
  alice.ssrc = 111;
  alice.pcm = fake::make_tone(1.0, 330);
  alice.first_sequence = 65500;  // wraps during the run
  alice.loss = 0.1;
  alice.reorder = 0.1;
  alice.duplicate = 0.05;
  alice.padding = 7;
  alice.extension_words = 2;
  alice.rtcp_every = 10;
  FakeSpeakerScript bob;
  bob.user_id = kBob;
  bob.ssrc = 222;
  bob.pcm = fake::make_tone(1.0, 550);
  bob.csrcs = 2;
  bob.seed = 9;
  bob.loss = 0.05;
  auto sent = h.server.play({alice, bob});
  ASSERT_GT(sent.size(), 80u);
  h.server.send_udp({0x81, 200, 0, 6, 0, 0, 0, 1});  // a stray sender report

  ASSERT_TRUE(eventually(
      [&] { return events.with([&](Events& e) { return e.packets.size() >= sent.size(); }); }));
  // One more packet after all that, from the same socket: once it is in,
  // everything sent before it has been handled.
  FakeSpeakerScript marker;
  marker.user_id = kBob;
  marker.ssrc = 222;
  marker.pcm = fake::make_tone(0.02, 550);
  marker.first_sequence = 40000;
  const auto last = h.server.play({marker});
  ASSERT_EQ(last.size(), 1u);
  ASSERT_TRUE(eventually([&] {
    return events.with([&](Events& e) {
      return !e.packets.empty() && e.packets.back().sequence == last[0].sequence;
    });
  }));
  events.with([&](Events& e) {
    ASSERT_EQ(e.packets.size(), sent.size() + 1);  // RTCP filtered, duplicates kept
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto& got = e.packets[i];
      EXPECT_EQ(got.user, sent[i].user_id) << i;
      EXPECT_EQ(got.ssrc, sent[i].ssrc) << i;
      EXPECT_EQ(got.sequence, sent[i].sequence) << i;
      EXPECT_EQ(got.opus, sent[i].opus) << i;
      if (got.ssrc == 111) {
        EXPECT_EQ(got.offset, 12u);
        EXPECT_EQ(got.pad, 7u);
      } else {
        EXPECT_EQ(got.offset, 0u);
        EXPECT_EQ(got.pad, 0u);
      }
    }
  });

  h.server.client_disconnect(kBob);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return e.left.size() == 1; }); }));
  EXPECT_EQ(events.with([](Events& e) { return e.left[0]; }), kBob);
}

INSTANTIATE_TEST_SUITE_P(BothModes, SpeakersTest,
                         ::testing::Values("aead_aes256_gcm_rtpsize",
                                           "aead_xchacha20_poly1305_rtpsize"));

// Best normalised correlation of b against a over lags 0..max_lag (frames).
double best_correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                        std::size_t max_lag) {
  double best = 0;
  const std::size_t frames = a.size() / 2;
  for (std::size_t lag = 0; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i + lag < b.size() / 2 && i < frames; ++i) {
      const double x = a[2 * i], y = b[2 * (i + lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

TEST(VoiceConnection, PlaysAWavAsPacedOpusFramesThatDecodeToTheSameAudio) {
  Harness h;
  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  auto pcm = fake::make_tone(1.0, 440);
  std::mutex mu;
  std::vector<TrackEvent> track_events;
  auto track = (*conn)->play(fake::make_wav(pcm));
  ASSERT_TRUE(track->add_event(TrackEvent::kEnd,
                               make_track_event_handler([&](TrackEvent e, const std::string&) {
                                 std::lock_guard lock(mu);
                                 track_events.push_back(e);
                               })));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !track_events.empty();
  }));
  // Fifty frames of audio and five of silence, then the speaking flag is cleared.
  ASSERT_TRUE(h.server.wait_for([&] { return h.server.recorded().size() >= 55; }));
  ASSERT_TRUE(h.server.wait_for([&] { return ops(h.server, 5).size() >= 2; }));
  auto speaking = ops(h.server, 5);
  EXPECT_EQ(speaking.front()["speaking"], 1);
  EXPECT_EQ(speaking.front()["ssrc"], 4242);
  EXPECT_EQ(speaking.back()["speaking"], 0);

  auto frames = h.server.recorded();
  ASSERT_EQ(frames.size(), 55u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].ssrc, 4242u);
    EXPECT_EQ(frames[i].sequence, static_cast<std::uint16_t>(frames[0].sequence + i));
  }
  EXPECT_EQ(frames.back().opus, std::vector<std::uint8_t>({0xF8, 0xFF, 0xFE}));
  // Paced, not burst: 55 frames span about 54 x 20 ms.
  const auto span = frames.back().at - frames.front().at;
  EXPECT_GT(span, std::chrono::milliseconds(54 * 20 - 60));
  EXPECT_LT(span, std::chrono::milliseconds(54 * 20 + 2000));

  auto decoded = h.server.recorded_pcm();
  ASSERT_GE(decoded.size(), pcm.size());
  EXPECT_GT(best_correlation(pcm, decoded, 2000), 0.9);
}

TEST(VoiceConnection, ResumesAfterTheWebSocketDrops) {
  FakeVoiceServerOptions so;
  so.heartbeat_interval_ms = 100;
  Harness h(so);
  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  Events events;
  events.attach(**conn);
  h.server.announce_speaker(kAlice, 111);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return e.speaking.size() == 1; }); }));
  // Heartbeats acknowledge the last numbered message (Session Description,
  // then the speaking update).
  ASSERT_TRUE(h.server.wait_for([&] {
    auto beats = ops(h.server, 3);
    return !beats.empty() && beats.back()["seq_ack"] == 2;
  }));

  h.server.drop_connection();
  ASSERT_TRUE(h.server.wait_for([&] { return h.server.resumes() == 1; }));
  auto resume = ops(h.server, 7);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0]["session_id"], "voice-session-1");
  EXPECT_EQ(resume[0]["token"], "voice-token-1");
  EXPECT_EQ(resume[0]["server_id"], std::to_string(kGuild));
  EXPECT_EQ(resume[0]["seq_ack"], 2);
  EXPECT_EQ(h.server.identifies(), 1);
  EXPECT_TRUE((*conn)->is_connected());

  // The call goes on over the same UDP session.
  FakeSpeakerScript alice;
  alice.user_id = kAlice;
  alice.ssrc = 111;
  alice.pcm = fake::make_tone(0.2, 330);
  auto sent = h.server.play({alice});
  ASSERT_TRUE(eventually(
      [&] { return events.with([&](Events& e) { return e.packets.size() == sent.size(); }); }));
  h.server.send_json(5, {{"user_id", std::to_string(kBob)}, {"ssrc", 222}, {"speaking", 1}});
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return e.speaking.size() == 2; }); }));
  EXPECT_TRUE(events.with([](Events& e) { return e.disconnects.empty(); }));
}

TEST(VoiceConnection, CloseCodesEitherResumeOrEndTheConnection) {
  struct Case {
    std::uint16_t code;
    bool resumes;
  };
  // 4014 ends the call only when no new voice server is named in time.
  const Case cases[] = {{4015, true}, {4014, false}, {4022, false}, {4004, false}};
  for (const auto& c : cases) {
    VoiceManagerOptions mo;
    mo.connect_timeout = std::chrono::milliseconds(300);
    Harness h({}, mo);
    auto conn = h.join(kChannelA);
    ASSERT_TRUE(conn) << conn.error().text;
    Events events;
    events.attach(**conn);
    h.server.close_connection(c.code);
    if (c.resumes) {
      ASSERT_TRUE(h.server.wait_for([&] { return h.server.resumes() == 1; })) << c.code;
      EXPECT_TRUE(events.with([](Events& e) { return e.disconnects.empty(); }));
      continue;
    }
    ASSERT_TRUE(eventually([&] {
      return events.with([](Events& e) { return !e.disconnects.empty(); });
    })) << c.code;
    events.with([&](Events& e) {
      ASSERT_TRUE(e.disconnects[0].reason) << c.code;
      EXPECT_EQ(e.disconnects[0].reason->close_code, c.code);
      EXPECT_EQ(e.disconnects[0].reason->kind, DisconnectReason::Kind::kClosedByServer);
    });
    EXPECT_EQ(h.server.resumes(), 0);
    EXPECT_FALSE((*conn)->is_connected());
    // The bot leaves the channel rather than stay listed in it without audio.
    ASSERT_TRUE(eventually([&] { return h.gateway->requests().size() == 2; })) << c.code;
    EXPECT_EQ(h.gateway->requests().back().second, std::nullopt) << c.code;
    // ...once: the caller's remove after the disconnect sends no second leave.
    EXPECT_TRUE(h.run(h.manager->remove(kGuild)));
    EXPECT_EQ(h.gateway->requests().size(), 2u) << c.code;
  }
}

// Discord moves a call to another voice server: the old one closes with 4014
// and a VOICE_SERVER_UPDATE names the new one, in either order, sometimes
// with an update without endpoint first.
TEST(VoiceConnection, FollowsAVoiceServerChangeInEitherOrder) {
  enum class Order { kCloseFirst, kUpdateFirst, kNullEndpointFirst };
  for (Order order : {Order::kCloseFirst, Order::kUpdateFirst, Order::kNullEndpointFirst}) {
    SCOPED_TRACE(static_cast<int>(order));
    Harness h;
    FakeVoiceServer next;
    auto conn = h.join(kChannelA);
    ASSERT_TRUE(conn) << conn.error().text;
    Events events;
    events.attach(**conn);
    switch (order) {
      case Order::kCloseFirst:
        h.server.close_connection(4014);
        ASSERT_TRUE(eventually([&] { return !(*conn)->is_connected(); }));
        h.gateway->announce_server(next.endpoint());
        break;
      case Order::kUpdateFirst:
        h.gateway->announce_server(next.endpoint());
        h.server.close_connection(4014);
        break;
      case Order::kNullEndpointFirst:
        h.gateway->announce_server(std::nullopt);
        // The old server's socket is closed at once.
        ASSERT_TRUE(eventually([&] { return !(*conn)->is_connected(); }));
        h.gateway->announce_server(next.endpoint());
        break;
    }
    ASSERT_TRUE(next.wait_for([&] { return next.identifies() == 1; }));
    ASSERT_TRUE(eventually([&] { return (*conn)->is_connected(); }));
    auto identify = ops(next, 0);
    ASSERT_EQ(identify.size(), 1u);
    EXPECT_EQ(identify[0]["token"], h.gateway->last_token());
    EXPECT_TRUE(events.with([](Events& e) { return e.disconnects.empty(); }));
    EXPECT_EQ((*conn)->channel_id(), kChannelA);
  }
}

TEST(VoiceConnection, AKickAfter4014EndsTheCall) {
  Harness h;
  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  Events events;
  events.attach(**conn);
  h.server.close_connection(4014);
  ASSERT_TRUE(eventually([&] { return !(*conn)->is_connected(); }));
  h.gateway->announce_state(std::nullopt);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return !e.disconnects.empty(); }); }));
  events.with([](Events& e) {
    ASSERT_TRUE(e.disconnects[0].reason);
    EXPECT_EQ(e.disconnects[0].reason->kind, DisconnectReason::Kind::kRemovedFromChannel);
  });
}

// A voice session the server no longer knows is joined anew: Update Voice
// State for the same channel, then a fresh Identify.
TEST(VoiceConnection, RejoinsWhenTheVoiceSessionIsGone) {
  enum class How { kClose4006, kClose4009, kResumeRefused };
  for (How how : {How::kClose4006, How::kClose4009, How::kResumeRefused}) {
    SCOPED_TRACE(static_cast<int>(how));
    Harness h;
    auto conn = h.join(kChannelA);
    ASSERT_TRUE(conn) << conn.error().text;
    Events events;
    events.attach(**conn);
    switch (how) {
      case How::kClose4006:
        h.server.close_connection(4006);
        break;
      case How::kClose4009:
        h.server.close_connection(4009);
        break;
      case How::kResumeRefused:
        h.server.refuse_resumes(true);
        h.server.drop_connection();
        break;
    }
    ASSERT_TRUE(h.server.wait_for([&] { return h.server.identifies() == 2; }));
    ASSERT_TRUE(eventually([&] { return (*conn)->is_connected(); }));
    auto requests = h.gateway->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].second, kChannelA);
    EXPECT_EQ(ops(h.server, 0).back()["token"], h.gateway->last_token());
    EXPECT_TRUE(events.with([](Events& e) { return e.disconnects.empty(); }));
  }
}

// Discord requires end-to-end encryption for every call: a connection made
// with the default options speaks DAVE, and a version is never offered
// without a session behind it.
TEST(VoiceConnection, EndToEndEncryptionIsOnByDefaultAndNeverAdvertisedWithoutASession) {
  {
    FakeVoiceServerOptions so;
    so.dave_protocol_version = kDefaultDaveProtocolVersion;
    Harness h(so);
    std::atomic<int> key_packages{0};
    h.server.set_binary_hook([&](int op, std::span<const std::uint8_t>) {
      if (op == 26) ++key_packages;  // DAVE MLS key package
    });
    auto conn = h.join(kChannelA);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(ops(h.server, 0).at(0)["max_dave_protocol_version"], kDefaultDaveProtocolVersion);
    EXPECT_TRUE(h.server.wait_for([&] { return key_packages.load() == 1; }));
  }
  {
    VoiceManagerOptions mo;
    mo.e2ee = nullptr;  // a version but no session to carry it
    mo.max_dave_protocol_version = kDefaultDaveProtocolVersion;
    Harness h({}, mo);
    auto conn = h.join(kChannelA);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(ops(h.server, 0).at(0)["max_dave_protocol_version"], 0);
  }
}

TEST(VoiceConnection, ToleratesAFewLateHeartbeatAcks) {
  struct Case {
    int skipped;
    bool resumes;
  };
  for (Case c : {Case{1, false}, Case{2, false}, Case{6, true}}) {
    SCOPED_TRACE(c.skipped);
    FakeVoiceServerOptions so;
    so.heartbeat_interval_ms = 50;
    Harness h(so);
    auto conn = h.join(kChannelA);
    ASSERT_TRUE(conn) << conn.error().text;
    h.server.skip_heartbeat_acks(c.skipped);
    // Wait for the beats to go past the skipped ones (or for the resume).
    ASSERT_TRUE(h.server.wait_for([&] {
      return h.server.resumes() > 0 || static_cast<int>(ops(h.server, 3).size()) >= c.skipped + 4;
    }));
    EXPECT_EQ(h.server.resumes() > 0, c.resumes);
    EXPECT_EQ(h.server.connections(), c.resumes ? 2 : 1);
  }
}

TEST(VoiceConnection, JoinFailsWithATextWhenTheConnectionCannotBeMade) {
  {
    VoiceManagerOptions mo;
    mo.connect_timeout = std::chrono::milliseconds(300);
    Harness h({}, mo);
    h.gateway->set_answering(false);
    auto r = h.join(kChannelA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "timed out waiting for the voice server from the gateway");
  }
  {
    FakeVoiceServerOptions so;
    so.answer_ip_discovery = false;
    VoiceManagerOptions mo;
    mo.ip_discovery_timeout = std::chrono::milliseconds(50);
    Harness h(so, mo);
    auto r = h.join(kChannelA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "UDP IP discovery with the voice server failed");
  }
  {
    FakeVoiceServerOptions so;
    so.modes = {"xsalsa20_poly1305"};
    Harness h(so);
    auto r = h.join(kChannelA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the voice server offers no encryption mode we support");
  }
  {
    VoiceManagerOptions mo;
    mo.user_id = 0;
    Harness h({}, mo);
    h.manager->set_user_id(0);
    auto r = h.join(kChannelA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the bot's user ID is not known yet");
  }
}

// --- the end-to-end encryption seam -------------------------------------------

class XorCryptor : public FrameCryptor {
 public:
  FrameOutcome encrypt(std::uint32_t, std::span<const std::uint8_t> f,
                       std::vector<std::uint8_t>& out) override {
    return flip(f, out);
  }
  FrameOutcome decrypt(std::optional<std::uint64_t>, std::uint32_t, std::span<const std::uint8_t> f,
                       std::vector<std::uint8_t>& out) override {
    return flip(f, out);
  }
  static FrameOutcome flip(std::span<const std::uint8_t> f, std::vector<std::uint8_t>& out) {
    out.assign(f.begin(), f.end());
    for (auto& b : out) b ^= 0x5A;
    return FrameOutcome::kOk;
  }
};

struct SeamLog {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
};

class TestSession : public VoiceE2eeSession {
 public:
  TestSession(SeamLog& log, std::shared_ptr<VoiceGatewayLink> link) : log_(log), link_(link) {}
  FrameCryptor* cryptor() override { return &cryptor_; }
  void on_session_description(int v) override { log_.add("description " + std::to_string(v)); }
  void on_ssrc_mapped(std::uint32_t ssrc, std::uint64_t) override {
    log_.add("ssrc " + std::to_string(ssrc));
  }
  void on_gateway_json(int op, const nlohmann::json& d) override {
    log_.add("json " + std::to_string(op) + " " + d.dump());
    link_->send_json(23, {{"transition_id", d.value("transition_id", 0)}});
  }
  void on_gateway_binary(int op, std::span<const std::uint8_t> p) override {
    log_.add("binary " + std::to_string(op) + " " + std::to_string(p.size()));
    link_->send_binary(26, std::vector<std::uint8_t>{9, 8, 7});
  }

 private:
  SeamLog& log_;
  std::shared_ptr<VoiceGatewayLink> link_;
  XorCryptor cryptor_;
};

using testing::UserKeyedCryptor;

class SenderKeyedSession : public VoiceE2eeSession {
 public:
  FrameCryptor* cryptor() override { return &cryptor_; }

 private:
  UserKeyedCryptor cryptor_;
};

// Frames that arrive before the speaking update names their sender are held;
// the update releases them, in order and before any newer frame.
TEST(VoiceConnection, FramesHeldUntilTheSpeakerIsKnownArriveInOrder) {
  VoiceManagerOptions mo;
  mo.e2ee = [](const VoiceE2eeContext&, std::shared_ptr<VoiceGatewayLink>) {
    return std::make_unique<SenderKeyedSession>();
  };
  Harness h({}, mo);
  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  Events events;
  events.attach(**conn);
  // Bob is known; his frame after Alice's tells when hers have been read.
  h.server.announce_speaker(kBob, 222);
  ASSERT_TRUE(
      eventually([&] { return events.with([](Events& e) { return e.speaking.size() == 1; }); }));
  FakeSpeakerScript alice;
  alice.user_id = kAlice;
  alice.ssrc = 111;
  alice.pcm = fake::make_tone(0.2, 330);  // ten frames
  ASSERT_EQ(h.server.play({alice}).size(), 10u);
  FakeSpeakerScript bob;
  bob.user_id = kBob;
  bob.ssrc = 222;
  bob.pcm = fake::make_tone(0.02, 220);
  h.server.play({bob});
  auto of = [](Events& e, std::uint32_t ssrc) {
    std::vector<Events::Packet> out;
    for (const auto& p : e.packets)
      if (p.ssrc == ssrc) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(
      eventually([&] { return events.with([&](Events& e) { return of(e, 222).size() == 1; }); }));
  EXPECT_TRUE(events.with([&](Events& e) { return of(e, 111).empty(); }));  // held

  h.server.announce_speaker(kAlice, 111);
  FakeSpeakerScript later = alice;
  later.first_sequence = 1010;
  h.server.play({later});
  ASSERT_TRUE(
      eventually([&] { return events.with([&](Events& e) { return of(e, 111).size() == 20; }); }));
  events.with([&](Events& e) {
    auto got = of(e, 111);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sequence, 1000 + i) << i;
      EXPECT_EQ(got[i].user, kAlice) << i;
    }
  });
}

TEST(VoiceConnection, EndToEndSessionSeesItsOpcodesAndTransformsFrames) {
  SeamLog log;
  FakeVoiceServerOptions so;
  so.dave_protocol_version = 1;
  VoiceManagerOptions mo;
  mo.max_dave_protocol_version = 1;
  mo.e2ee = [&](const VoiceE2eeContext& ctx, std::shared_ptr<VoiceGatewayLink> link) {
    log.add("session for " + std::to_string(ctx.user_id));
    return std::make_unique<TestSession>(log, std::move(link));
  };
  Harness h(so, mo);
  h.server.set_message_hook([&](int op, const nlohmann::json& d) {
    log.add("server got json " + std::to_string(op) + " " + d.dump());
  });
  h.server.set_binary_hook([&](int op, std::span<const std::uint8_t> p) {
    log.add("server got binary " + std::to_string(op) + " " + std::to_string(p.size()));
  });
  auto flip = [](std::uint32_t, std::span<const std::uint8_t> f) {
    std::vector<std::uint8_t> out;
    XorCryptor::flip(f, out);
    return out;
  };
  h.server.set_frame_hooks(flip, flip);

  auto conn = h.join(kChannelA);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(ops(h.server, 0)[0]["max_dave_protocol_version"], 1);
  EXPECT_TRUE(log.has("session for " + std::to_string(kBot)));
  EXPECT_TRUE(log.has("description 1"));

  h.server.send_json(24, {{"transition_id", 3}, {"epoch", 1}});
  h.server.send_binary(25, {1, 2, 3, 4, 5});
  ASSERT_TRUE(eventually([&] { return log.has("server got binary 26 3"); }));
  EXPECT_TRUE(log.has(R"(json 24 {"epoch":1,"transition_id":3})"));
  EXPECT_TRUE(log.has("binary 25 5"));
  EXPECT_TRUE(log.has(R"(server got json 23 {"transition_id":3})"));

  Events events;
  events.attach(**conn);
  h.server.announce_speaker(kAlice, 111);
  ASSERT_TRUE(eventually([&] { return log.has("ssrc 111"); }));
  FakeSpeakerScript alice;
  alice.user_id = kAlice;
  alice.ssrc = 111;
  alice.pcm = fake::make_tone(0.2, 330);
  auto sent = h.server.play({alice});
  ASSERT_TRUE(eventually(
      [&] { return events.with([&](Events& e) { return e.packets.size() == sent.size(); }); }));
  events.with([&](Events& e) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      // `sent` holds the frame as it went out, after the fake's flip.
      std::vector<std::uint8_t> expected;
      XorCryptor::flip(sent[i].opus, expected);
      EXPECT_EQ(e.packets[i].opus, expected);
    }
  });

  auto pcm = fake::make_tone(0.4, 440);
  (*conn)->play(fake::make_wav(pcm));
  ASSERT_TRUE(h.server.wait_for([&] { return h.server.recorded().size() >= 25; }));
  EXPECT_GT(best_correlation(pcm, h.server.recorded_pcm(), 2000), 0.9);
}

}  // namespace
}  // namespace discord_client
