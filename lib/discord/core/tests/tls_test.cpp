// The REST client (HTTPS) and the gateway (WSS) check the server's
// certificate and host name: against a fake Discord on loopback that serves
// one of the checked-in test certificates.

#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.hpp"
#include "discord_client/fake_discord.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/rest.hpp"
#include "test_support.hpp"

namespace discord_client {
namespace {

using fake::FakeDiscord;
using fake::FakeTls;
using std::chrono::seconds;

// Built from the source directory given at compile time, so the tests find the certificates from
// any working directory.
std::string tls_file(const std::string& name) {
  return std::string(HALVIK_SOURCE_DIR) + "/lib/discord/core/tests/data/tls/" + name;
}

// Certificate and private key share a stem: "loopback" gives loopback.pem and loopback.key.
FakeTls served(const std::string& stem) {
  return {tls_file(stem + ".pem"), tls_file(stem + ".key")};
}

struct TlsCase {
  const char* name;
  const char* served;   // certificate the server shows
  const char* trusted;  // the client's trust store
  bool connects;
};

const TlsCase kCases[] = {
    {"trusted certificate for 127.0.0.1", "loopback", "loopback.pem", true},
    {"trusted certificate of another host name", "other-host", "other-host.pem", false},
    {"certificate nobody trusts", "loopback", "other-host.pem", false},
};

TEST(DiscordTls, HttpsChecksTheCertificateAndTheHostName) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Server, io thread and client are built anew for each row, so a connection accepted in one
    // row cannot be reused in the next.
    FakeDiscord fake(served(c.served));
    fake.set_rest_reply("GET", "/users/@me",
                        {200, {{"id", "1000"}, {"username", "halvik"}, {"discriminator", "0"}}});
    testing::IoThread io;
    RestOptions o;
    o.base_url = fake.rest_url();
    // Guards the test itself: over plain http no certificate would be checked and the rows would
    // prove nothing.
    ASSERT_EQ(o.base_url.rfind("https://", 0), 0u);
    o.token = "tls-token";
    o.ca_file = tls_file(c.trusted);
    RestClient client(io.executor(), o);
    auto user = io.run(client.get_current_user());
    EXPECT_EQ(user.ok(), c.connects) << (user ? "connected" : user.error().text);
    // A refused server never sees the request (nor the token).
    EXPECT_EQ(fake.requests().size(), c.connects ? 1u : 0u);
  }
}

TEST(DiscordTls, RestKeepsItsHttpsConnectionAlive) {
  FakeDiscord fake(served("loopback"));
  fake.set_rest_reply("GET", "/users/@me",
                      {200, {{"id", "1000"}, {"username", "halvik"}, {"discriminator", "0"}}});
  fake.set_rest_reply("GET", "/channels/10", {200, {{"id", "10"}, {"type", 0}}, {}});
  testing::IoThread io;
  RestOptions o;
  o.base_url = fake.rest_url();
  o.token = "tls-token";
  o.ca_file = tls_file("loopback.pem");
  RestClient client(io.executor(), o);
  // Two routes take turns, so the connection has to be shared across routes and not just reused
  // for repeats of one.
  for (int i = 0; i < 3; ++i) {
    auto user = io.run(client.get_current_user());
    ASSERT_TRUE(user) << user.error().text;
    auto channel = io.run(client.get_channel(10));
    ASSERT_TRUE(channel) << channel.error().text;
  }
  EXPECT_EQ(fake.requests().size(), 6u);
  EXPECT_EQ(fake.tcp_connections(), 1);  // one handshake for all six
}

// The gateway calls in from the io thread while the test thread reads the count, so both sides
// take the mutex. Read the count through ready_count, not directly.
class Readies : public EventHandler {
 public:
  void on_ready(const Ready&) override {
    std::lock_guard lock(mu);
    ++count;
  }
  void on_warning(std::string_view text) override {
    std::lock_guard lock(mu);
    warnings.emplace_back(text);
  }
  int ready_count() {
    std::lock_guard lock(mu);
    return count;
  }
  std::mutex mu;
  int count = 0;
  std::vector<std::string> warnings;
};

TEST(DiscordTls, WssChecksTheCertificateAndTheHostName) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDiscord fake(served(c.served));
    auto clock = std::make_shared<halvik::base::FakeClock>();
    clock->set_auto_advance(true);  // reconnect waits pass at once
    testing::IoThread io;
    GatewayOptions o;
    o.url = fake.gateway_url();
    ASSERT_EQ(o.url.rfind("wss://", 0), 0u);
    o.token = "tls-token";
    o.ca_file = tls_file(c.trusted);
    o.clock = clock;
    auto seen = std::make_shared<Readies>();
    Gateway gw(io.executor(), o, seen);
    // Spawned instead of run to its end, because the gateway keeps going until shutdown and the
    // test has to watch it meanwhile.
    auto done = io.spawn(gw.run());
    if (c.connects) {
      EXPECT_TRUE(fake.wait_for([&] { return seen->ready_count() == 1; }));
      // Opcode 2 is Identify, which carries the token; exactly one means the session was opened
      // without a second login.
      EXPECT_EQ(fake.received_op(2).size(), 1u);
    } else {
      // Tries again and again, and never gets through to the server.
      ASSERT_TRUE(fake.wait_for([&] { return gw.status().connections >= 3; }));
      EXPECT_EQ(fake.connections(), 0);
      EXPECT_EQ(seen->ready_count(), 0);
    }
    gw.shutdown();
    // The wait is bounded in real time, so a shutdown that hangs is reported here as a failure.
    ASSERT_TRUE(testing::ready_within(done, seconds(10)));
  }
}

}  // namespace
}  // namespace discord_client
