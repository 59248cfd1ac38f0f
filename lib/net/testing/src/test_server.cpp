/*
 * Runs a fake HTTP/1.1 and WebSocket peer on one io_context thread and makes certificates for its
 * TLS mode. listen() binds the port and loads the certificate; serve() starts the accept loop and
 * the thread, and each accepted socket, after the TLS handshake if there is one, becomes a
 * Connection given to the handler. A Connection starts on its HTTP stream and moves it into a
 * WebSocket stream in accept_websocket(). The fake's messages, pings and closes then go through
 * one queue, which pump() starts and written() advances. No lock guards this state, so it belongs
 * to the server's thread.
 */
#include "net/test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>

#include "base/task_scope.hpp"

namespace halvik::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Makes a co_await yield the error code as the first element of a tuple instead of throwing, so
// callers unpack it and decide for themselves.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Error io_error(const char* what, const beast::error_code& ec) {
  return Error(ErrorKind::io, std::string(what) + ": " + ec.message(), ec.message());
}

// One WebSocket frame as it came (the payload unmasked).
struct RawFrame {
  // The low four bits of the first byte; the FIN bit is not kept.
  std::uint8_t opcode = 0;
  std::string payload;
};

// The frame at the start of `in`: the bytes it takes, 0 while it is not
// all there.
std::size_t parse_raw_frame(const std::string& in, RawFrame& out) {
  // char may be signed: without the cast a byte above 0x7f would sign-extend and spoil the shifts
  // below.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  if (in.size() < 2) return 0;
  std::size_t at = 2;
  std::uint64_t len = byte(1) & 0x7f;
  // A seven-bit length of 126 means that the real length follows in two bytes, 127 that it follows
  // in eight, most significant first. The bytes 0x01 0x00 give (1 << 8) | 0 = 256.
  if (len >= 126) {
    const std::size_t ext = len == 126 ? 2 : 8;
    if (in.size() < at + ext) return 0;
    len = 0;
    for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | byte(at + i);
    at += ext;
  }
  // XOR with a zero mask changes nothing, so unmasked frames can take the same path as masked
  // ones.
  std::uint8_t mask[4] = {0, 0, 0, 0};
  if ((byte(1) & 0x80) != 0) {
    if (in.size() < at + 4) return 0;
    for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(at + i);
    at += 4;
  }
  // `at` never exceeds in.size() here, so the subtraction cannot wrap, while `at + len` could
  // overflow with a huge 64-bit length.
  if (in.size() - at < len) return 0;
  out.opcode = byte(0) & 0x0f;
  out.payload = in.substr(at, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < out.payload.size(); ++i)
    out.payload[i] = static_cast<char>(static_cast<std::uint8_t>(out.payload[i]) ^ mask[i % 4]);
  // Header, mask and payload together: a masked frame with two payload bytes takes 2 + 4 + 2 = 8.
  // A complete frame is at least 2 bytes, so 0 stays free to mean "not all there".
  return at + static_cast<std::size_t>(len);
}

// One connection over plain TCP or TLS, depending on Stream. Coroutines and completion callbacks
// hold a shared_ptr to it, so it outlives a handler that lets go of its pointer while an operation
// is running.
template <class Stream>
class Connection final : public TestConnection,
                         public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, std::size_t max_message, std::uint16_t remote_port)
      : stream_(std::move(stream)), max_message_(max_message), remote_port_(remote_port) {}

  asio::awaitable<Result<TestHttpRequest>> read_request() override {
    if (!stream_) co_return Error(ErrorKind::closed, "the connection speaks WebSocket");
    auto self = this->shared_from_this();
    http::request_parser<http::string_body> parser;
    // 64 MiB. A larger body makes the read below fail, which the caller sees as ErrorKind::closed.
    // This limit is separate from max_message_, which applies to WebSocket messages.
    parser.body_limit(64u * 1024u * 1024u);
    // A read may take in bytes past the end of this request. They stay in the member buffer_, and
    // the next read_request() starts with them.
    auto [ec, n] = co_await http::async_read(*stream_, buffer_, parser, kTuple);
    if (ec) co_return Error(ErrorKind::closed, "HTTP read: " + ec.message(), ec.message());
    // Kept in the member because accept_websocket() answers this stored request and ignores its
    // argument; the last request read is thus the one that gets upgraded.
    request_ = parser.release();
    TestHttpRequest out;
    out.method = std::string(request_.method_string());
    out.target = std::string(request_.target());
    for (const auto& f : request_) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Assignment, not insertion: of a header sent twice the last value is kept.
      out.headers[name] = std::string(f.value());
    }
    out.body = request_.body();
    out.keep_alive = request_.keep_alive();
    out.upgrade = websocket::is_upgrade(request_);
    co_return out;
  }

  asio::awaitable<Result<void>> respond(TestHttpResponse response, bool keep_alive) override {
    if (!stream_) co_return Error(ErrorKind::closed, "the connection speaks WebSocket");
    auto self = this->shared_from_this();
    http::response<http::string_body> res;
    res.result(static_cast<unsigned>(response.status));
    res.version(11);
    // set() replaces a field of the same name, so a name listed twice goes out once, with its last
    // value.
    for (const auto& [k, v] : response.headers) res.set(k, v);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(*stream_, res, kTuple);
    if (ec) co_return io_error("HTTP write", ec);
    if (!keep_alive) {
      beast::error_code ignored;
      // Shuts down only the sending side: the peer sees the end of the stream after the response,
      // and what it still sends can be read.
      beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    co_return Ok();
  }

  asio::awaitable<Result<void>> accept_websocket(const TestHttpRequest&) override {
    if (!stream_) co_return Error(ErrorKind::closed, "the connection speaks WebSocket");
    auto self = this->shared_from_this();
    ws_.emplace(std::move(*stream_));
    // A moved-from optional still counts as engaged. The reset is what makes read_request() and
    // respond() refuse from here on.
    stream_.reset();
    ws_->read_message_max(max_message_);
    // Turns off Beast's handshake and idle timeouts and its keep-alive pings, so that a peer that
    // stays silent during a test is neither pinged nor disconnected by the stream itself.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    // Each message goes out as one frame instead of being split to fit the write buffer.
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(16384);
    // Called when a close frame arrives, before the stream answers it.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      // The first arrival time is kept. Capturing a bare `this` is enough, as the callback is
      // stored in ws_, a member of this object.
      if (kind == websocket::frame_type::close && !peer_close_at_) {
        peer_close_at_ = std::chrono::steady_clock::now();
      }
    });
    auto [ec] = co_await ws_->async_accept(request_, kTuple);
    if (ec) {
      // Also completes whatever was queued before the upgrade with operation_aborted, since it can
      // no longer be sent.
      drop();
      co_return Error(ErrorKind::upgrade, "WebSocket accept: " + ec.message(), ec.message());
    }
    // Both flags must be set before pump(): without accepted_ it returns at once, and without
    // open_ it fails the queue. The call starts what was queued while the handshake was still
    // running.
    accepted_ = true;
    open_ = true;
    pump();
    co_return Ok();
  }

  asio::awaitable<Result<WebSocketFrame>> read() override {
    if (!ws_) co_return Error(ErrorKind::closed, "not a WebSocket");
    auto self = this->shared_from_this();
    // Once our close is under way a read waits for it to end instead: a
    // Beast read begun then can find the peer's answer already buffered and
    // wait for the write lock that the close holds while the close waits
    // for the read. The close reads the answer itself.
    if (closing_) {
      // The timer is set to the far end of time and ends only by cancel(), so the wait's error is
      // the expected signal. close_done_ is tested first because a wait begun after that cancel
      // would never end.
      if (!close_done_) {
        auto [ignored] = co_await close_ended_->async_wait(kTuple);
        (void)ignored;
      }
      co_return Error(ErrorKind::closed, "WebSocket read: the connection was closed");
    }
    // A fresh buffer for each read, because async_read appends to what is there; f.data then holds
    // exactly one message.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, kTuple);
    // The closing handshake is complete. The peer's close frame is returned as a result, not an
    // error, so a reading loop has to check the frame's kind.
    if (ec == websocket::error::closed) {
      note_peer_close();
      open_ = false;
      co_return *peer_close_;
    }
    if (ec) {
      open_ = false;
      co_return Error(ErrorKind::closed, "WebSocket read: " + ec.message(), ec.message());
    }
    WebSocketFrame f;
    f.kind = ws_->got_text() ? FrameKind::text : FrameKind::binary;
    f.data = beast::buffers_to_string(buffer.data());
    co_return f;
  }

  // Returns at once and reports no failure: without a `done` callback an item that cannot be sent
  // is dropped silently.
  void send(std::string data, bool binary) override {
    Outgoing o;
    o.data = std::move(data);
    o.binary = binary;
    enqueue(std::move(o));
  }

  asio::awaitable<Result<void>> write(std::string data, bool binary) override {
    Outgoing o;
    o.data = std::move(data);
    o.binary = binary;
    // The item joins the queue when `done` is awaited, not here. A write() whose result is never
    // awaited therefore sends nothing.
    auto done = awaited(std::move(o));
    auto [ec] = co_await std::move(done);
    if (ec) co_return io_error("WebSocket write", ec);
    co_return Ok();
  }

  asio::awaitable<Result<void>> ping() override {
    Outgoing o;
    o.kind = Outgoing::Kind::ping;
    auto done = awaited(std::move(o));
    auto [ec] = co_await std::move(done);
    if (ec) co_return io_error("WebSocket ping", ec);
    co_return Ok();
  }

  asio::awaitable<Result<void>> close(std::uint16_t code, std::string reason) override {
    Outgoing o;
    o.kind = Outgoing::Kind::close;
    o.reason = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    auto done = awaited(std::move(o));
    auto [ec] = co_await std::move(done);
    // error::closed means that both sides have finished the closing handshake, which is what the
    // caller asked for, so it counts as success.
    if (ec && ec != websocket::error::closed) co_return io_error("WebSocket close", ec);
    co_return Ok();
  }

  asio::awaitable<Result<void>> close() override {
    // `reason` keeps its default, code `none`, which makes Beast send a close frame with an empty
    // payload.
    Outgoing o;
    o.kind = Outgoing::Kind::close;
    auto done = awaited(std::move(o));
    auto [ec] = co_await std::move(done);
    if (ec && ec != websocket::error::closed) co_return io_error("WebSocket close", ec);
    co_return Ok();
  }

  void drop() override {
    open_ = false;
    // A write in progress still refers to the data of the queue's front item, so the queue must
    // stay then. Closing the socket below ends that write, and written() fails the rest.
    fail_queue_unless_writing();
    beast::error_code ignored;
    // After the upgrade stream_ is empty and the socket is reached through ws_. get_lowest_layer
    // also goes past a TLS layer.
    auto& socket =
        ws_ ? beast::get_lowest_layer(*ws_).socket() : beast::get_lowest_layer(*stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<Result<WebSocketFrame>> close_and_hold(std::uint16_t code, std::string reason,
                                                         CloseHold hold) override {
    if (!ws_) co_return Error(ErrorKind::closed, "not a WebSocket");
    // A control frame carries at most 125 bytes, and the code takes two: 2 + 123 = 125. Cutting
    // the text to 125 likewise keeps its length within the one-byte form written below.
    if (reason.size() > 123) reason.resize(123);
    if (hold.text_before.size() > 125) hold.text_before.resize(125);
    // A server's frames go unmasked: FIN and the opcode, the length, and
    // for the close the code (network order) and the reason.
    Outgoing o;
    o.kind = Outgoing::Kind::raw;
    if (!hold.text_before.empty()) {
      o.data.push_back(static_cast<char>(0x81));
      o.data.push_back(static_cast<char>(hold.text_before.size()));
      o.data += hold.text_before;
    }
    o.data.push_back(static_cast<char>(0x88));
    o.data.push_back(static_cast<char>(2 + reason.size()));
    // High byte first: code 1000 is 0x03e8 and goes out as 0x03, 0xe8.
    o.data.push_back(static_cast<char>(code >> 8));
    o.data.push_back(static_cast<char>(code & 0xff));
    o.data += reason;
    auto self = this->shared_from_this();
    // These bytes bypass the WebSocket stream, so they must take their turn in the queue; written
    // directly they could land in the middle of a frame that is still going out.
    auto done = awaited(std::move(o));
    auto [ec] = co_await std::move(done);
    if (ec) co_return io_error("WebSocket close", ec);
    open_ = false;  // nothing more goes through the stream
    if (hold.on_sent) hold.on_sent();
    // Read by hand: the stream would answer the peer and end the connection.
    std::string in;
    char chunk[4096];
    for (;;) {
      RawFrame frame;
      // Parses before reading, since one read can bring several frames or part of one. With an
      // 8-byte text frame and half a close frame in `in`, the first pass erases 8 bytes, the
      // second gets 0 and reads on.
      if (const std::size_t used = parse_raw_frame(in, frame); used > 0) {
        in.erase(0, used);
        if (frame.opcode != 0x8) continue;
        WebSocketFrame f;
        f.kind = FrameKind::close;
        f.close_code = kNoStatusCode;
        if (frame.payload.size() >= 2) {
          f.close_code =
              static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                                         static_cast<std::uint8_t>(frame.payload[1]));
          f.data = frame.payload.substr(2);
        }
        peer_close_ = f;
        co_return f;
      }
      // next_layer() is the TCP or TLS stream below the WebSocket one: TLS is still decrypted, but
      // the frames arrive raw.
      auto [rec, n] = co_await ws_->next_layer().async_read_some(asio::buffer(chunk), kTuple);
      if (rec) co_return io_error("WebSocket close", rec);
      in.append(chunk, n);
    }
  }

  std::optional<WebSocketFrame> peer_close() const override { return peer_close_; }
  std::optional<std::chrono::steady_clock::time_point> peer_close_at() const override {
    return peer_close_at_;
  }
  bool is_open() const override { return open_; }
  std::uint16_t remote_port() const override { return remote_port_; }

 private:
  // One queued write. Its data has to stay in place until the write ends, because the asio buffers
  // only refer to it; push_back on a deque leaves references to existing elements valid.
  struct Outgoing {
    // A `raw` item holds complete frames already and is written below the WebSocket stream.
    enum class Kind { message, ping, close, raw } kind = Kind::message;
    std::string data;
    bool binary = false;
    websocket::close_reason reason;
    std::function<void(beast::error_code)> done;
  };

  void note_peer_close() {
    const auto& r = ws_->reason();
    WebSocketFrame f;
    f.kind = FrameKind::close;
    f.close_code =
        r.code == websocket::close_code::none ? kNoStatusCode : static_cast<std::uint16_t>(r.code);
    f.data = std::string(r.reason.data(), r.reason.size());
    peer_close_ = f;
  }

  // Turns the queue's `done` callback into something to co_await: the item is queued when the
  // await begins, and the coroutine resumes once written() or fail_queue() calls `done`.
  asio::awaitable<std::tuple<beast::error_code>> awaited(Outgoing o) {
    auto init = [self = this->shared_from_this(), o = std::move(o)](auto handler) mutable {
      // The completion handler can only be moved, but std::function needs a copyable callable,
      // hence the shared_ptr.
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      o.done = [h](beast::error_code ec) {
        auto ex = asio::get_associated_executor(*h);
        // Posted rather than called, so that the waiting coroutine does not resume inside
        // written() or fail_queue() while they are still working on the queue.
        asio::post(ex, [h, ec] { std::move (*h)(ec); });
      };
      self->enqueue(std::move(o));
    };
    return asio::async_initiate<decltype(kTuple), void(beast::error_code)>(std::move(init), kTuple);
  }

  void enqueue(Outgoing o) {
    queue_.push_back(std::move(o));
    pump();
  }

  // Starts the front item unless a write is already running. The item stays at the front until
  // written() removes it, so at most one of these writes is outstanding, as Beast requires. Before
  // the upgrade items simply wait; once the connection is no longer open they all fail.
  void pump() {
    if (writing_ || queue_.empty() || !accepted_) return;
    if (!open_) {
      fail_queue();
      return;
    }
    writing_ = true;
    Outgoing& o = queue_.front();
    auto self = this->shared_from_this();
    switch (o.kind) {
      case Outgoing::Kind::message:
        // The text or binary mode belongs to the stream, not to the message, so it is set anew
        // before each write.
        ws_->binary(o.binary);
        ws_->async_write(asio::buffer(o.data),
                         [self](beast::error_code ec, std::size_t) { self->written(ec); });
        break;
      case Outgoing::Kind::ping:
        // Completes when the ping is written; it does not wait for the peer's pong.
        ws_->async_ping({}, [self](beast::error_code ec) { self->written(ec); });
        break;
      case Outgoing::Kind::raw:
        asio::async_write(ws_->next_layer(), asio::buffer(o.data),
                          [self](beast::error_code ec, std::size_t) { self->written(ec); });
        break;
      case Outgoing::Kind::close:
        // Set before the close starts, so that a read() made from now on waits on close_ended_
        // instead of reading from the stream.
        closing_ = true;
        close_ended_.emplace(ws_->get_executor(), asio::steady_timer::time_point::max());
        ws_->async_close(o.reason, [self](beast::error_code ec) {
          // The order matters: the results and flags are in place before cancel() releases the
          // waiting reads, and open_ is false before written() calls pump(), which then fails
          // whatever was queued behind the close.
          self->note_peer_close();
          self->open_ = false;
          self->close_done_ = true;
          self->close_ended_->cancel();
          self->written(ec);
        });
        break;
    }
  }

  void written(beast::error_code ec) {
    writing_ = false;
    // Taken out before `done` is called, so the queue is already consistent. After an error the
    // following pump() fails the rest: of three queued items whose first fails, the other two end
    // with operation_aborted.
    Outgoing o = std::move(queue_.front());
    queue_.pop_front();
    if (o.done) o.done(ec);
    if (ec) open_ = false;
    pump();
  }

  void fail_queue_unless_writing() {
    if (!writing_) fail_queue();
  }

  void fail_queue() {
    // Works on a local copy, so the member queue is empty before the first callback is called.
    auto queue = std::move(queue_);
    queue_.clear();
    for (auto& o : queue)
      if (o.done) o.done(asio::error::operation_aborted);
  }

  // Holds the connection until accept_websocket() moves it into ws_; which of the two is set tells
  // whether the connection speaks HTTP or WebSocket.
  std::optional<Stream> stream_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::size_t max_message_;
  std::uint16_t remote_port_;
  bool accepted_ = false;  // the upgrade was accepted: writes may go
  // Set by the upgrade; cleared by a failed read or write, by either side's close and by drop().
  bool open_ = false;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closing_ = false;     // our close was started
  bool close_done_ = false;  // and has ended
  // Reads begun during our close wait on this until the close ends.
  std::optional<asio::steady_timer> close_ended_;
  std::optional<WebSocketFrame> peer_close_;
  std::optional<std::chrono::steady_clock::time_point> peer_close_at_;
};

}  // namespace

// Member order matters: io comes before the acceptor, the tasks and the work guard, which use it,
// so it is built before them and destroyed after them.
struct TestServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), tasks(io.get_executor()) {}

  Options options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  base::TaskScope tasks;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::uint16_t port = 0;
  std::promise<void> accept_ended;
  std::shared_future<void> accept_ended_future = accept_ended.get_future().share();

  asio::awaitable<void> serve_one(Handler handler, tcp::socket socket) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    // The peer may already be gone; the port is then 0 and the connection is still served.
    const std::uint16_t remote_port = ec ? 0 : remote.port();
    std::shared_ptr<TestConnection> conn;
    if (tls) {
      TlsStream stream(std::move(socket), *tls);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
      // A failed handshake ends just this connection: the handler is never called and the accept
      // loop goes on.
      if (hec) co_return;
      conn = std::make_shared<Connection<TlsStream>>(std::move(stream), options.max_message_size,
                                                     remote_port);
    } else {
      conn = std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)),
                                                             options.max_message_size, remote_port);
    }
    // `handler` is a by-value parameter, so it lives in this coroutine's frame until `served`
    // ends. A lambda coroutine reads its captures through the closure object and would dangle
    // without it.
    auto served = handler(conn);
    co_await std::move(served);
  }

  asio::awaitable<void> accept_loop(Handler handler, bool one_at_a_time) {
    // Releases wait() however the loop ends, even if its frame is destroyed while suspended. The
    // promise can be set once, which is one reason why serve() may be called only once.
    struct Ended {
      Impl& s;
      ~Ended() { s.accept_ended.set_value(); }
    } ended{*this};
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      // Any accept error ends the loop, including the one caused when the destructor closes the
      // acceptor.
      if (ec) co_return;
      if (one_at_a_time) {
        auto served = serve_one(handler, std::move(socket));
        co_await std::move(served);
        continue;
      }
      // A socket can only be moved; holding it by shared_ptr keeps the lambda copyable, as a
      // std::function needs.
      auto s = std::make_shared<tcp::socket>(std::move(socket));
      tasks.spawn("connection", [this, handler, s] { return serve_one(handler, std::move(*s)); });
    }
  }
};

Result<std::unique_ptr<TestServer>> TestServer::listen(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  auto& s = *impl;
  boost::system::error_code ec;
  // Parses address literals and does no name lookup, so "localhost" is refused here.
  const auto address = asio::ip::make_address(s.options.host, ec);
  const std::string where = s.options.host + ":" + std::to_string(s.options.port);
  if (ec) return Error(ErrorKind::invalid_address, "not an IP address: " + s.options.host);
  const tcp::endpoint ep(address, s.options.port);
  s.acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so `ec` keeps the first failure.
  // reuse_address lets a fixed port be bound again while old connections on it linger.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error(ErrorKind::connect, "cannot listen on " + where + ": " + ec.message(),
                 ec.message());
  // With port 0 the system has chosen one by now; port() and address() report this value.
  s.port = s.acceptor.local_endpoint().port();
  if (s.options.tls) {
    s.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain_file(s.options.tls->certificate, ec);
    if (!ec) s.tls->use_private_key_file(s.options.tls->key, asio::ssl::context::pem, ec);
    if (ec) return Error(ErrorKind::tls, "test certificate: " + ec.message(), ec.message());
  }
  return std::unique_ptr<TestServer>(new TestServer(std::move(impl)));
}

TestServer::TestServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the server's own thread: closed.wait() would block the very thread that has to
// finish the tasks.
TestServer::~TestServer() {
  auto& s = *impl_;
  if (s.thread.joinable()) {
    // The tasks end on the server's thread, before it stops.
    auto closed = asio::co_spawn(
        s.io,
        [&s]() -> asio::awaitable<void> {
          boost::system::error_code ignored;
          // Ends the pending accept, so that the accept loop, itself one of the tasks, can finish.
          s.acceptor.close(ignored);
          co_await s.tasks.close();
        },
        asio::use_future);
    closed.wait();
    s.work.reset();
    s.io.stop();
    s.thread.join();
  } else {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  }
}

void TestServer::serve(Handler handler, bool one_at_a_time) {
  auto& s = *impl_;
  // Keeps io.run() from returning while nothing is pending, for instance after the accept loop has
  // ended, so that post() and spawn() go on working.
  s.work.emplace(asio::make_work_guard(s.io));
  s.tasks.spawn("accept", [&s, handler = std::move(handler), one_at_a_time] {
    return s.accept_loop(handler, one_at_a_time);
  });
  s.thread = std::thread([&s] { s.io.run(); });
}

// Returns only after serve() has been called and its loop has ended. Calling it on the server's
// thread would block that loop.
void TestServer::wait() { impl_->accept_ended_future.wait(); }

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::address() const {
  return impl_->options.host + ":" + std::to_string(impl_->port);
}

asio::any_io_executor TestServer::executor() const { return impl_->io.get_executor(); }

// `f` is queued even when called from the server's thread, and before serve() it waits for the
// thread to start. An exception escaping from it would leave io.run() and terminate the process.
void TestServer::post(std::function<void()> f) { asio::post(impl_->io, std::move(f)); }

void TestServer::spawn(std::string name, std::function<asio::awaitable<void>()> make) {
  impl_->tasks.spawn(std::move(name), std::move(make));
}

// Lets asio prepare and then rebuild its internal descriptors around the fork. fork() copies only
// the calling thread, so a server thread already running would not exist in the child.
void TestServer::notify_fork(Fork phase) {
  switch (phase) {
    case Fork::prepare:
      impl_->io.notify_fork(asio::execution_context::fork_prepare);
      break;
    case Fork::parent:
      impl_->io.notify_fork(asio::execution_context::fork_parent);
      break;
    case Fork::child:
      impl_->io.notify_fork(asio::execution_context::fork_child);
      break;
  }
}

Result<TlsFiles> make_test_certificate(const std::string& dir,
                                       const std::vector<std::string>& names) {
  auto fail = [](const char* what) { return Error(ErrorKind::tls, what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail("cannot make a test key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return fail("cannot make a test certificate");
  X509* x = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, which tolerates small clock differences, until 30 * 24 * 3600 =
  // 2592000 seconds from now, or 30 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("halvik test"), -1, -1, 0);
  // Copies the name, so it has to follow the CN entry. Issuer equal to subject marks the
  // certificate as self-signed.
  X509_set_issuer_name(x, subject);
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    asio::ip::make_address(n, ec);
    san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return fail("cannot add a certificate extension");
    // Adds a copy, so `ext` is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields and extensions, so signing comes last.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return fail("cannot sign the test certificate");

  TlsFiles files{dir + "/test-certificate.pem", dir + "/test-key.pem"};
  // Fixed file names: a second call with the same `dir` replaces the earlier pair.
  FILE* c = std::fopen(files.certificate.c_str(), "w");
  if (!c) return fail("cannot write the test certificate");
  const bool cert_ok = PEM_write_X509(c, x) == 1;
  std::fclose(c);
  FILE* k = std::fopen(files.key.c_str(), "w");
  if (!k) return fail("cannot write the test key");
  // No cipher is given, so the key is written unencrypted and listen() can load it without a
  // password.
  const bool key_ok =
      PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(k);
  if (!cert_ok || !key_ok) return fail("cannot write the test certificate");
  return files;
}

}  // namespace halvik::net::testing
