// The engine's HTTP client on loopback: an answer of any status, a refused
// connection told apart from a server that does not answer in time, and
// addresses that are not HTTP.

#include "engine/engine_http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/engine_fixture.hpp"

namespace halvik::engine {
namespace {

using namespace std::chrono_literals;

// A listening socket on a free loopback port; nothing is accepted unless a
// test does so.
class Listener {
 public:
  // Binding port 0 lets the kernel pick a free port. Since the socket listens from here on, the
  // kernel completes incoming connections by itself, even if a test never calls accept().
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // The kernel chose the port number, so it has to be read back before url() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(EngineHttp, AnswersOfAnyStatus) {
  Listener server;
  std::string request;
  // The server side needs its own thread, because post_json() blocks the test until the reply has
  // come.
  std::thread answer([&] {
    int conn = ::accept(server.fd(), nullptr, nullptr);
    char buf[4096];
    // TCP may deliver the head and the body in separate pieces, so reading goes on until both the
    // blank line and the JSON body are there. A closed or failed connection ends the loop, so
    // join() below cannot hang on it.
    while (request.find("\r\n\r\n") == std::string::npos ||
           request.find("{\"a\":1}") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // The content-length of 7 is the length of "loading" and must change along with that text.
    const std::string reply =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 7\r\nconnection: close\r\n\r\nloading";
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(conn);
  });
  auto client = HttpClient::make(5s);
  ASSERT_TRUE(client) << client.error();
  HttpOutcome outcome = client->post_json(server.url("/v1/chat/completions"), R"({"a":1})");
  // Joining first makes `request` readable here without a lock, and it comes before the first
  // ASSERT that could leave the test after the call.
  answer.join();
  auto* reply = std::get_if<HttpReply>(&outcome);
  ASSERT_NE(reply, nullptr) << std::get<HttpFailure>(outcome).text;
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "loading");
  // rfind() from position 0 is a prefix test: the request line must open the request, not just
  // occur in it.
  EXPECT_EQ(request.rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << request;
}

TEST(EngineHttp, RefusedIsNotATimeOut) {
  // The kernel refuses a connection to a bound port without a listener at once, so the failure
  // must come back as connect_failed, not as the 2 second limit running out.
  testing::ReservedPort reserved;  // bound, never listening
  const uint16_t port = reserved.port();
  auto client = HttpClient::make(2s);
  ASSERT_TRUE(client);
  HttpOutcome outcome = client->get("http://127.0.0.1:" + std::to_string(port) + "/v1/models");
  auto* failure = std::get_if<HttpFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, HttpFailure::Kind::connect_failed);
  EXPECT_FALSE(failure->text.empty());
}

TEST(EngineHttp, ASilentServerTimesOut) {
  Listener server;  // the connection lands in the backlog; nobody answers
  auto client = HttpClient::make(300ms);
  ASSERT_TRUE(client);
  // The connection itself succeeds here, so what ends the call is the 300 ms limit on waiting for
  // an answer.
  HttpOutcome outcome = client->get(server.url("/v1/models"));
  auto* failure = std::get_if<HttpFailure>(&outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, HttpFailure::Kind::timed_out);
}

TEST(EngineHttp, OnlyHttpAddresses) {
  auto client = HttpClient::make(1s);
  ASSERT_TRUE(client);
  // Two foreign schemes and a text without any scheme: each must fail as `other`, so that a wrong
  // address is not mistaken for a server that is down or slow.
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "not a url"}) {
    HttpOutcome outcome = client->get(url);
    auto* failure = std::get_if<HttpFailure>(&outcome);
    ASSERT_NE(failure, nullptr) << url;
    EXPECT_EQ(failure->kind, HttpFailure::Kind::other) << url;
  }
}

TEST(EngineHttp, StatusWithReason) {
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  // 299 has no standard reason phrase, so the number stands alone, without a trailing space.
  EXPECT_EQ(status_with_reason(299), "299");
}

}  // namespace
}  // namespace halvik::engine
