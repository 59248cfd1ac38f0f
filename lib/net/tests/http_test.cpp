/*
 * Tests http_request() end to end over loopback. HttpServer, built on TestServer, gives a fixed
 * reply to each request and records it under a mutex, so the test's thread can check what the
 * client really sent. The client coroutine runs on an IoThread, and io.run() blocks until its
 * Result is there. The timeout test swaps in a FakeClock and moves it by hand, the pool test
 * counts accepted connections to tell reuse from replacement, and the TLS test makes the same
 * request with and without the CA file.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <mutex>

#include "base/clock.hpp"
#include "net/test_server.hpp"
#include "test_support.hpp"

namespace halvik::net {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::TestConnection;
using testing::TestHttpRequest;
using testing::TestHttpResponse;
using testing::TestServer;

// Answers every request with `reply` and keeps what it was asked.
class HttpServer {
 public:
  // The handler captures this and runs for the life of a connection, so the object has to stay put
  // until server_ is destroyed.
  explicit HttpServer(TestHttpResponse reply, TestServer::Options options = {}) : reply_(reply) {
    server_ = TestServer::listen(std::move(options)).value();
    server_->serve([this](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
      for (;;) {
        auto req = co_await c->read_request();
        if (!req) co_return;
        {
          // The request is stored before the reply goes out, so once a client has its answer,
          // requests() already holds the request. The lock's scope ends before the next co_await,
          // so it is never held across a suspension.
          std::lock_guard lock(mu_);
          requests_.push_back(*req);
        }
        // When answers are off the loop goes back to reading, which leaves the client with neither
        // a reply nor an end of the connection, so only its own timeout can finish the request.
        if (answer_) {
          auto sent = co_await c->respond(reply_, req->keep_alive);
          if (!sent) co_return;
        }
      }
    });
  }
  void stop_answering() { answer_ = false; }
  std::vector<TestHttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://" + server_->address() + "/api/v10/thing?x=1";
  }
  std::string address() const { return server_->address(); }

 private:
  TestHttpResponse reply_;
  std::atomic<bool> answer_{true};
  mutable std::mutex mu_;
  std::vector<TestHttpRequest> requests_;
  // Last, so that it goes first: its connections use the members above.
  std::unique_ptr<TestServer> server_;
};

TEST(Http, SendsTheRequestAndReadsTheAnswer) {
  HttpServer server({201, {{"X-RateLimit-Bucket", "abc"}, {"Content-Type", "text/plain"}}, "made"});
  testing::IoThread io;
  HttpRequest req;
  req.method = "PATCH";
  req.url = server.url();
  req.headers = {{"Authorization", "Bot t"}, {"Content-Type", "application/json"}};
  req.body = R"({"a":1})";
  auto r = io.run(http_request(io.executor(), req));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  ASSERT_NE(r->header("x-ratelimit-bucket"), nullptr);
  EXPECT_EQ(*r->header("x-ratelimit-bucket"), "abc");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/api/v10/thing?x=1");
  EXPECT_EQ(seen.headers["authorization"], "Bot t");
  EXPECT_EQ(seen.headers["host"], server.address());
  // The body {"a":1} is 7 bytes long; the test sets no length itself, so the client has to work it
  // out.
  EXPECT_EQ(seen.headers["content-length"], "7");
  EXPECT_EQ(seen.body, R"({"a":1})");
  // No pool is passed here, so the request is expected to ask for a connection that is not kept.
  EXPECT_FALSE(seen.keep_alive);
}

TEST(Http, FailuresAreTypedErrors) {
  testing::IoThread io;
  struct Case {
    const char* name;
    std::string url;
    std::size_t max_body;
    ErrorKind kind;
  };
  HttpServer big({200, {}, std::string(2000, 'b')});
  // Listening and then letting go of the server yields an address that was valid a moment ago and
  // now has no listener. The address has to be read before reset().
  auto gone = TestServer::listen().value();
  const std::string gone_url = "http://" + gone->address() + "/";
  gone.reset();
  Case cases[] = {
      {"not http", "ws://127.0.0.1/", 1000, ErrorKind::invalid_address},
      {"nothing listens", gone_url, 1000, ErrorKind::connect},
      {"body too long", big.url(), 1000, ErrorKind::io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = c.url;
    HttpOptions options;
    options.max_body = c.max_body;
    auto r = io.run(http_request(io.executor(), req, options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
  }
  HttpRequest bad_method;
  // The address is a good one, so the method alone can make this request fail.
  bad_method.method = "FROB";
  bad_method.url = big.url();
  EXPECT_FALSE(io.run(http_request(io.executor(), bad_method)));
}

TEST(Http, TheRequestIsBoundedOnTheClock) {
  HttpServer server({200, {}, "late"});
  server.stop_answering();
  testing::IoThread io;
  base::FakeClock clock;
  HttpOptions options;
  options.clock = &clock;
  options.timeout = std::chrono::seconds(15);
  HttpRequest req;
  req.url = server.url();
  auto pending =
      asio::co_spawn(io.io(), http_request(io.executor(), req, options), asio::use_future);
  // Both conditions matter: the request has arrived, and the client's timer is waiting on the fake
  // clock. Advancing before the timer is registered could leave it counting from the later time.
  ASSERT_TRUE(testing::eventually(
      [&] { return server.requests().size() == 1 && clock.waiter_count() == 1; }));
  clock.advance(std::chrono::seconds(15) - milliseconds(1));
  // At 14.999 s of fake time the request must still be pending; the 50 ms are real time, in which
  // a timeout fired too early would show.
  EXPECT_EQ(pending.wait_for(milliseconds(50)), std::future_status::timeout);
  clock.advance(milliseconds(1));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().text, "request to " + server.address() + " timed out");
  // A timer left behind after the request ended would still count as a waiter here.
  EXPECT_EQ(clock.waiter_count(), 0u);
}

// Keep-alive through a pool: one connection for many requests, and a
// connection the server closed while idle replaced without an error.
TEST(Http, PoolKeepsConnectionsAliveAndReplacesOnesTheServerClosed) {
  auto server = TestServer::listen().value();
  std::atomic<int> connections{0};
  server->serve([&](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
    ++connections;
    for (;;) {
      auto req = co_await c->read_request();
      if (!req) co_return;
      TestHttpResponse reply{200, {}, "ok"};
      auto sent = co_await c->respond(reply, req->keep_alive);
      // After answering /last the server closes the (idle) connection.
      if (!sent || req->target == "/last") co_return;
    }
  });
  testing::IoThread io;
  HttpPool pool;
  HttpRequest req;
  req.url = "http://" + server->address() + "/x";
  for (int i = 0; i < 3; ++i) {
    auto r = io.run(http_request(io.executor(), req, HttpOptions{}, pool));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(connections.load(), 1);
  // All three requests went over one connection, and it is back in the pool rather than closed or
  // still in use.
  EXPECT_EQ(pool.idle(), 1u);

  HttpRequest last = req;
  last.url = "http://" + server->address() + "/last";
  auto last_on_old = io.run(http_request(io.executor(), last, HttpOptions{}, pool));
  ASSERT_TRUE(last_on_old) << last_on_old.error().text;
  // The count stays at 1, so /last itself used the pooled connection, the one the server closes
  // after answering.
  EXPECT_EQ(connections.load(), 1);
  // The idle connection is now closed by the server: the next request goes
  // on a new one.
  auto replaced = io.run(http_request(io.executor(), req, HttpOptions{}, pool));
  ASSERT_TRUE(replaced) << replaced.error().text;
  EXPECT_EQ(connections.load(), 2);
}

TEST(Http, HttpsChecksTheCertificate) {
  testing::TempDir dir;
  auto cert = testing::make_test_certificate(dir.path());
  ASSERT_TRUE(cert) << cert.error().text;
  TestServer::Options so;
  so.tls = *cert;
  HttpServer server({200, {}, "secret"}, so);
  testing::IoThread io;
  HttpRequest req;
  req.url = server.url("https");
  HttpOptions trusted;
  trusted.ca_file = cert->certificate;
  auto ok = io.run(http_request(io.executor(), req, trusted));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->body, "secret");
  // Same server and request, but with default options: the test certificate is not among the
  // trusted ones, so the failure must come from the TLS check.
  auto refused = io.run(http_request(io.executor(), req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::tls);
}

}  // namespace
}  // namespace halvik::net
