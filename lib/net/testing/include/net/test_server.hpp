#pragma once

// A loopback server for tests and their fake peers: it listens on a port of
// 127.0.0.1 (0: the system picks one), speaks HTTP/1.1 and WebSocket (over
// TLS too, with a certificate of make_test_certificate), and runs on a
// thread of its own. Each accepted connection is handed to the fake's
// handler as a TestConnection, in a task the server owns; destroying the
// server ends those tasks (their waits end with errors) and the thread.
//
//   auto server = TestServer::listen().value();
//   server->serve([](std::shared_ptr<TestConnection> c) -> asio::awaitable<void> {
//     auto req = co_await c->read_request();
//     if (!req || !req->upgrade) co_return;
//     auto accepted = co_await c->accept_websocket(*req);
//     for (; accepted;) {
//       auto frame = co_await c->read();  // echo every message
//       if (!frame || frame->kind == FrameKind::close) break;
//       c->send(frame->data, frame->kind == FrameKind::binary);
//     }
//   });
//   std::string url = "ws://" + server->address() + "/";
//
// Everything of one server runs on its one thread: a fake may keep its state
// there (post() runs a function on it) without locks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/error.hpp"
#include "net/websocket.hpp"

namespace halvik::net::testing {

struct TestHttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool keep_alive = true;
  bool upgrade = false;  // a WebSocket upgrade request
};

struct TestHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One accepted connection: HTTP requests and answers, then (after
// accept_websocket) WebSocket messages. Use it from the server's thread.
// Writes (messages, pings and the close) go out in the order they were made.
class TestConnection {
 public:
  virtual ~TestConnection() = default;

  // The next request; an error once the peer has closed the connection.
  virtual boost::asio::awaitable<Result<TestHttpRequest>> read_request() = 0;
  virtual boost::asio::awaitable<Result<void>> respond(TestHttpResponse response,
                                                       bool keep_alive) = 0;

  // Accepts the upgrade `request` (as read_request gave it).
  virtual boost::asio::awaitable<Result<void>> accept_websocket(const TestHttpRequest& request) = 0;
  // The next message or the peer's close frame.
  virtual boost::asio::awaitable<Result<WebSocketFrame>> read() = 0;
  // Queues a message.
  virtual void send(std::string data, bool binary) = 0;
  // Queues a message and waits until it is written.
  virtual boost::asio::awaitable<Result<void>> write(std::string data, bool binary) = 0;
  virtual boost::asio::awaitable<Result<void>> ping() = 0;
  // Sends a close frame after what is queued and waits for the peer's
  // answer; close() sends one without a status code.
  virtual boost::asio::awaitable<Result<void>> close(std::uint16_t code, std::string reason) = 0;
  virtual boost::asio::awaitable<Result<void>> close() = 0;
  // Ends the TCP connection at once, without a close frame.
  virtual void drop() = 0;
  // A close that stops halfway: sends a close frame after what is queued,
  // reads until the peer's close frame answers it (skipping the peer's
  // messages) and yields that answer, but keeps the TCP connection open,
  // so that the peer stays inside its closing handshake until drop(). For
  // a test that acts while the peer is there. Only on a connection that
  // reads nothing else meanwhile.
  struct CloseHold {
    std::string text_before;        // a text message sent in the close frame's own write
    std::function<void()> on_sent;  // called once the close frame is written
  };
  virtual boost::asio::awaitable<Result<WebSocketFrame>> close_and_hold(std::uint16_t code,
                                                                        std::string reason,
                                                                        CloseHold hold) = 0;
  boost::asio::awaitable<Result<WebSocketFrame>> close_and_hold(std::uint16_t code,
                                                                std::string reason) {
    return close_and_hold(code, std::move(reason), CloseHold{});
  }

  // The peer's close frame (its own, or its answer to ours), once seen.
  virtual std::optional<WebSocketFrame> peer_close() const = 0;
  // When the peer's own close frame arrived (before our answer to it left),
  // once it has.
  virtual std::optional<std::chrono::steady_clock::time_point> peer_close_at() const = 0;
  virtual bool is_open() const = 0;
  virtual std::uint16_t remote_port() const = 0;
};

// PEM files of a self-signed certificate and its key.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// Writes a self-signed certificate for `names` (IP addresses or host names)
// and its key into `dir`.
Result<TlsFiles> make_test_certificate(const std::string& dir,
                                       const std::vector<std::string>& names = {"127.0.0.1",
                                                                                "localhost"});

class TestServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::size_t max_message_size = 16u * 1024u * 1024u;
    std::optional<TlsFiles> tls;  // speak TLS with this certificate
  };
  using Handler = std::function<boost::asio::awaitable<void>(std::shared_ptr<TestConnection>)>;

  // Listens; nothing is served before serve().
  static Result<std::unique_ptr<TestServer>> listen(Options options);
  static Result<std::unique_ptr<TestServer>> listen() { return listen(Options{}); }
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the thread and hands every accepted connection to `handler`;
  // with `one_at_a_time` the next connection is accepted once the handler
  // of the previous one has returned. Call once.
  void serve(Handler handler, bool one_at_a_time = false);
  // Blocks until the server stops accepting (its listener failed).
  void wait();

  std::uint16_t port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

  // The server's executor (one thread).
  boost::asio::any_io_executor executor() const;
  // Runs `f` on the server's thread.
  void post(std::function<void()> f);
  // Runs a task of the server's on its thread; it ends with the server.
  void spawn(std::string name, std::function<boost::asio::awaitable<void>()> make);

  // For a process that forks with the server listening: call with `prepare`
  // before fork(), then with `parent` or `child` in each process.
  enum class Fork { prepare, parent, child };
  void notify_fork(Fork phase);

  struct Impl;  // implementation detail

 private:
  explicit TestServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvik::net::testing
