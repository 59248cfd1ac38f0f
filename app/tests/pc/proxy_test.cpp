/*
 * Tests the browser's proxy on two levels: address and request parsing through plain function
 * calls, and a running proxy through real loopback sockets. In the socket tests the proxy's
 * coroutines run on the fixture's io_context and thread, the test body plays the client with
 * blocking sockets on a second context, and small servers on threads of their own play the
 * upstream. start() has to come before client() or open_tunnel(), as the port is known only from
 * the running handle. Servers are declared before the client sockets in a test body, so the
 * clients close first and a server blocked in a read can end.
 */
#include "browser/proxy.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "loopback_upstream.hpp"
#include "testing/core/log_capture.hpp"

namespace halvik::browser {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using pc::testing::Upstream;

// Counts text that does not parse as a failure of its own, so that a row expecting false cannot
// pass just because its address was malformed.
bool pub(const std::string& text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a && is_public_address(*a);
}

TEST(ProxyAddresses, AllowAndDenyTable) {
  struct Case {
    std::string address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.1.2.3", false},
      {"10.0.0.1", false},
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.1.1", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.0.0.9", false},
      {"192.0.1.1", true},
      {"192.0.2.55", false},
      {"192.88.99.1", true},
      {"192.168.1.1", false},
      {"198.17.255.255", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.20.0.1", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"203.0.114.1", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"223.255.255.255", true},
      // IPv6
      {"2606:4700:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"2001:db8::1", false},
      {"2001:1ff::1", false},
      {"2001::1", false},
      {"2001:200::1", true},
      {"2002:c000:0204::1", false},
      {"::8.8.8.8", false},
      {"4000::1", false},
      {"3fff:ffff::1", true},
      // IPv4-mapped
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pub(c.address), c.allowed) << c.address;
  // The parser takes bare addresses only. Brackets have to be gone before it is called, as
  // parse_host_port leaves them out of the host it returns.
  EXPECT_FALSE(IpAddress::parse("example.com"));
  EXPECT_FALSE(IpAddress::parse("1.2.3"));
  EXPECT_FALSE(IpAddress::parse("[::1]"));
  EXPECT_EQ(IpAddress::parse("::ffff:1.2.3.4")->text(), "::ffff:1.2.3.4");
}

// The split is at the last colon, so "::1:80" gives host "::1" and port 80. The port is digits
// only and at most 65535; 0 passes here. "a:0000080" is refused for its length, although its value
// would fit.
TEST(ProxyParsing, ConnectTargets) {
  using HP = std::optional<std::pair<std::string, uint16_t>>;
  struct Case {
    std::string text;
    HP expected;
  };
  const std::vector<Case> cases = {
      {"example.com:443", HP{{"example.com", 443}}},
      {"[2001:db8::1]:8443", HP{{"2001:db8::1", 8443}}},
      {"::1:80", HP{{"::1", 80}}},
      {"a:0", HP{{"a", 0}}},
      {"a:65535", HP{{"a", 65535}}},
      {"a:65536", std::nullopt},
      {"a:", std::nullopt},
      {":443", std::nullopt},
      {"[]:443", std::nullopt},
      {"example.com", std::nullopt},
      {"a:+1", std::nullopt},
      {"a:1x", std::nullopt},
      {"a:0000080", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_port(c.text), c.expected) << c.text;
}

TEST(ProxyParsing, PlainTargetsAndForwardedHead) {
  struct Case {
    std::string target, version;
    // Empty when the target has to be refused; port and line are then not compared.
    std::optional<std::string> host;
    uint16_t port;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"http://example.com/a/b?x=1#frag", "HTTP/1.1", "example.com", 80,
       "GET /a/b?x=1 HTTP/1.1\r\n"},
      {"http://example.com", "HTTP/1.0", "example.com", 80, "GET / HTTP/1.0\r\n"},
      {"http://example.com:8080/?", "HTTP/1.1", "example.com", 8080, "GET /? HTTP/1.1\r\n"},
      {"HTTP://Example.com/", "HTTP/1.1", "Example.com", 80, "GET / HTTP/1.1\r\n"},
      {"http://[::1]:81/x", "HTTP/1.1", "::1", 81, "GET /x HTTP/1.1\r\n"},
      {"https://example.com/", "HTTP/1.1", std::nullopt, 0, ""},
      {"/just/a/path", "HTTP/1.1", std::nullopt, 0, ""},
      {"ftp://example.com/", "HTTP/1.1", std::nullopt, 0, ""},
      {"http://example.com/", "HTTP", std::nullopt, 0, ""},
      {"http://example.com/", "http/1.1", std::nullopt, 0, ""},
      {"http://example.com/", "", std::nullopt, 0, ""},
      {"http:///nohost", "HTTP/1.1", std::nullopt, 0, ""},
      {"http://example.com:99999/", "HTTP/1.1", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    auto t = parse_plain_target("GET", c.target, c.version);
    if (!c.host) {
      EXPECT_FALSE(t) << c.target;
      continue;
    }
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->host, *c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->request_line, c.line);
  }

  // Covers what a header filter can get wrong: names in lower case, blanks around CONNECTION, and
  // a name that merely contains "Connection". Four headers go, X-Connection-Id stays because whole
  // names are compared, and Accept keeps its odd spacing. One "Connection: close" is added before
  // the blank line.
  const std::string head =
      "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n"
      "keep-alive: 300\r\n CONNECTION : upgrade\r\nProxy-Authorization: Basic eA==\r\n"
      "X-Connection-Id: 7\r\nAccept:  */* \r\n\r\n";
  EXPECT_EQ(forward_head(head, "GET / HTTP/1.1\r\n"),
            "GET / HTTP/1.1\r\nHost: example.com\r\nX-Connection-Id: 7\r\nAccept:  */* \r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(proxy_error_text("403 Forbidden"),
            "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Holds one proxy per test. client_io_ is never run: the client sockets only make blocking calls
// on the test's thread, so a client that waits does not hold up the proxy's thread.
class ProxyLoopback : public ::testing::Test {
 protected:
  // Clients connect as soon as this returns, so the port has to be listening by then. Call it once
  // per test: assigning to thread_ while it is joinable would terminate the program. A failed
  // ASSERT leaves only this function, not the test that called it.
  void start(AddressFilter allow, ProxyOptions options = {}) {
    auto proxy = start_proxy(io_.get_executor(), std::move(allow), options);
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = std::move(*proxy);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The order matters. stop() needs io_ still running, then the work guard goes so that run() can
  // return, and only then can the join end. After a test that stopped or released the proxy
  // itself, just the last two steps are left.
  void TearDown() override {
    if (proxy_) stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Runs the proxy's stop coroutine on the io_ thread and blocks until its completion handler sets
  // the promise. Called from the io_ thread it would wait for itself. The handle is reset only
  // afterwards, since the coroutine belongs to the object it points to.
  void stop() {
    std::promise<void> done;
    asio::co_spawn(io_, proxy_->stop(), [&](std::exception_ptr) { done.set_value(); });
    done.get_future().wait();
    proxy_.reset();
  }
  tcp::socket client() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_->port()));
    return s;
  }
  // Sends `request` (then half-closes when asked) and reads to the end.
  std::string exchange(const std::string& request, bool half_close = false) {
    auto s = client();
    asio::write(s, asio::buffer(request));
    // Ends only the sending side, so the proxy's answer can still be read.
    if (half_close) s.shutdown(tcp::socket::shutdown_send);
    return read_all(s);
  }
  // Stops at any error, so a reset also returns what had come so far. The result alone does not
  // tell a clean end from a reset.
  static std::string read_all(tcp::socket& s) {
    std::string out;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf.data(), n);
    }
    return out;
  }

  asio::io_context io_;
  // Keeps run() from returning while the proxy has nothing pending, so that stop() still finds a
  // running context.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context client_io_;
  std::unique_ptr<ProxyHandle> proxy_;
  std::thread thread_;
};

const std::string kBad =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool allow_all(const IpAddress&) { return true; }

TEST_F(ProxyLoopback, PlainRequestIsForwardedInOriginForm) {
  Upstream up("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  start(&allow_all);
  std::string host = "127.0.0.1:" + std::to_string(up.port());
  auto answer = exchange("GET http://" + host + "/page?q=1#f HTTP/1.1\r\nHost: " + host +
                         "\r\nProxy-Connection: keep-alive\r\nX-Connection-Id: 3\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  // The upstream stores what it read before it sends its answer, so the record is complete once
  // the answer has arrived.
  EXPECT_EQ(up.received(), "GET /page?q=1 HTTP/1.1\r\nHost: " + host +
                               "\r\nX-Connection-Id: 3\r\nConnection: close\r\n\r\n");
}

// The early bytes leave in the same write as the head, so the proxy may read them together with
// it. It then has to pass them to the upstream after the blank line and not drop them. The last
// word of the CONNECT line is deliberately no HTTP version, and the tunnel opens all the same.
TEST_F(ProxyLoopback, ConnectTunnelCarriesBothWaysWithLeftover) {
  Upstream up("", /*echo=*/true);
  start(&allow_all);
  auto s = client();
  std::string request =
      "CONNECT 127.0.0.1:" + std::to_string(up.port()) + " whatever\r\nHost: x\r\n\r\nearly bytes";
  asio::write(s, asio::buffer(request));
  std::string got;
  std::array<char, 256> buf;
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // Other tests in this group use 39 as a bare number for this answer's length.
  ASSERT_EQ(established.size(), 39u);
  // A read may return any part of the data, so this goes on until 39 + 11 = 50 bytes are in, the
  // answer and "early bytes".
  while (got.size() < established.size() + 11) {
    got.append(buf.data(), s.read_some(asio::buffer(buf)));
  }
  EXPECT_EQ(got, established + "early bytes");
  asio::write(s, asio::buffer(std::string("ping")));
  std::string echo;
  while (echo.size() < 4) echo.append(buf.data(), s.read_some(asio::buffer(buf)));
  EXPECT_EQ(echo, "ping");
  // The half-close travels through the tunnel: the echo server's read ends, it shuts its socket
  // down, and that end comes back with no further bytes.
  s.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_all(s), "");
}

TEST_F(ProxyLoopback, RefusalsAnd400Answers) {
  Upstream up("HTTP/1.1 200 OK\r\n\r\n");
  // With the real address rule the running upstream is itself a forbidden target, so a request
  // that slipped through would show up in received().
  start([](const IpAddress& a) { return is_public_address(a); });
  const std::string port = std::to_string(up.port());
  struct Case {
    std::string request;
    std::string answer;
  };
  // The 403 rows have a target that parses but may not be reached: loopback in several spellings,
  // a name that resolves to it, and a name that does not resolve at all. The 400 rows fail
  // earlier, on the request itself, among them one with bytes in a header that are not valid
  // UTF-8.
  const std::vector<Case> cases = {
      {"CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n", kForbidden},
      {"GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\n\r\n", kForbidden},
      {"GET http://[::1]:" + port + "/ HTTP/1.1\r\n\r\n", kForbidden},
      {"connect [::ffff:127.0.0.1]:" + port + " HTTP/1.1\r\n\r\n", kForbidden},
      {"CONNECT localhost:" + port + " HTTP/1.1\r\n\r\n", kForbidden},
      {"CONNECT nowhere.invalid:80 HTTP/1.1\r\n\r\n", kForbidden},
      {"CONNECT 127.0.0.1 HTTP/1.1\r\n\r\n", kBad},
      {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", kBad},
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", kBad},
      {"GET http://example.com/ FTP/1.0\r\n\r\n", kBad},
      {"GET http://example.com/\r\n\r\n", kBad},
      {"\r\n\r\n", kBad},
      {"GET http://example.com/ HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", kBad},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
  EXPECT_EQ(up.received(), "");
  // A client that closes before the end of its head.
  EXPECT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\n", true), kBad);
  // A head that grows past the limit.
  EXPECT_EQ(exchange("GET http://example.com/ HTTP/1.1\r\nX: " + std::string(70000, 'a')), kBad);
}

TEST_F(ProxyLoopback, SlowHeadGets400AfterTheLimit) {
  ProxyOptions options;
  // The client sends one line without the closing blank line and keeps its side open, so only this
  // limit can end the wait.
  options.head_limit = std::chrono::milliseconds(200);
  start(&allow_all, options);
  auto s = client();
  asio::write(s, asio::buffer(std::string("GET http://example.com/ HTTP/1.1\r\n")));
  EXPECT_EQ(read_all(s), kBad);
}

TEST_F(ProxyLoopback, StopClosesThePortAndOpenTunnels) {
  Upstream up("", /*echo=*/true);
  start(&allow_all);
  // Has to be read before stop(), which resets proxy_.
  const uint16_t port = proxy_->port();
  auto s = client();
  asio::write(s,
              asio::buffer("CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n"));
  std::array<char, 64> buf;
  // The established answer is 39 bytes long. Taking all of it shows that the tunnel is open before
  // stop(), and leaves nothing over for the check that follows.
  size_t got = 0;
  while (got < 39) got += s.read_some(asio::buffer(buf));
  stop();
  EXPECT_EQ(read_all(s), "");  // the tunnel was cut
  tcp::socket again(client_io_);
  boost::system::error_code ec;
  again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

// A loopback upstream that sends `size` bytes of a counting pattern to each
// connection, then ends it: cleanly (FIN), or by a reset when asked. It
// records how each send loop ended.
class Streamer {
 public:
  Streamer(size_t size, bool reset) : size_(size), reset_(reset) {}
  uint16_t port() const { return server_.port(); }
  // Connections whose sending failed before the end (the proxy closed them).
  int cut_short() const { return cut_short_.load(); }
  int finished() const { return finished_.load(); }

 private:
  void serve_one(tcp::socket& s) {
    boost::system::error_code ec;
    size_t sent = 0;
    while (sent < size_ && !ec) {
      const size_t n = std::min(block_.size(), size_ - sent);
      // The value depends on the offset in the whole stream, not in the block: the second block
      // starts with 65536 % 251 = 25. As 251 is odd, the pattern does not line up with buffers
      // whose size is a power of two, so a lost or swapped block shows.
      for (size_t i = 0; i < n; ++i) block_[i] = static_cast<char>((sent + i) % 251);
      sent += asio::write(s, asio::buffer(block_.data(), n), ec);
    }
    if (ec) {
      ++cut_short_;
    } else if (reset_) {
      // Lingering with a time of zero makes close() send a reset and discard unsent data in place
      // of the normal end.
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
    } else {
      s.shutdown(tcp::socket::shutdown_send, ec);
      // Keep the connection until the proxy has taken everything.
      std::array<char, 64> sink;
      while (!ec) s.read_some(asio::buffer(sink), ec);
    }
    ++finished_;
  }
  size_t size_;
  bool reset_;
  // One block can serve all connections because LoopbackServer handles them one after another.
  std::vector<char> block_ = std::vector<char>(size_t{1} << 16);
  std::atomic<int> cut_short_{0};
  std::atomic<int> finished_{0};
  // Has to stay last: building it starts the thread that calls serve_one(), which uses the fields
  // above.
  pc::testing::LoopbackServer server_{[this](tcp::socket& s) { serve_one(s); }};
};

// Whether `data` is the streamer's pattern from its first byte.
bool is_pattern(const std::string& data) {
  // Empty data passes too, so a caller that needs bytes to have arrived checks the size as well.
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != static_cast<char>(i % 251)) return false;
  }
  return true;
}

// Reads exactly the 39 bytes of the answer. A streamer starts sending at once, and a larger read
// here would swallow the first bytes of its pattern.
tcp::socket open_tunnel(asio::io_context& io, uint16_t proxy_port, uint16_t target_port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
  asio::write(
      s, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n\r\n"));
  std::array<char, 39> established;
  asio::read(s, asio::buffer(established));
  EXPECT_EQ(std::string(established.data(), established.size()),
            "HTTP/1.1 200 Connection Established\r\n\r\n");
  return s;
}

TEST_F(ProxyLoopback, TunnelCarriesMegabytesBothWaysInOrderAndHalfCloses) {
  Upstream up("", /*echo=*/true);
  start(&allow_all);
  auto s = open_tunnel(client_io_, proxy_->port(), up.port());
  // More than the pipes and socket buffers hold, so that both directions
  // wait for room on the way.
  std::string sent(size_t{24} << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
  // Writing and reading have to go on together. The echo comes back while data is still being
  // sent; if one thread wrote all 24 MiB first, the way back would fill up, the echo server would
  // stop reading and the write would never end.
  std::thread writer([&] {
    asio::write(s, asio::buffer(sent));
    // This is what lets read_all() finish: the upstream sees the end of the stream, stops echoing
    // and closes.
    s.shutdown(tcp::socket::shutdown_send);
  });
  const std::string echoed = read_all(s);
  writer.join();
  EXPECT_EQ(echoed.size(), sent.size());
  // EXPECT_EQ would print both 24 MiB strings on a failure.
  EXPECT_TRUE(echoed == sent);
  EXPECT_NE(up.received().size(), 0u);
}

TEST_F(ProxyLoopback, DownloadThroughTheTunnelEndsWithTheUpstream) {
  struct Case {
    std::string name;
    bool upstream_resets;
  };
  const std::vector<Case> cases = {{"clean end", false}, {"upstream reset", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t size = size_t{8} << 20;
    Streamer streamer(size, c.upstream_resets);
    // Both cases share one proxy, so the second also shows that it still works after the first.
    if (!proxy_) start(&allow_all);
    auto s = open_tunnel(client_io_, proxy_->port(), streamer.port());
    const std::string got = read_all(s);
    EXPECT_TRUE(is_pattern(got));
    // A reset may discard what was still on its way; a clean end never does.
    if (!c.upstream_resets) {
      EXPECT_EQ(got.size(), size);
    } else {
      EXPECT_LE(got.size(), size);
    }
  }
}

TEST_F(ProxyLoopback, ClientThatLeavesMidDownloadEndsTheUpstreamAndTheProxyGoesOn) {
  Streamer streamer(size_t{1} << 30, /*reset=*/false);
  start(&allow_all);
  {
    auto s = open_tunnel(client_io_, proxy_->port(), streamer.port());
    std::string head(size_t{1} << 20, '\0');
    asio::read(s, asio::buffer(head));
    EXPECT_TRUE(is_pattern(head));
    // Leave with a reset while the pipes and buffers are full.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }
  // The proxy closes its side of the upstream: its sending fails long before
  // the gigabyte is through.
  for (int i = 0; i < 3000 && streamer.cut_short() == 0; ++i) {
    // With 3000 rounds of 10 ms the test waits about 30 seconds before the check below fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(streamer.cut_short(), 1);
  // And the proxy still serves.
  Upstream up("", /*echo=*/true);
  auto again = open_tunnel(client_io_, proxy_->port(), up.port());
  asio::write(again, asio::buffer(std::string("ping")));
  std::array<char, 4> pong;
  asio::read(again, asio::buffer(pong));
  EXPECT_EQ(std::string(pong.data(), 4), "ping");
}

TEST_F(ProxyLoopback, StopCutsATunnelInFullFlow) {
  Streamer streamer(size_t{1} << 30, /*reset=*/false);
  start(&allow_all);
  auto s = open_tunnel(client_io_, proxy_->port(), streamer.port());
  std::string head(size_t{1} << 20, '\0');
  asio::read(s, asio::buffer(head));
  // The client reads no more: the tunnel waits for room towards it.
  stop();
  const std::string rest = read_all(s);
  // What already lay in the buffers may still arrive, so the rest need not be empty. Less than 512
  // MiB of the 1 GiB shows that the stream was cut.
  EXPECT_LT(rest.size(), size_t{1} << 29);
}

TEST_F(ProxyLoopback, ReleasingTheHandleStopsTheProxy) {
  start(&allow_all);
  const uint16_t port = proxy_->port();
  // There is no coroutine to wait for here, so the loop below polls the port until a connection is
  // refused. io_ keeps running meanwhile because of work_.
  proxy_.reset();
  // The listener ends by itself; the port closes soon after.
  boost::system::error_code ec;
  for (int i = 0; i < 3000; ++i) {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ec);
}

namespace load {

// Accepts every connection and keeps it open until it goes: the far end of
// many idle tunnels.
class HoldingServer {
 public:
  // The first accept is queued before the thread starts, so run() finds work and does not return
  // at once.
  HoldingServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HoldingServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      held_.clear();
    });
    io_.stop();
    // The handlers use acceptor_ and held_, so the thread has to end before these members are
    // destroyed.
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // Each accepted connection queues the next accept, so one is pending at a time and an error
    // ends the chain. While the server runs, held_ is touched on the io_ thread only and needs no
    // lock.
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::thread thread_;
};

}  // namespace load

// Another local user holding many connections open, half of them without
// ever finishing a request head, and hundreds of idle tunnels: the proxy
// stays below its caps and a good request is still answered at once.
TEST_F(ProxyLoopback, ManyIdleConnectionsAndTunnelsLeaveRoomForAGoodRequest) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Client, proxy and far end all live in this process. A tunnel takes at least four sockets and
  // an idle connection up to two, so 500 * 4 + 2000 * 2 = 6000 descriptors have to fit.
  if (limit.rlim_max < 8192) GTEST_SKIP() << "too few descriptors allowed for the load";
  const rlimit before = limit;
  // Raises the soft limit if it is lower and leaves a higher one alone; up to the hard limit this
  // needs no privilege.
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  load::HoldingServer far;
  Upstream good("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ProxyOptions options;
  start(&allow_all, options);

  constexpr int kTunnels = 500;
  constexpr int kIdle = 2000;
  std::vector<tcp::socket> tunnels;
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(far.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  // All requests go out before any answer is read, so that the tunnels open side by side.
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(client());
    asio::write(tunnels.back(), asio::buffer(connect));
  }
  for (auto& t : tunnels) {
    std::string got(established.size(), '\0');
    asio::read(t, asio::buffer(got));
    ASSERT_EQ(got, established);
  }
  std::vector<tcp::socket> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(client());
    // Even ones send a first line without the blank line that ends a head; odd ones send nothing.
    if (i % 2 == 0)
      asio::write(idle.back(), asio::buffer(std::string("GET http://a/ HTTP/1.1\r\n")));
  }

  // The proxy has taken every one of them from its queue.
  while (proxy_->counts().taken < static_cast<size_t>(kTunnels + kIdle)) {
    // Without waiting for all 2500, the request below could be timed while part of the load still
    // sits in the listen queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto asked = std::chrono::steady_clock::now();
  const std::string host = "127.0.0.1:" + std::to_string(good.port());
  auto answer = exchange("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_LT(took, std::chrono::seconds(1));

  // Taken while the load is still on, since the lower bound on open connections needs the tunnels
  // open.
  const ProxyCounts counts = proxy_->counts();
  EXPECT_LE(counts.most_connections, options.max_connections);
  EXPECT_LE(counts.most_unfinished_heads, options.max_unfinished_heads);
  EXPECT_GE(counts.connections, static_cast<size_t>(kTunnels));  // every tunnel still open
  EXPECT_GT(counts.pushed_out, 0u);

  // Each tunnel still carries bytes: the last one made still reaches the far end.
  boost::system::error_code ec;
  asio::write(tunnels.back(), asio::buffer(std::string("x")), ec);
  EXPECT_FALSE(ec);

  tunnels.clear();
  idle.clear();
  stop();
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// A refusal is a debug line that names the reason only, never where the
// browser went.
TEST_F(ProxyLoopback, RefusalLogLineIsDebugWithTheReasonOnly) {
  halvik::testing::LogCapture capture;
  // Refuses every address, so the proxy never tries to reach 10.1.2.3.
  start([](const IpAddress&) { return false; });
  EXPECT_EQ(exchange("CONNECT 10.1.2.3:443 HTTP/1.1\r\n\r\n"), kForbidden);
  EXPECT_EQ(exchange("GET http://10.1.2.3:8080/secret?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
            kForbidden);
  // Ends the proxy's work before the captured lines are read.
  stop();
  std::vector<std::string> refusals;
  for (const auto& line : capture.lines()) {
    if (line.find("refused") != std::string::npos) refusals.push_back(line);
  }
  // Only when debug lines are on, and then as one debug line each.
  ASSERT_EQ(refusals.size(), core::debug_enabled() ? 2u : 0u);
  for (const auto& line : refusals) {
    EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
    EXPECT_NE(line.find("proxy refused a connection: not a public address"), std::string::npos)
        << line;
    EXPECT_EQ(line.find("10.1.2.3"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace halvik::browser
