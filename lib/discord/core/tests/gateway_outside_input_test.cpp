// Payloads of the wrong shape from the gateway: each is skipped with a
// warning, and the session goes on with the next payload.

#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/eventually.hpp"
#include "discord_client/gateway.hpp"
#include "net/test_server.hpp"
#include "test_support.hpp"

namespace discord_client {
namespace {

namespace asio = boost::asio;
using halvik::base::testing::eventually;
using halvik::net::testing::TestConnection;
using halvik::net::testing::TestServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Recorder : public EventHandler {
 public:
  void on_dispatch(std::string_view name, const nlohmann::json&) override {
    std::lock_guard lock(mu);
    dispatched.emplace_back(name);
  }
  void on_warning(std::string_view text) override {
    std::lock_guard lock(mu);
    warnings.emplace_back(text);
  }
  bool saw(const std::string& name) const {
    std::lock_guard lock(mu);
    return std::find(dispatched.begin(), dispatched.end(), name) != dispatched.end();
  }
  std::vector<std::string> all_warnings() const {
    std::lock_guard lock(mu);
    return warnings;
  }

  mutable std::mutex mu;
  std::vector<std::string> dispatched;
  std::vector<std::string> warnings;
};

// A gateway of our own on loopback that answers IDENTIFY with the text
// messages of its script, as they are, then a well-formed "AFTER" dispatch.
class ScriptedGateway {
 public:
  ScriptedGateway(std::string hello, std::vector<std::string> script)
      : server_(TestServer::listen().value()) {
    server_->serve([this, hello = std::move(hello), script = std::move(script)](
                       std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
      auto req = co_await c->read_request();
      if (!req || !req->upgrade) co_return;
      auto accepted = co_await c->accept_websocket(*req);
      if (!accepted) co_return;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      c->send(hello, false);
      auto identify = co_await c->read();
      if (!identify || identify->kind == halvik::net::FrameKind::close) co_return;
      for (const auto& text : script) c->send(text, false);
      c->send(R"({"op":0,"t":"AFTER","s":99,"d":{}})", false);
      for (;;) {
        auto frame = co_await c->read();
        if (!frame || frame->kind == halvik::net::FrameKind::close) co_return;
      }
    });
  }
  std::string url() const { return "ws://" + server_->address() + "/"; }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  mutable std::mutex mu_;
  int connections_ = 0;
  std::unique_ptr<TestServer> server_;
};

constexpr const char* kHello = R"({"op":10,"d":{"heartbeat_interval":45000}})";

struct GatewayRun {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  testing::IoThread io;
  std::unique_ptr<Gateway> gw;
  std::future<Result<void>> done;

  explicit GatewayRun(const std::string& url) {
    GatewayOptions o;
    o.url = url;
    o.token = "t";
    o.compress = false;
    o.reconnect_delay = milliseconds(10);
    o.jitter_seed = 1;
    gw = std::make_unique<Gateway>(io.executor(), o, recorder);
    done = io.spawn(gw->run());
  }
  ~GatewayRun() {
    gw->shutdown();
    if (done.valid()) (void)testing::ready_within(done, seconds(10));
  }
};

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct BadPayload {
  const char* name;
  std::string text;
  const char* warning;  // part of the warning it gets
};

TEST(GatewayOutsideInput, PayloadsOfTheWrongShapeAreSkippedWithAWarning) {
  const std::vector<BadPayload> cases = {
      {"op as a string", R"({"op":"0","t":"MESSAGE_CREATE","s":1,"d":{}})", "numeric op"},
      {"op as a float", R"({"op":0.5,"t":"MESSAGE_CREATE","s":1,"d":{}})", "numeric op"},
      {"op beyond int", R"({"op":4294967296,"d":{}})", "numeric op"},
      {"t as a number", R"({"op":0,"t":5,"s":1,"d":{}})", "event name"},
      {"s as a huge float", R"({"op":0,"t":"X","s":1e300,"d":{}})", "sequence"},
      {"s negative", R"({"op":0,"t":"X","s":-1,"d":{}})", "sequence"},
      {"READY session_id a number",
       R"({"op":0,"t":"READY","s":1,"d":{"session_id":5,"resume_gateway_url":"ws://x"}})", "READY"},
      {"READY resume url an object",
       R"({"op":0,"t":"READY","s":1,"d":{"session_id":"s","resume_gateway_url":{}}})", "READY"},
      {"nesting beyond the limit", R"({"op":0,"t":"X","s":1,"d":)" + nested(100000) + "}",
       "not a JSON object"},
      {"not JSON", "{\"op\":", "not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGateway peer(kHello, {c.text});
    GatewayRun run(peer.url());
    ASSERT_TRUE(eventually([&] { return run.recorder->saw("AFTER"); }));
    EXPECT_EQ(run.done.wait_for(milliseconds(0)), std::future_status::timeout) << "the run ended";
    EXPECT_EQ(peer.connections(), 1);
    auto warnings = run.recorder->all_warnings();
    EXPECT_TRUE(
        std::any_of(warnings.begin(), warnings.end(),
                    [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }))
        << "warnings: " << ::testing::PrintToString(warnings);
    EXPECT_FALSE(run.recorder->saw("READY"));
  }
}

TEST(GatewayOutsideInput, NestingWithinTheLimitIsRead) {
  ScriptedGateway peer(kHello, {R"({"op":0,"t":"DEEP","s":1,"d":)" + nested(40) + "}"});
  GatewayRun run(peer.url());
  ASSERT_TRUE(eventually([&] { return run.recorder->saw("AFTER"); }));
  EXPECT_TRUE(run.recorder->saw("DEEP"));
  EXPECT_EQ(run.gw->status().sequence, 99);
}

TEST(GatewayOutsideInput, AHelloWithoutAUsableIntervalEndsTheConnection) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"huge float", R"({"op":10,"d":{"heartbeat_interval":1e300}})"},
      {"int64 max", R"({"op":10,"d":{"heartbeat_interval":9223372036854775807}})"},
      {"negative", R"({"op":10,"d":{"heartbeat_interval":-5}})"},
      {"a fraction", R"({"op":10,"d":{"heartbeat_interval":41250.5}})"},
      {"a string", R"({"op":10,"d":{"heartbeat_interval":"41250"}})"},
      {"op a string", R"({"op":"10","d":{"heartbeat_interval":41250}})"},
  };
  for (const auto& [name, hello] : cases) {
    SCOPED_TRACE(name);
    ScriptedGateway peer(hello, {});
    GatewayRun run(peer.url());
    ASSERT_TRUE(eventually([&] { return peer.connections() >= 2; }));
    EXPECT_EQ(run.done.wait_for(milliseconds(0)), std::future_status::timeout);
    auto warnings = run.recorder->all_warnings();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
      return w.find("did not start with HELLO") != std::string::npos;
    }));
    EXPECT_FALSE(run.recorder->saw("AFTER"));
  }
}

}  // namespace
}  // namespace discord_client
