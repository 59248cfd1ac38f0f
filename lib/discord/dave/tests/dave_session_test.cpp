// DAVE sessions of ours through the fake gateway: group formation, joins by
// Welcome and by Commit, removals, sole member reset, invalid commit
// recovery, downgrade and upgrade, held frames.

#include <gtest/gtest.h>

#include "discord_client/dave/session.hpp"
#include "fake_gateway.hpp"

namespace discord_client::dave {
namespace {

using testing::FakeGateway;
using testing::OurClient;

constexpr uint64_t kChannel = 1190000000000000001ull;
constexpr uint64_t kAlice = 1090123456789012345ull;
constexpr uint64_t kBob = 1090123456789012346ull;
constexpr uint64_t kCarol = 1090123456789012347ull;

Bytes opus(uint8_t seed, size_t n = 60) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i);
  return b;
}

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  Session::ClockFn fn() {
    return [this] { return now; };
  }
};

// Sends one frame from `from` and expects every listener to decrypt it.
void expect_audio(testing::Client& from, std::vector<testing::Client*> to, uint8_t seed) {
  Bytes frame = opus(seed);
  auto enc = from.encrypt(frame);
  ASSERT_TRUE(enc) << "no key to send with";
  EXPECT_NE(*enc, frame);
  for (auto* c : to) {
    auto dec = c->decrypt(from.user_id(), *enc);
    ASSERT_TRUE(dec) << c->user_id() << " cannot decrypt " << from.user_id();
    EXPECT_EQ(*dec, frame);
  }
}

TEST(DaveSession, TwoMembersFormAGroupAndExchangeAudio) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn());
  gw.connect(&a);
  gw.settle();
  gw.connect(&b);
  gw.settle();
  ASSERT_TRUE(gw.established());
  EXPECT_EQ(gw.epoch(), 1u);
  EXPECT_EQ(a.epoch(), 1u);
  EXPECT_EQ(b.epoch(), 1u);
  EXPECT_EQ(a.session().epoch_authenticator(), b.session().epoch_authenticator());
  expect_audio(a, {&b}, 1);
  expect_audio(b, {&a}, 2);
}

TEST(DaveSession, ThirdMemberJoinsByWelcomeAndLeaves) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.settle();
  {
    OurClient c(kCarol, kChannel, clock.fn());
    gw.connect(&c);
    gw.settle();
    EXPECT_EQ(gw.epoch(), 2u);
    EXPECT_EQ(c.epoch(), 2u);
    EXPECT_EQ(gw.roster().size(), 3u);
    expect_audio(c, {&a, &b}, 3);
    expect_audio(a, {&b, &c}, 4);
    gw.disconnect(kCarol);
    gw.settle();
  }
  EXPECT_EQ(gw.epoch(), 3u);
  EXPECT_EQ(a.session().members().size(), 2u);
  expect_audio(a, {&b}, 5);
  expect_audio(b, {&a}, 6);
}

TEST(DaveSession, RemovedMemberCannotReadTheNextEpoch) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn()),
      c(kCarol, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.connect(&c);
  gw.settle();
  ASSERT_EQ(gw.roster().size(), 3u);
  // Carol's connection drops; she still holds the old keys.
  gw.disconnect(kCarol);
  gw.settle();
  clock.now += std::chrono::seconds(11);
  Bytes frame = opus(9);
  auto enc = a.encrypt(frame);
  ASSERT_TRUE(enc);
  EXPECT_EQ(b.decrypt(kAlice, *enc), frame);
  EXPECT_FALSE(c.decrypt(kAlice, *enc));
}

TEST(DaveSession, SoleMemberResetAndRejoinKeepAudioFlowing) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn());
  auto b = std::make_unique<OurClient>(kBob, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(b.get());
  gw.settle();
  expect_audio(a, {b.get()}, 1);
  gw.disconnect(kBob);
  gw.settle();
  EXPECT_FALSE(gw.established());
  b = std::make_unique<OurClient>(kBob, kChannel, clock.fn());
  gw.connect(b.get());
  gw.settle();
  ASSERT_TRUE(gw.established());
  EXPECT_EQ(gw.epoch(), 1u);
  expect_audio(a, {b.get()}, 2);
  expect_audio(*b, {&a}, 3);
}

TEST(DaveSession, InvalidCommitIsReportedAndTheMemberIsReAdded) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn()),
      c(kCarol, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.settle();
  gw.corrupt_next_commit_for(kBob);
  gw.connect(&c);
  gw.settle();
  EXPECT_EQ(gw.invalid_reports(), 1u);
  EXPECT_FALSE(b.session().last_error().empty());
  ASSERT_EQ(gw.roster().size(), 3u);
  expect_audio(a, {&b, &c}, 7);
  expect_audio(b, {&a, &c}, 8);
}

TEST(DaveSession, DowngradePassesFramesThroughAndUpgradeRestoresEncryption) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.settle();
  gw.downgrade();
  gw.settle();
  EXPECT_EQ(a.session().protocol_version(), 0);
  Bytes frame = opus(4);
  auto sent = a.encrypt(frame);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, frame);
  EXPECT_EQ(b.decrypt(kAlice, *sent), frame);

  gw.upgrade();
  gw.settle();
  ASSERT_TRUE(gw.established());
  EXPECT_EQ(a.session().protocol_version(), 1);
  expect_audio(a, {&b}, 5);
  // Once the transition window has passed, plain frames are refused again.
  clock.now += std::chrono::seconds(11);
  EXPECT_FALSE(b.decrypt(kAlice, frame));
}

// A member whose group fell out of step with the others' decrypts nothing
// until the next epoch; after a run of failures it reports the group invalid
// and is added again.
TEST(DaveSession, RunOfDecryptFailuresRejoinsTheGroup) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.settle();
  ASSERT_TRUE(gw.established());
  // Frames under keys of a group that Bob's is not: Alice's of another call.
  FakeGateway elsewhere(kChannel + 1);
  OurClient other_alice(kAlice, kChannel + 1, clock.fn()),
      other_bob(kBob, kChannel + 1, clock.fn());
  elsewhere.connect(&other_alice);
  elsewhere.connect(&other_bob);
  elsewhere.settle();
  std::vector<Outbound> recovery;
  for (int i = 0; i < Session::kFailuresBeforeRecovery && recovery.empty(); ++i) {
    auto alien = other_alice.encrypt(opus(static_cast<uint8_t>(i)));
    ASSERT_TRUE(alien);
    EXPECT_FALSE(b.decrypt(kAlice, *alien));
    if (i + 1 < Session::kFailuresBeforeRecovery) {
      EXPECT_TRUE(b.session().take_recovery().empty());
    } else {
      recovery = b.session().take_recovery();
    }
  }
  ASSERT_GE(recovery.size(), 2u);
  EXPECT_EQ(recovery[0].opcode, op::kInvalidCommitWelcome);
  EXPECT_EQ(recovery[1].opcode, op::kKeyPackage);
  for (auto& o : recovery) gw.inject(kBob, std::move(o));
  gw.settle();
  EXPECT_EQ(gw.invalid_reports(), 1u);
  ASSERT_EQ(gw.roster().size(), 2u);
  expect_audio(a, {&b}, 9);
  expect_audio(b, {&a}, 10);
}

// During an announced downgrade the others may already send plain frames:
// a sender first heard then is passed through too.
TEST(DaveSession, SenderFirstHeardDuringADowngradeIsPassedThrough) {
  FakeClock clock;
  Session s(kBob, kChannel, clock.fn());
  (void)s.on_select_protocol_ack(1);
  auto ready = s.on_json(op::kPrepareTransition, {{"transition_id", 3}, {"protocol_version", 0}});
  ASSERT_TRUE(ready) << ready.error();
  Bytes frame = opus(12);
  Bytes out;
  EXPECT_EQ(s.decrypt(kCarol, frame.data(), frame.size(), out), Session::FrameResult::ok);
  EXPECT_EQ(out, frame);
}

TEST(DaveSession, FramesBeforeTheSendersKeyAreHeldThenReleased) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn()),
      c(kCarol, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.settle();
  // Bob's link is slow: Carol's add goes through without him and Alice
  // moves to the new epoch on the gateway's timeout.
  gw.pause(kBob);
  gw.connect(&c);
  gw.settle();
  gw.execute_now();
  gw.settle();
  Bytes f1 = opus(1), f2 = opus(2), f3 = opus(3);
  auto e1 = a.encrypt(f1), e2 = a.encrypt(f2), e3 = a.encrypt(f3);
  ASSERT_TRUE(e1 && e2 && e3);
  EXPECT_TRUE(b.session().receive(kAlice, e1->data(), e1->size()).empty());
  EXPECT_TRUE(b.session().receive(kAlice, e2->data(), e2->size()).empty());
  gw.resume(kBob);
  gw.settle();
  auto released = b.session().release_held();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].frame, f1);
  EXPECT_EQ(released[1].frame, f2);
  auto out = b.session().receive(kAlice, e3->data(), e3->size());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], f3);
}

TEST(DaveSession, HeldFramesExpire) {
  FakeClock clock;
  FakeGateway gw(kChannel);
  OurClient a(kAlice, kChannel, clock.fn()), b(kBob, kChannel, clock.fn()),
      c(kCarol, kChannel, clock.fn());
  gw.connect(&a);
  gw.connect(&b);
  gw.settle();
  gw.pause(kBob);
  gw.connect(&c);
  gw.settle();
  gw.execute_now();
  gw.settle();
  auto e1 = a.encrypt(opus(1));
  ASSERT_TRUE(e1);
  EXPECT_TRUE(b.session().receive(kAlice, e1->data(), e1->size()).empty());
  clock.now += Session::kHoldTime + std::chrono::milliseconds(1);
  gw.resume(kBob);
  gw.settle();
  EXPECT_TRUE(b.session().release_held().empty());
}

// What the voice gateway sends malformed is an error of the call, and the
// session goes on as before.
TEST(DaveSession, MalformedGatewayMessagesAreErrors) {
  Session s(kAlice, kChannel);
  struct JsonCase {
    int op;
    nlohmann::json d;
  } json_cases[] = {
      {op::kClientsConnect, nlohmann::json::object()},
      {op::kClientsConnect, {{"user_ids", "1"}}},
      {op::kClientsConnect, {{"user_ids", {"1", "two"}}}},
      {op::kClientDisconnect, {{"user_id", true}}},
      {op::kClientDisconnect, {{"user_id", -4}}},
      {op::kPrepareTransition, {{"transition_id", 1}}},
      {op::kExecuteTransition, {{"transition_id", "1"}}},
      {op::kPrepareEpoch, nullptr},
  };
  for (const auto& c : json_cases) {
    auto r = s.on_json(c.op, c.d);
    EXPECT_FALSE(r) << c.op << " " << c.d.dump();
    if (!r) {
      EXPECT_EQ(r.error().rfind("bad DAVE opcode " + std::to_string(c.op), 0), 0u);
    }
  }
  struct BinaryCase {
    const char* name;
    Bytes message;
  } binary_cases[] = {
      {"too short", {0x00}},
      {"unknown opcode", {0x00, 0x01, 0x63}},
      {"truncated external sender", {0x00, 0x01, op::kExternalSenderPackage, 0x05, 0x01}},
      {"commit without transition", {0x00, 0x01, op::kAnnounceCommitTransition, 0x00}},
  };
  for (const auto& c : binary_cases) EXPECT_FALSE(s.on_binary(c.message)) << c.name;
  EXPECT_TRUE(s.on_json(op::kClientsConnect, {{"user_ids", {"1", 2}}}));
  EXPECT_EQ(s.protocol_version(), 0);
}

}  // namespace
}  // namespace discord_client::dave
