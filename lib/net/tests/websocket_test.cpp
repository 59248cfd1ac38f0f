/*
 * Tests the WebSocket client against a scripted loopback server. Server accepts the upgrade, then
 * echoes or hands the connection to a script, and keeps requests and frames under a mutex for the
 * test's thread. Fixture clients live on a strand of one IoThread, and run_on() spawns a coroutine
 * there and blocks for its result. Where the order of events matters, the tests fix it with
 * promises, a FakeClock or an io_context stepped by hand. Together they cover message order,
 * closing from either side, limits, timeouts, TLS checks, and the return of sent buffers.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <mutex>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "net/test_server.hpp"
#include "test_support.hpp"

namespace halvik::net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::TestConnection;
using testing::TestHttpRequest;
using testing::TestServer;

// A WebSocket server on loopback whose connections the test scripts; what
// it saw is kept for the test's thread.
class Server {
 public:
  using Script = std::function<asio::awaitable<void>(std::shared_ptr<TestConnection>)>;

  explicit Server(TestServer::Options options = {}) {
    auto s = TestServer::listen(std::move(options));
    // A constructor cannot return the Result, so a failed listen is thrown and fails the test that
    // made the server.
    if (!s) throw std::runtime_error(s.error().text);
    server_ = std::move(*s);
  }

  // Serves every connection: the upgrade, then `script` (by default an echo
  // of every message until the peer's close).
  void serve(Script script = {}) {
    server_->serve([this, script](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
      auto req = co_await c->read_request();
      if (!req) co_return;
      {
        // Recorded before the upgrade is accepted, so a client whose connect() or handshake() has
        // succeeded can count on finding its request in requests() without waiting. The lock is
        // released before the next co_await.
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      if (!req->upgrade) co_return;
      auto accepted = co_await c->accept_websocket(*req);
      if (!accepted) co_return;
      if (script) {
        // From here the script alone decides what is read and sent. Nothing is recorded for it, so
        // a script whose test looks at frames() has to call record() itself.
        auto run = script(c);
        co_await std::move(run);
        co_return;
      }
      for (;;) {
        auto frame = co_await c->read();
        if (!frame) break;
        // Recorded before the check for a close, so the peer's close is the last entry in frames()
        // with its code and reason.
        record(*frame);
        if (frame->kind == FrameKind::close) break;
        c->send(frame->data, frame->kind == FrameKind::binary);
      }
    });
  }

  // Called on the server's side, by the echo loop and by scripts, while the test's thread reads
  // through frames(); the mutex is what makes that possible.
  void record(const WebSocketFrame& f) {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
  }
  std::vector<WebSocketFrame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<TestHttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url() const { return "ws://" + server_->address() + "/gw?v=1"; }
  // Lets the test's thread act on a connection by way of the server instead of calling into it
  // directly.
  void post(std::function<void()> f) { server_->post(std::move(f)); }
  std::uint16_t port() const { return server_->port(); }

 private:
  mutable std::mutex mu_;
  std::vector<TestHttpRequest> requests_;
  std::vector<WebSocketFrame> frames_;
  // Last, so that it goes first: its connections record into the members above.
  std::unique_ptr<TestServer> server_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // A client on a strand of the test's io thread.
  std::shared_ptr<WebSocket> client(WebSocketOptions options = {}) {
    // Each client gets a strand of its own, so its coroutines and the handlers posted to its
    // executor do not run at the same time as each other.
    return std::make_shared<WebSocket>(asio::make_strand(io.executor()), std::move(options));
  }

  // Runs a task on the client's strand and waits for it. An asio awaitable does nothing until it
  // is spawned, so run_on(ws, ws->connect(url)) does the connecting on the strand and not on the
  // calling thread. It must not be called from the io thread: get() would block the thread the
  // task needs.
  template <class T>
  T run_on(const std::shared_ptr<WebSocket>& ws, asio::awaitable<T> task) {
    return asio::co_spawn(ws->get_executor(), std::move(task), asio::use_future).get();
  }

  // A member of the fixture, so it outlives the clients that the test bodies hold as locals.
  testing::IoThread io;
};

// Mixes queued sends, which return at once, with awaited ones, and then collects the echoes.
// Because the server echoes in the order it reads, the order of the frames returned is also the
// order in which the messages were written.
asio::awaitable<Result<std::vector<WebSocketFrame>>> talk(std::shared_ptr<WebSocket> ws,
                                                          std::string url) {
  auto connected = co_await ws->connect(url);
  if (!connected) co_return connected.error();
  ws->send("one", false);
  auto two = co_await ws->send_text("two");
  if (!two) co_return two.error();
  // The length is given explicitly; without it the string would end at the leading zero byte and
  // be empty.
  auto three = co_await ws->send_binary(std::string("\x00\x01", 2));
  if (!three) co_return three.error();
  ws->send(std::string(5000, 'x'), true);  // more than one write buffer
  std::vector<WebSocketFrame> frames;
  // Four messages were sent, so four echoes are due. The last send was not awaited, and its echo
  // is the proof that it was written in full.
  for (int i = 0; i < 4; ++i) {
    auto f = co_await ws->read();
    if (!f) co_return f.error();
    frames.push_back(*f);
  }
  auto closed = co_await ws->close(1000, "done");
  if (!closed) co_return closed.error();
  co_return frames;
}

TEST_F(WebSocketTest, SendsInOrderAndReadsWholeMessages) {
  Server server;
  server.serve();
  WebSocketOptions options;
  options.user_agent = "DiscordBot (test, 1)";
  options.headers = {{"X-Extra", "1"}};
  auto ws = client(options);
  auto frames = run_on(ws, talk(ws, server.url()));
  ASSERT_TRUE(frames) << frames.error().text;
  ASSERT_EQ(frames->size(), 4u);
  EXPECT_EQ((*frames)[0].kind, FrameKind::text);
  EXPECT_EQ((*frames)[0].data, "one");
  EXPECT_EQ((*frames)[1].data, "two");
  EXPECT_EQ((*frames)[2].kind, FrameKind::binary);
  EXPECT_EQ((*frames)[2].data, std::string("\x00\x01", 2));
  EXPECT_EQ((*frames)[3].data, std::string(5000, 'x'));
  EXPECT_FALSE(ws->is_open());

  // The server records on its own side, so the test has to wait: four messages and the close make
  // five frames.
  ASSERT_TRUE(testing::eventually([&] { return server.frames().size() == 5; }));
  auto seen = server.frames();
  EXPECT_EQ(seen[4].kind, FrameKind::close);
  EXPECT_EQ(seen[4].close_code, 1000);
  EXPECT_EQ(seen[4].data, "done");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/gw?v=1");
  EXPECT_EQ(req.headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req.headers["user-agent"], "DiscordBot (test, 1)");
  EXPECT_EQ(req.headers["x-extra"], "1");
}

TEST_F(WebSocketTest, WithoutAUserAgentTheUpgradeCarriesNone) {
  Server server;
  server.serve();
  // Default options, so nothing sets a user agent and the header must be missing altogether, not
  // present and empty.
  auto ws = client();
  auto r = run_on(ws, ws->connect(server.url()));
  ASSERT_TRUE(r) << r.error().text;
  ws->cancel();
  EXPECT_EQ(server.requests().at(0).headers.count("user-agent"), 0u);
}

// Connects and returns whatever the first read gives: the server's close frame in the close-code
// test, the error in the test of the size limit.
asio::awaitable<Result<WebSocketFrame>> read_close(std::shared_ptr<WebSocket> ws, std::string url) {
  auto connected = co_await ws->connect(url);
  if (!connected) co_return connected.error();
  auto f = co_await ws->read();
  co_return f;
}

// Closes with code 4000 and a reason, or with no arguments at all, which the server must see as a
// close frame without a status code.
asio::awaitable<Result<void>> connect_and_close(std::shared_ptr<WebSocket> ws, std::string url,
                                                bool with_code) {
  auto connected = co_await ws->connect(url);
  if (!connected) co_return connected;
  if (with_code) {
    auto closed = co_await ws->close(4000, "again");
    co_return closed;
  }
  auto closed = co_await ws->close();
  co_return closed;
}

TEST_F(WebSocketTest, CloseCodesAndReasonsBothWays) {
  struct Case {
    const char* name;
    bool server_closes;
    bool with_code;
    std::uint16_t code;
    const char* reason;
  } cases[] = {
      {"server with a code", true, true, 4014, "Disallowed intent(s)"},
      {"server without a code", true, false, kNoStatusCode, ""},
      {"client with a code", false, true, 4000, "again"},
      {"client without a code", false, false, kNoStatusCode, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    if (c.server_closes) {
      // The row is captured by reference; the server is local to the loop's body and ends before
      // the row does.
      server.serve([&c](std::shared_ptr<TestConnection> conn) -> asio::awaitable<void> {
        if (c.with_code) {
          auto closed = co_await conn->close(c.code, c.reason);
          (void)closed;
        } else {
          auto closed = co_await conn->close();
          (void)closed;
        }
      });
      auto ws = client();
      auto f = run_on(ws, read_close(ws, server.url()));
      ASSERT_TRUE(f) << f.error().text;
      EXPECT_EQ(f->kind, FrameKind::close);
      // A close sent without a code is reported as kNoStatusCode with an empty reason, so the
      // reader can tell it from any code the peer did send.
      EXPECT_EQ(f->close_code, c.code);
      EXPECT_EQ(f->data, c.reason);
      EXPECT_FALSE(ws->is_open());
      ASSERT_TRUE(ws->peer_close());
      EXPECT_EQ(ws->peer_close()->close_code, c.code);
      // The close frame is handed to the reader once. After that a read fails with closed, while
      // peer_close() still gives the code.
      auto again = run_on(ws, ws->read());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, ErrorKind::closed);
    } else {
      server.serve();
      auto ws = client();
      auto r = run_on(ws, connect_and_close(ws, server.url(), c.with_code));
      ASSERT_TRUE(r) << r.error().text;
      // Nothing orders the server's record() with the return of the client's close(), so the frame
      // may not be stored yet.
      ASSERT_TRUE(testing::eventually([&] { return !server.frames().empty(); }));
      auto seen = server.frames().back();
      EXPECT_EQ(seen.kind, FrameKind::close);
      EXPECT_EQ(seen.close_code, c.code);
      EXPECT_EQ(seen.data, c.reason);
    }
  }
}

// The server's close arrives while the client sends: the close frame and
// its code still reach the reader, whatever the sends meet. The server holds
// the client inside its closing handshake (its answer sent, the connection
// not yet ended) while the test sends.
TEST_F(WebSocketTest, APeersCloseIsNotLostToASendMadeAsItArrives) {
  Server server;
  // Carries either the news that the server is holding the connection or the error that kept it
  // from doing so. An exception set here is rethrown by get() in the test, which then fails at
  // once and does not wait forever.
  std::promise<void> holding;
  std::shared_ptr<TestConnection> conn;  // set before `holding`
  server.serve([&holding, &conn](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    auto answer = co_await c->close_and_hold(4014, "Disconnected");
    if (!answer) {
      holding.set_exception(std::make_exception_ptr(std::runtime_error(answer.error().text)));
      co_return;
    }
    // Stored before set_value(): the promise orders this write before the test's read of conn, so
    // conn needs no lock.
    conn = std::move(c);
    holding.set_value();
  });
  auto ws = client();
  auto connected = run_on(ws, ws->connect(server.url()));
  ASSERT_TRUE(connected) << connected.error().text;
  // The read is left pending across all the sends below; it is the one that must still get the
  // close frame.
  auto read = asio::co_spawn(ws->get_executor(), ws->read(), asio::use_future);
  holding.get_future().get();
  // Seen from the server, the peer is the client, so 4014 here is the client's answer repeating
  // the code it was sent.
  ASSERT_EQ(conn->peer_close()->close_code, 4014);  // the client answered

  // Awaited, queued and several together: each is refused, none ends the
  // connection under the read.
  auto sent = run_on(ws, ws->send_text("speaking"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::closed);
  std::vector<OutgoingMessage> batch{{"a", false}, {"b", true}};
  // The lambda captures nothing and takes its data as parameters, which are kept in the
  // coroutine's frame; the temporary lambda may be gone while the coroutine runs. The reference to
  // batch holds because run_on() waits.
  run_on(
      ws,
      [](std::shared_ptr<WebSocket> w, std::vector<OutgoingMessage>& b) -> asio::awaitable<void> {
        w->send("heartbeat", false);
        w->send_all(b);
        co_return;
      }(ws, batch));

  // Only now does the connection end, which lets the client's closing handshake and with it the
  // pending read finish.
  server.post([c = std::move(conn)] { c->drop(); });
  auto f = read.get();
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->kind, FrameKind::close);
  EXPECT_EQ(f->close_code, 4014);
  EXPECT_EQ(f->data, "Disconnected");
  EXPECT_FALSE(ws->is_open());
  ASSERT_TRUE(ws->peer_close());
  EXPECT_EQ(ws->peer_close()->close_code, 4014);
}

// Both ends close at once, and the client's next read finds the server's
// close already buffered behind a message: the read that follows the
// message, begun while our close is being written, and our close both end.
// The client runs here a step at a time, so the order is the one that once
// left the read waiting for the close's write lock while the close waited
// for the read.
TEST(WebSocketCloseTest, AReadBegunDuringOurCloseWithThePeersCloseBufferedEnds) {
  Server server;
  // Keeps the server silent until the client's first read is waiting, so the message and the close
  // arrive after that read began.
  base::Notify go;
  std::promise<void> sent;
  std::promise<std::optional<std::uint16_t>> answered;
  server.serve([&](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    co_await go.notified();
    // Sends the text and the close one after the other, then reports through on_sent, so the test
    // knows both are out before it starts the client's own close.
    TestConnection::CloseHold hold;
    hold.text_before = "last words";
    hold.on_sent = [&sent] { sent.set_value(); };
    auto answer = co_await c->close_and_hold(4000, "going", std::move(hold));
    answered.set_value(answer ? std::optional<std::uint16_t>(answer->close_code) : std::nullopt);
    c->drop();  // ends the client's closing handshake
  });

  asio::io_context io;
  auto work = asio::make_work_guard(io);  // a step with nothing to run does not stop it
  // No strand is needed: only the test's thread runs this io_context, and only when it asks for a
  // step.
  auto ws = std::make_shared<WebSocket>(io.get_executor(), WebSocketOptions{});
  // Drives the client until the future is ready, in steps of at most 100 ms. The 30 s cap turns a
  // deadlock into a failed assertion. The last check is made anew because the loop may also have
  // ended on the deadline.
  auto run_until = [&io](auto& future) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up) {
      io.run_one_for(milliseconds(100));
    }
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  auto connected = asio::co_spawn(io, ws->connect(server.url()), asio::use_future);
  ASSERT_TRUE(run_until(connected));
  ASSERT_TRUE(connected.get());

  // The reader waits for the message, and reads again at once.
  auto reads = asio::co_spawn(
      io,
      [](std::shared_ptr<WebSocket> w)
          -> asio::awaitable<std::pair<Result<WebSocketFrame>, Result<WebSocketFrame>>> {
        auto first = co_await w->read();
        auto second = co_await w->read();
        co_return std::make_pair(std::move(first), std::move(second));
      }(ws),
      asio::use_future);
  // poll() runs whatever is ready and returns without blocking, which takes the reader as far as
  // its wait on the socket and no further.
  io.poll();  // the first read waits for the socket
  go.notify_one();
  // Blocks on the promise without running io, so the client cannot notice the arrived data until
  // its close has been spawned as well.
  sent.get_future().get();  // the message and the close are in the client's socket
  // Our close starts before the client sees them.
  auto closed = asio::co_spawn(io, ws->close(1000, "bye"), asio::use_future);
  // Waiting for the close also runs the reader, since both live on the same io_context; the two
  // have to be able to finish in either order.
  ASSERT_TRUE(run_until(closed)) << "our close never ended";
  ASSERT_TRUE(run_until(reads)) << "the read begun during our close never ended";
  auto close_result = closed.get();
  EXPECT_TRUE(close_result) << close_result.error().text;
  auto [first, second] = reads.get();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->data, "last words");
  // The second read fails with closed instead of returning the server's close frame, because the
  // client had begun its own close by then.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::closed);
  EXPECT_FALSE(ws->is_open());
  // The two closes crossed. The server sent 4000 but gets 1000 back, which is the client's own
  // close and not an echo of the server's.
  EXPECT_EQ(answered.get_future().get(), std::optional<std::uint16_t>(1000));
}

TEST_F(WebSocketTest, AMessageOverTheLimitEndsTheConnection) {
  Server server;
  server.serve([](std::shared_ptr<TestConnection> conn) -> asio::awaitable<void> {
    auto sent = co_await conn->write(std::string(2000, 'a'), false);
    (void)sent;
    auto next = co_await conn->read();  // until the client is gone
    (void)next;
  });
  WebSocketOptions options;
  // The server's message has 2000 bytes, well over this limit of 1024, so the read must fail and
  // the connection must not stay open.
  options.max_message_size = 1024;
  auto ws = client(options);
  auto f = run_on(ws, read_close(ws, server.url()));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, ErrorKind::io);
  EXPECT_FALSE(ws->is_open());
}

// The server reads the upgrade request and never answers it.
Server::Script silent() {
  // Server::serve() accepts the upgrade before it runs a script, so a client's handshake still
  // succeeds with this one; after that the server neither reads nor sends.
  return [](std::shared_ptr<TestConnection>) -> asio::awaitable<void> { co_return; };
}

// The server keeps the upgraded connection open and says nothing until the
// client goes.
Server::Script holding() {
  return [](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await c->read();
      // Either a failed read or a close means the client has gone. Other frames are read and
      // ignored.
      if (!frame || frame->kind == FrameKind::close) co_return;
    }
  };
}

TEST_F(WebSocketTest, OpeningIsBoundedOnTheClock) {
  // A bare TestServer is used because Server accepts each upgrade it is asked for, and this test
  // needs one that stays unanswered.
  auto mute = TestServer::listen().value();
  std::atomic<int> requests{0};
  mute->serve([&requests](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    auto req = co_await c->read_request();
    if (req) ++requests;
    // Keeps the handler waiting without an answer, so the client's timer is what ends the attempt.
    auto more = co_await c->read_request();  // never comes
    (void)more;
  });
  base::FakeClock clock;
  WebSocketOptions options;
  options.clock = &clock;
  options.connect_timeout = std::chrono::seconds(5);
  auto ws = client(options);
  auto url = "ws://" + mute->address() + "/";
  auto pending = asio::co_spawn(ws->get_executor(), ws->connect(url), asio::use_future);
  // Waits until the upgrade request is with the server and the client's timer is on the fake
  // clock. Only then does advancing the clock measure the full bound.
  ASSERT_TRUE(testing::eventually([&] { return requests == 1 && clock.waiter_count() == 1; }));
  clock.advance(std::chrono::seconds(5) - milliseconds(1));
  // At 4.999 s the connect must still be pending. The wait is in real time and gives a timer that
  // fires too early the chance to show itself.
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  clock.advance(milliseconds(1));
  // Bounded in real time too, so that a timeout that never fires fails the test and does not hang
  // it at get().
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().text, "WebSocket connect to " + mute->address() + " timed out");
  EXPECT_FALSE(ws->is_open());
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST_F(WebSocketTest, OpenThenHandshakeSendNothingBeforeTheUpgrade) {
  Server server;
  server.serve(silent());
  base::FakeClock clock;
  WebSocketOptions options;
  options.clock = &clock;
  auto ws = client(options);
  // open() makes the connection without upgrading it, so the remote address and port are known
  // while is_open() is still false.
  auto opened = run_on(ws, ws->open(server.url()));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(ws->remote_port(), server.port());
  EXPECT_EQ(ws->remote_address(), "127.0.0.1");
  EXPECT_FALSE(ws->is_open());
  EXPECT_EQ(clock.waiter_count(), 0u);  // the bound of open() is gone
  // An upgrade that open() sent and waited for would have been recorded by
  // the server before its answer, so before open() returned.
  EXPECT_TRUE(server.requests().empty());
  // This second step sends the upgrade; the server's single recorded request dates from here.
  auto upgraded = run_on(ws, ws->handshake());
  ASSERT_TRUE(upgraded) << upgraded.error().text;
  EXPECT_TRUE(ws->is_open());
  EXPECT_EQ(server.requests().size(), 1u);
  // The handshake of an upgrade that is not answered has its own bound.
  std::atomic<bool> asked{false};
  auto s = TestServer::listen().value();
  s->serve([&asked](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    auto req = co_await c->read_request();
    asked = true;
    auto more = co_await c->read_request();
    (void)more;
  });
  auto ws2 = client(options);
  ASSERT_TRUE(run_on(ws2, ws2->open("ws://" + s->address() + "/")));
  auto pending = asio::co_spawn(ws2->get_executor(), ws2->handshake(), asio::use_future);
  // Both clients share the clock, so a count of one also shows that the first client's handshake
  // left no timer behind.
  ASSERT_TRUE(testing::eventually([&] { return asked && clock.waiter_count() == 1; }));
  // Taken from the options and not written out, so the step matches the default bound whatever it
  // is.
  clock.advance(options.connect_timeout);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().text, "WebSocket upgrade with " + s->address() + " timed out");
}

asio::awaitable<Result<WebSocketFrame>> connect_then_read(std::shared_ptr<WebSocket> ws,
                                                          std::string url,
                                                          std::promise<void>* reading) {
  auto connected = co_await ws->connect(url);
  if (!connected) co_return connected.error();
  // Set on the client's strand with no suspension before the read begins. A cancel that the test
  // then posts to the same strand cannot run until this coroutine has suspended, so it meets a
  // read in progress.
  reading->set_value();
  auto f = co_await ws->read();
  co_return f;
}

TEST_F(WebSocketTest, FailuresAreTypedErrors) {
  // Nothing listens.
  auto closed_port = TestServer::listen().value();
  const std::string url = "ws://" + closed_port->address() + "/";
  // Frees the port again, so the address is well formed but nobody accepts on it.
  closed_port.reset();
  auto ws = client();
  auto refused = run_on(ws, ws->connect(url));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::connect);
  EXPECT_EQ(refused.error().cause, "Connection refused");
  EXPECT_NE(refused.error().text.find(url.substr(5, url.size() - 6)), std::string::npos)
      << refused.error().text;
  // A WebSocket connects once.
  auto again = run_on(ws, ws->connect(url));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::closed);

  auto bad = client();
  auto invalid = run_on(bad, bad->connect("http://127.0.0.1/"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, ErrorKind::invalid_address);

  // A cancel ends a read in progress; later sends fail.
  Server server;
  server.serve(holding());
  auto live = client();
  std::promise<void> reading;
  auto pending = asio::co_spawn(live->get_executor(),
                                connect_then_read(live, server.url(), &reading), asio::use_future);
  reading.get_future().wait();
  // Posted to the client's executor, so the cancel runs on the same strand as the read it ends.
  asio::post(live->get_executor(), [live] { live->cancel(); });
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::closed);
  auto sent = run_on(live, live->send_text("late"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::closed);
  auto close = run_on(live, live->close(1000));
  EXPECT_TRUE(close);  // nothing to close
}

// Makes one round trip, which shows that the connection carries data and not just that the
// handshake went through. The result of the close is dropped, since the answer is already in hand
// by then.
asio::awaitable<Result<std::string>> echo_once(std::shared_ptr<WebSocket> ws, std::string url) {
  auto connected = co_await ws->connect(url);
  if (!connected) co_return connected.error();
  auto sent = co_await ws->send_text("over TLS");
  if (!sent) co_return sent.error();
  auto f = co_await ws->read();
  if (!f) co_return f.error();
  auto closed = co_await ws->close(1000);
  (void)closed;
  co_return f->data;
}

TEST_F(WebSocketTest, TlsChecksTheCertificateAndTheHostName) {
  testing::TempDir dir;
  auto ours = testing::make_test_certificate(dir.path());
  ASSERT_TRUE(ours) << ours.error().text;
  testing::TempDir other_dir;
  // Issued for example.invalid only, while the client connects to 127.0.0.1.
  auto other = testing::make_test_certificate(other_dir.path(), {"example.invalid"});
  ASSERT_TRUE(other) << other.error().text;

  // Each refused row has one thing wrong. The second has the right name but no CA file, the third
  // has its CA file but the wrong name. The last serves that same wrong certificate with checks
  // turned off and must connect.
  struct Case {
    const char* name;
    const testing::TlsFiles* served;
    bool verify;
    std::string ca_file;
    bool ok;
  } cases[] = {
      {"trusted certificate for the address", &*ours, true, ours->certificate, true},
      {"not in the system's trust store", &*ours, true, "", false},
      {"trusted but for another name", &*other, true, other->certificate, false},
      {"no checks asked for", &*other, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Options so;
    so.tls = *c.served;
    Server server(so);
    server.serve();
    WebSocketOptions options;
    options.verify_peer = c.verify;
    options.ca_file = c.ca_file;
    auto ws = client(options);
    auto url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto r = run_on(ws, echo_once(ws, url));
    // Prints the answer or the error, whichever the Result holds, since a row can go wrong in
    // either direction.
    ASSERT_EQ(r.ok(), c.ok) << (r ? *r : r.error().text);
    if (c.ok) {
      EXPECT_EQ(*r, "over TLS");
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().text;
    }
  }
}

// ---- Messages queued together ----

// Payloads of every length class of the frame header (7-bit, 16-bit and
// 64-bit lengths) and more than one gathered write's worth, each distinct.
std::vector<std::string> batch_payloads() {
  std::vector<std::string> out;
  // 125 is the longest length that fits the 7-bit field and 126 the first that needs 16 bits;
  // 65535 is the last of those and 65536 the first that needs 64. The empty message is a case of
  // its own.
  const std::size_t sizes[] = {0, 1, 125, 126, 3860, 65535, 65536, 300000, 5};
  char fill = 'a';
  for (std::size_t n : sizes) out.emplace_back(n, fill++);
  // The letters repeat after 26 messages, so the number at the end keeps the payloads apart: 0 and
  // 26 are both filled with A but end in 0 and 26. With the nine sizes above this makes 49
  // payloads.
  for (int i = 0; i < 40; ++i)
    out.push_back(std::string(3860, static_cast<char>('A' + i % 26)) + std::to_string(i));
  return out;
}

// Sends `payloads`: the first half with send_all, one with send(), the rest
// with send_all, then "last" awaited; meanwhile a read waits for the
// server's answer (so that its pings are answered in between the writes).
asio::awaitable<Result<void>> send_batches(std::shared_ptr<WebSocket> ws,
                                           std::vector<std::string> payloads) {
  std::vector<OutgoingMessage> first;
  std::vector<OutgoingMessage> rest;
  // For 49 payloads half is 24: messages 0 to 23 go in the first batch, 24 goes alone through
  // send(), and 25 to 48 go in the second batch.
  const std::size_t half = payloads.size() / 2;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i == half) continue;
    (i < half ? first : rest).push_back(OutgoingMessage{payloads[i], i % 3 != 0});
  }
  // Nothing is awaited between these three calls, so on the client's strand all 49 messages are
  // queued before any other handler gets a turn.
  ws->send_all(first);
  ws->send(payloads[half], true);
  ws->send_all(rest);
  // Waits until the queue is written, or fails if the connection ends first. The awaited text
  // after it shows that sending goes on normally once the queue has been emptied.
  auto drained = co_await ws->drain();
  if (!drained) co_return drained;
  auto last = co_await ws->send_text("last");
  co_return last;
}

asio::awaitable<Result<std::string>> batches_and_answer(std::shared_ptr<WebSocket> ws,
                                                        std::string url,
                                                        std::vector<std::string> payloads) {
  using namespace asio::experimental::awaitable_operators;
  auto connected = co_await ws->connect(url);
  if (!connected) co_return connected.error();
  // Runs the read and the sends side by side and waits for both. An error comes back as a value
  // inside a Result and not as an exception, so it does not make the operator cancel the other
  // side.
  auto both = co_await (ws->read() && send_batches(ws, std::move(payloads)));
  auto& [answer, sent] = both;
  // The send's error is looked at first, so when both sides fail the one reported is that of the
  // write.
  if (!sent) co_return sent.error();
  if (!answer) co_return answer.error();
  auto closed = co_await ws->close(1000);
  if (!closed) co_return closed.error();
  co_return answer->data;
}

TEST_F(WebSocketTest, QueuedMessagesGoOutTogetherWholeAndInOrder) {
  testing::TempDir dir;
  auto cert = testing::make_test_certificate(dir.path());
  ASSERT_TRUE(cert) << cert.error().text;
  struct Case {
    const char* name;
    bool tls;
    bool ping_after_each;
  } cases[] = {
      {"plain", false, false},
      {"plain, the server pings after every message", false, true},
      {"TLS, the server pings after every message", true, true},
  };
  const std::vector<std::string> payloads = batch_payloads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer::Options so;
    if (c.tls) so.tls = *cert;
    Server server(so);
    server.serve([&server, &c](std::shared_ptr<TestConnection> conn) -> asio::awaitable<void> {
      std::size_t n = 0;
      for (;;) {
        auto f = co_await conn->read();
        if (!f) co_return;
        server.record(*f);
        if (f->kind == FrameKind::close) co_return;
        // The close has already returned above, so n counts messages only.
        ++n;
        if (c.ping_after_each) {
          // The client has to answer these pings while its own queue is still going out, so its
          // pongs must fit between whole messages without breaking one up.
          auto pinged = co_await conn->ping();
          if (!pinged) co_return;
        }
        // No payload equals this text, so it marks the end of the run. The answer carries the
        // count, which is 49 payloads plus this one: got 50.
        if (f->data == "last") conn->send("got " + std::to_string(n), false);
      }
    });
    WebSocketOptions options;
    options.ca_file = c.tls ? cert->certificate : "";
    auto ws = client(options);
    const std::string url =
        (c.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/";
    auto r = run_on(ws, batches_and_answer(ws, url, payloads));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "got " + std::to_string(payloads.size() + 1));
    // The 49 payloads, the last text and the close make 51 frames.
    ASSERT_TRUE(testing::eventually([&] { return server.frames().size() == payloads.size() + 2; }));
    auto seen = server.frames();
    const std::size_t half = payloads.size() / 2;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      SCOPED_TRACE(i);
      // Message 24 went through send() as binary although 24 is divisible by 3; the others are
      // text at each index divisible by 3 and binary elsewhere.
      EXPECT_EQ(seen[i].kind, i == half || i % 3 != 0 ? FrameKind::binary : FrameKind::text);
      EXPECT_EQ(seen[i].data.size(), payloads[i].size());
      // Compared inside EXPECT_TRUE, so a mismatch does not print both payloads, which can be
      // 300000 characters long.
      EXPECT_TRUE(seen[i].data == payloads[i]);
    }
    EXPECT_EQ(seen[payloads.size()].data, "last");
    EXPECT_EQ(seen[payloads.size() + 1].kind, FrameKind::close);
  }
}

// The buffers the sink got back, by address.
struct SpentSink {
  mutable std::mutex mu;
  std::vector<const char*> buffers;
  std::function<void(std::span<std::string>)> sink() {
    // Captures this, so the sink object has to outlive the WebSocket that holds the function.
    return [this](std::span<std::string> spent) {
      std::lock_guard lock(mu);
      // Only the address is kept. It is compared later and never followed, as the string may be
      // gone by then.
      for (auto& b : spent) buffers.push_back(b.data());
    };
  }
  std::size_t count() const {
    std::lock_guard lock(mu);
    return buffers.size();
  }
};

// Queues the whole vector and waits for it to be written. The vector is passed by pointer and has
// to live until the coroutine ends, which both callers see to by waiting on its future.
asio::awaitable<Result<void>> send_and_drain(std::shared_ptr<WebSocket> ws,
                                             std::vector<OutgoingMessage>* messages) {
  ws->send_all(*messages);
  auto drained = co_await ws->drain();
  co_return drained;
}

TEST_F(WebSocketTest, BuffersComeBackOnceWrittenOrDropped) {
  Server server;
  // Set by the server once it has read the text hold, and polled by the test to learn that reading
  // has stopped.
  std::atomic<bool> hold{false};
  server.serve([&hold](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    for (;;) {
      if (hold) {
        // Reads nothing more (until the server ends): the client's writes
        // back up.
        asio::steady_timer never(co_await asio::this_coro::executor);
        never.expires_at(asio::steady_timer::time_point::max());
        // as_tuple returns the error as a value, so a cancelled wait ends the coroutine normally
        // and not through an exception.
        auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        co_return;
      }
      auto frame = co_await c->read();
      if (!frame || frame->kind == FrameKind::close) co_return;
      if (frame->data == "hold") hold = true;
    }
  });
  SpentSink spent;
  auto ws = client();
  // Installed before the first send, so that the buffer of a message dropped while unconnected is
  // counted too.
  ws->on_spent_buffers(spent.sink());
  // Not open yet: dropped at once, and back at once.
  ws->send(std::string(100, 'x'), true);
  EXPECT_EQ(spent.count(), 1u);
  auto early = run_on(ws, ws->drain());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::closed);

  ASSERT_TRUE(run_on(ws, ws->connect(server.url())));
  std::vector<OutgoingMessage> messages;
  std::vector<const char*> addresses;
  for (int i = 0; i < 5; ++i) {
    messages.push_back(OutgoingMessage{std::string(4000, 'a'), true});
    // 4000 characters are too many for a string's inline storage, so the buffer is on the heap and
    // keeps its address when the string is moved.
    addresses.push_back(messages.back().data.data());
  }
  auto drained = run_on(ws, send_and_drain(ws, &messages));
  ASSERT_TRUE(drained) << drained.error().text;
  // One buffer from the send before connecting and five from this batch.
  ASSERT_TRUE(testing::eventually([&] { return spent.count() == 6; })) << spent.count();
  {
    std::lock_guard lock(spent.mu);
    // Skips the first entry, the message dropped before connecting. Equal addresses in equal order
    // show that the very buffers handed in came back, not copies, and in the order they were sent.
    EXPECT_EQ(std::vector<const char*>(spent.buffers.begin() + 1, spent.buffers.end()), addresses);
  }

  // Messages queued behind writes that cannot finish come back when the
  // connection ends, and the wait for them fails.
  ASSERT_TRUE(run_on(ws, ws->send_text("hold")));
  ASSERT_TRUE(testing::eventually([&] { return hold.load(); }));
  std::vector<OutgoingMessage> many;
  // 200 messages of 200000 bytes are 40 MB, far more than is taken up while the server reads
  // nothing, so the writes stall and the rest stays queued.
  for (int i = 0; i < 200; ++i) many.push_back(OutgoingMessage{std::string(200000, 'b'), true});
  auto pending = asio::co_spawn(ws->get_executor(), send_and_drain(ws, &many), asio::use_future);
  // Still pending after 100 ms, so the cancel below meets a drain that is really waiting.
  EXPECT_EQ(pending.wait_for(milliseconds(100)), std::future_status::timeout);
  asio::post(ws->get_executor(), [ws] { ws->cancel(); });
  auto failed = pending.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::closed);
  // The "hold" text, then every one of the 200.
  ASSERT_TRUE(testing::eventually([&] { return spent.count() == 6 + 1 + 200; })) << spent.count();
  // The WebSocket ends on its own executor, where its last steps may still run.
  std::promise<void> gone;
  // Fetched first, because the next line moves ws into the handler. The handler drops the test's
  // reference on the client's strand, and waiting for it keeps the sink alive until that is done.
  auto ex = ws->get_executor();
  asio::post(ex, [w = std::move(ws), &gone]() mutable {
    w.reset();
    gone.set_value();
  });
  gone.get_future().wait();
}

}  // namespace
}  // namespace halvik::net
