// Payloads of the wrong shape from the gateway: each is skipped with a
// warning, and the session goes on with the next payload.

#include <gtest/gtest.h>

#include <mutex>

#include "base/testing/eventually.hpp"
#include "discord_client/gateway.hpp"
#include "discord_client/json_read.hpp"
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

// The callbacks run while the test's own thread polls the results, so the lists are guarded by one
// mutex and handed out as copies.
class Recorder : public EventHandler {
 public:
  // A handler that reads no JSON of messages gets them decoded from their
  // text.
  explicit Recorder(bool typed_only = false) : typed_only(typed_only) {}

  void on_dispatch(std::string_view name, const nlohmann::json&) override {
    std::lock_guard lock(mu);
    dispatched.emplace_back(name);
  }
  void on_message(const Message& m) override {
    std::lock_guard lock(mu);
    // The sequence number is read from the gateway during the callback, so "hi @5" also proves
    // that the number was already updated when the handler was called. Without a number yet, -1 is
    // written.
    messages.push_back(m.content + " @" + std::to_string(gateway->status().sequence.value_or(-1)));
  }
  void on_message_update(const MessageUpdate& u) override {
    std::lock_guard lock(mu);
    // The prefix keeps edits apart from new messages in the shared list, and an edit without
    // content still leaves an entry.
    messages.push_back("edit " + u.content.value_or("") + " @" +
                       std::to_string(gateway->status().sequence.value_or(-1)));
  }
  bool wants_dispatch_json(std::string_view) const override { return !typed_only; }
  void on_warning(std::string_view text) override {
    std::lock_guard lock(mu);
    warnings.emplace_back(text);
  }
  bool saw(const std::string& name) const {
    std::lock_guard lock(mu);
    // Finds what came through on_dispatch. "AFTER" is not a message event and arrives there for
    // both kinds of handler, which is why the tests can wait for it in either mode.
    return std::find(dispatched.begin(), dispatched.end(), name) != dispatched.end();
  }
  std::vector<std::string> all_warnings() const {
    std::lock_guard lock(mu);
    return warnings;
  }

  std::vector<std::string> all_messages() const {
    std::lock_guard lock(mu);
    return messages;
  }

  const bool typed_only;
  // Not owned: GatewayRun holds both the gateway and this recorder.
  Gateway* gateway = nullptr;  // set before it runs
  mutable std::mutex mu;
  std::vector<std::string> dispatched;
  std::vector<std::string> messages;  // content and the sequence number then
  std::vector<std::string> warnings;
};

// A gateway of our own on loopback that answers IDENTIFY with the text
// messages of its script, as they are, then a well-formed "AFTER" dispatch.
class ScriptedGateway {
 public:
  ScriptedGateway(std::string hello, std::vector<std::string> script)
      : server_(TestServer::listen().value()) {
    // The handler runs anew for each connection with the same captured hello and script, so a
    // client that reconnects gets the whole script again.
    server_->serve([this, hello = std::move(hello), script = std::move(script)](
                       std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
      auto req = co_await c->read_request();
      if (!req || !req->upgrade) co_return;
      auto accepted = co_await c->accept_websocket(*req);
      if (!accepted) co_return;
      {
        // Counted once the websocket is accepted and before HELLO goes out, so a connection that
        // fails over its HELLO counts too.
        std::lock_guard lock(mu_);
        ++connections_;
      }
      c->send(hello, false);
      // Waits for the client's first frame without looking into it. A client that refuses the
      // HELLO and closes ends the exchange here, and neither the script nor "AFTER" is sent.
      auto identify = co_await c->read();
      if (!identify || identify->kind == halvik::net::FrameKind::close) co_return;
      for (const auto& text : script) c->send(text, false);
      // Sent last on the same connection, so once the client has handled it, the script before it
      // has been handled as well. Its 99 differs from the numbers in the scripts and shows that
      // the sequence moved on.
      c->send(R"({"op":0,"t":"AFTER","s":99,"d":{}})", false);
      // Keeps the connection open and drops what the client sends until it closes. Returning right
      // after the script could end the connection and set off a reconnect that the tests would
      // count.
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
  // Declared last and therefore destroyed first, while the mutex and the counter its handler uses
  // still exist.
  std::unique_ptr<TestServer> server_;
};

constexpr const char* kHello = R"({"op":10,"d":{"heartbeat_interval":45000}})";

// Members are destroyed in reverse order, so the gateway goes before the io object whose executor
// it runs on, and the recorder outlives both.
struct GatewayRun {
  std::shared_ptr<Recorder> recorder;
  testing::IoThread io;
  std::unique_ptr<Gateway> gw;
  std::future<Result<void>> done;

  explicit GatewayRun(const std::string& url, bool typed_only = false)
      : recorder(std::make_shared<Recorder>(typed_only)) {
    GatewayOptions o;
    o.url = url;
    o.token = "t";
    // The scripted server sends its payloads as plain text.
    o.compress = false;
    // Short, so that the test which waits for a second connection gets it quickly.
    o.reconnect_delay = milliseconds(10);
    o.jitter_seed = 1;
    gw = std::make_unique<Gateway>(io.executor(), o, recorder);
    // This must come before the run is started, because the recorder's message callbacks follow
    // this pointer.
    recorder->gateway = gw.get();
    done = io.spawn(gw->run());
  }
  ~GatewayRun() {
    // The run does not end by itself, not even after a refused HELLO, so it is told to stop before
    // its result is awaited. The wait is bounded so that a stuck run cannot hang the test here for
    // good.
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
  // The bad values are chosen to look almost right. 4294967296 would become 0, a dispatch, if cut
  // to 32 bits, and 1e300 is a number but far beyond any 64-bit integer. The READY payloads have a
  // good envelope and fail on their data.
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
    // The server is declared before the run, so at the end of the round the client is shut down
    // first and the server after it.
    ScriptedGateway peer(kHello, {c.text});
    GatewayRun run(peer.url());
    ASSERT_TRUE(eventually([&] { return run.recorder->saw("AFTER"); }));
    // A wait of zero that times out means the run is still going: the bad payload has not ended
    // it.
    EXPECT_EQ(run.done.wait_for(milliseconds(0)), std::future_status::timeout) << "the run ended";
    // One connection shows that the payload was skipped in place. "AFTER" alone would not prove
    // it, since a reconnect would bring the script again.
    EXPECT_EQ(peer.connections(), 1);
    auto warnings = run.recorder->all_warnings();
    EXPECT_TRUE(
        std::any_of(warnings.begin(), warnings.end(),
                    [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }))
        << "warnings: " << ::testing::PrintToString(warnings);
    // A READY with unusable data must not reach the handler. For the other cases this holds
    // trivially.
    EXPECT_FALSE(run.recorder->saw("READY"));
  }
}

TEST(GatewayOutsideInput, NestingWithinTheLimitIsRead) {
  // The envelope and 40 arrays make 41 levels, well below the limit, so the payload is dispatched
  // like any other.
  ScriptedGateway peer(kHello, {R"({"op":0,"t":"DEEP","s":1,"d":)" + nested(40) + "}"});
  GatewayRun run(peer.url());
  ASSERT_TRUE(eventually([&] { return run.recorder->saw("AFTER"); }));
  EXPECT_TRUE(run.recorder->saw("DEEP"));
  EXPECT_EQ(run.gw->status().sequence, 99);
}

// MESSAGE_CREATE and MESSAGE_UPDATE reach a handler that reads no JSON of
// them straight from their text; whatever comes, the handler sees the same
// events, sequence numbers and warnings, word for word, as one that reads
// the JSON.
TEST(GatewayOutsideInput, MessagesFromTheirTextAreCheckedAsTheTreeChecksThem) {
  const std::string message =
      R"({"id":"1","channel_id":"2","author":{"id":"3","username":"u"},"content":"hi",)"
      R"("timestamp":"2024-05-01T10:00:00.000000+00:00"})";
  // The message with `member` first.
  auto with = [&](const std::string& member) { return "{" + member + "," + message.substr(1); };
  // The sequence number is pasted in without quotes, so a case can pass null or -1 as well as
  // digits.
  auto create = [](const std::string& d, const std::string& s = "5") {
    return R"({"op":0,"t":"MESSAGE_CREATE","s":)" + s + R"(,"d":)" + d + "}";
  };
  struct Case {
    const char* name;
    std::string text;
    // The entries as Recorder writes them. The case with a number beyond 64 bits still expects "hi
    // @5": the text decoder refuses such text, so the message has to arrive by way of the tree.
    std::vector<std::string> messages;
    // An empty string is a demand too: such a case must produce no warning at all. For nesting one
    // beyond the limit, the envelope, the message and 63 arrays add up to 65 levels.
    const char* warning;  // part of a warning it gets; none when empty
  } cases[] = {
      {"a message", create(message), {"hi @5"}, ""},
      {"a message edited",
       R"({"op":0,"t":"MESSAGE_UPDATE","s":6,"d":)" + with(R"("edited_timestamp":"x")") + "}",
       {"edit hi @6"},
       ""},
      {"a message without a sequence number", create(message, "null"), {"hi @-1"}, ""},
      {"the envelope in another order",
       R"({"d":)" + message + R"(,"s":7,"t":"MESSAGE\u005fCREATE","op":0})",
       {"hi @7"},
       ""},
      {"a number beyond 64 bits where nothing is read",
       create(with(R"("nonce":123456789012345678901234567890)")),
       {"hi @5"},
       ""},
      {"nesting far beyond the limit",
       create(with(R"("embeds":)" + nested(100000))),
       {},
       "gateway sent a payload that is not a JSON object"},
      {"nesting one beyond the limit",
       create(with(R"("embeds":)" + nested(kMaxOutsideJsonDepth - 1))),
       {},
       "gateway sent a payload that is not a JSON object"},
      {"a bad literal where nothing is read",
       create(with(R"("tts":tru)")),
       {},
       "gateway sent a payload that is not a JSON object"},
      {"a bad sequence number", create(message, "-1"), {}, "with a bad sequence number"},
      {"a message without an author",
       create(R"({"id":"1","channel_id":"2"})"),
       {},
       "skipped MESSAGE_CREATE: bad message: author: missing"},
      {"a message without data",
       R"({"op":0,"t":"MESSAGE_CREATE","s":5})",
       {},
       "skipped MESSAGE_CREATE: bad message: message is not an object"},
      {"an edit without a channel",
       R"({"op":0,"t":"MESSAGE_UPDATE","s":6,"d":{"id":"1"}})",
       {},
       "skipped MESSAGE_UPDATE: bad message update: channel_id: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by typed_only: 0 holds the warnings of the way through the tree, 1 those from the
    // text.
    std::vector<std::string> warnings[2];
    for (bool typed_only : {false, true}) {
      SCOPED_TRACE(typed_only ? "from the text" : "through the tree");
      ScriptedGateway peer(kHello, {c.text});
      GatewayRun run(peer.url(), typed_only);
      ASSERT_TRUE(eventually([&] { return run.recorder->saw("AFTER"); }));
      EXPECT_EQ(run.done.wait_for(milliseconds(0)), std::future_status::timeout) << "the run ended";
      EXPECT_EQ(run.recorder->all_messages(), c.messages);
      // The last number counts even after a payload that was refused or had a bad number of its
      // own.
      EXPECT_EQ(run.gw->status().sequence, 99);
      warnings[typed_only] = run.recorder->all_warnings();
      if (*c.warning) {
        EXPECT_TRUE(std::any_of(
            warnings[typed_only].begin(), warnings[typed_only].end(),
            [&](const std::string& w) { return w.find(c.warning) != std::string::npos; }))
            << "warnings: " << ::testing::PrintToString(warnings[typed_only]);
      } else {
        EXPECT_TRUE(warnings[typed_only].empty()) << ::testing::PrintToString(warnings[typed_only]);
      }
    }
    // The check above looks for a part of one warning. This one compares the complete lists, so
    // wording, number and order must match between the two ways.
    EXPECT_EQ(warnings[0], warnings[1]);
  }
}

TEST(GatewayOutsideInput, AHelloWithoutAUsableIntervalEndsTheConnection) {
  // Being a number is not enough: the largest 64-bit integer is whole and positive but no usable
  // interval. In the last case the interval is good and the op is what fails.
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
    // A second connection shows that the first was given up over its HELLO and that the gateway
    // tried again. It is at least 2 because the same HELLO is refused each time and the count
    // keeps rising.
    ASSERT_TRUE(eventually([&] { return peer.connections() >= 2; }));
    // The connection ends but the run does not.
    EXPECT_EQ(run.done.wait_for(milliseconds(0)), std::future_status::timeout);
    auto warnings = run.recorder->all_warnings();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
      return w.find("did not start with HELLO") != std::string::npos;
    }));
    // The server sends "AFTER" once the client has answered the HELLO, so its absence shows that
    // the gateway did not go on with the session.
    EXPECT_FALSE(run.recorder->saw("AFTER"));
  }
}

}  // namespace
}  // namespace discord_client
