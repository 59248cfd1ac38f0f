#include "net/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <type_traits>

#include "bounded.hpp"
#include "tls.hpp"

namespace halvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Callback = std::function<void(beast::error_code)>;

// The stream of one connection, plain or TLS.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual beast::tcp_stream& tcp() = 0;
  // The TLS handshake (nothing on a plain connection).
  virtual asio::awaitable<beast::error_code> secure(const std::string& host, bool verify) = 0;
  virtual asio::awaitable<beast::error_code> upgrade(const std::string& host,
                                                     const std::string& target) = 0;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void write(const std::string& data, bool binary, Callback done) = 0;
  virtual void close(const websocket::close_reason& reason, Callback done) = 0;
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Next>
class StreamTransport final : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(const WebSocketOptions& options, Args&&... args)
      : ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(options.max_message_size);
    // The bounds are ours, on the options' clock.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // A whole message in one frame, and (up to 16 KiB) in one write.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(16384);
    ws_.set_option(websocket::stream_base::decorator(
        [agent = options.user_agent, headers = options.headers](websocket::request_type& req) {
          if (agent.empty())
            req.erase(beast::http::field::user_agent);
          else
            req.set(beast::http::field::user_agent, agent);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
  }

  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<beast::error_code> secure(const std::string& host, bool verify) override {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        co_return asio::error::invalid_argument;
      if (verify) tls.set_verify_callback(asio::ssl::host_name_verification(host));
      auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
      co_return ec;
    } else {
      co_return beast::error_code{};
    }
  }

  asio::awaitable<beast::error_code> upgrade(const std::string& host,
                                             const std::string& target) override {
    auto [ec] = co_await ws_.async_handshake(host, target, kTuple);
    co_return ec;
  }

  asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    co_return ec;
  }

  bool got_text() const override { return ws_.got_text(); }
  websocket::close_reason reason() const override { return ws_.reason(); }

  void write(const std::string& data, bool binary, Callback done) override {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data),
                    [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
  }

  void close(const websocket::close_reason& reason, Callback done) override {
    ws_.async_close(reason, [done = std::move(done)](beast::error_code ec) { done(ec); });
  }

 private:
  websocket::stream<Next> ws_;
};

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(asio::any_io_executor ex, WebSocketOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), resolver(executor) {}

  enum class Stage { fresh, opening, opened, upgrading, open, closing, closed };

  // One queued write: a message or the close frame, with the coroutine that
  // waits for it (if one does).
  struct Outgoing {
    bool close = false;
    std::string data;
    bool binary = false;
    websocket::close_reason reason;
    // Resumes the waiting coroutine (through its own executor).
    Callback done;
    asio::cancellation_slot slot;
  };

  asio::any_io_executor executor;
  WebSocketOptions options;
  tcp::resolver resolver;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<Transport> transport;
  Url url;
  Stage stage = Stage::fresh;
  std::optional<WebSocketFrame> peer_close;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  beast::flat_buffer read_buffer;
  std::deque<Outgoing> queue;
  bool writing = false;  // the front of the queue is being written

  const base::Clock& clock() const { return detail::clock_or_system(options.clock); }

  // Tears the connection down: whatever is outstanding ends with an error.
  void kill() {
    stage = Stage::closed;
    resolver.cancel();
    beast::error_code ignored;
    if (transport) transport->tcp().socket().close(ignored);
    // The write in flight ends through its own handler.
    auto first = queue.begin();
    if (writing && first != queue.end()) ++first;
    std::deque<Outgoing> dropped(std::make_move_iterator(first),
                                 std::make_move_iterator(queue.end()));
    queue.erase(first, queue.end());
    for (auto& o : dropped) complete(o, asio::error::operation_aborted);
  }

  void complete(Outgoing& o, beast::error_code ec) {
    if (!o.done) return;
    if (o.slot.is_connected()) o.slot.clear();
    auto done = std::move(o.done);
    o.done = nullptr;
    done(ec);
  }

  void enqueue(Outgoing o) {
    queue.push_back(std::move(o));
    pump();
  }

  void pump() {
    if (writing || queue.empty()) return;
    if (stage == Stage::closed || !transport) {
      kill();
      return;
    }
    writing = true;
    Outgoing& o = queue.front();
    Callback written = [self = shared_from_this()](beast::error_code ec) { self->written(ec); };
    if (o.close)
      transport->close(o.reason, std::move(written));
    else
      transport->write(o.data, o.binary, std::move(written));
  }

  void written(beast::error_code ec) {
    writing = false;
    Outgoing o = std::move(queue.front());
    queue.pop_front();
    complete(o, ec);
    if (ec || o.close) {
      kill();
      return;
    }
    pump();
  }

  // Queues `o` and yields its outcome once written. Cancelling the waiting
  // coroutine ends the connection (a message half written cannot be taken
  // back).
  asio::awaitable<std::tuple<beast::error_code>> write_awaited(Outgoing o) {
    auto init = [self = shared_from_this(), o = std::move(o)](auto handler) mutable {
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Impl>(self)](asio::cancellation_type) {
          if (auto s = weak.lock()) s->kill();
        });
        o.slot = slot;
      }
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      o.done = [h, ex = self->executor](beast::error_code ec) {
        auto resume = asio::get_associated_executor(*h, ex);
        asio::post(resume, [h, ec] { std::move (*h)(ec); });
      };
      self->enqueue(std::move(o));
    };
    return asio::async_initiate<decltype(kTuple), void(beast::error_code)>(std::move(init), kTuple);
  }

  Error fail(ErrorKind kind, const std::string& what, const beast::error_code& ec) {
    kill();
    return Error(kind, what + " " + url.where() + ": " + ec.message(), ec.message());
  }
};

namespace {

using ImplPtr = std::shared_ptr<WebSocket::Impl>;
using Stage = WebSocket::Impl::Stage;

// Resolve, TCP, TLS: unbounded (the callers bound them).
asio::awaitable<Result<void>> open_steps(ImplPtr self, std::string url_text) {
  if (self->stage != Stage::fresh)
    co_return Error(ErrorKind::closed, "WebSocket already used; make a new one to reconnect");
  auto parsed = parse_websocket_url(url_text);
  if (!parsed) {
    self->stage = Stage::closed;
    co_return parsed.error();
  }
  self->url = *parsed;
  self->stage = Stage::opening;
  const Url& u = self->url;
  if (u.tls) {
    auto ctx = detail::make_tls_context(self->options.verify_peer, self->options.ca_file);
    if (!ctx) {
      self->kill();
      co_return ctx.error();
    }
    self->tls_context = std::move(*ctx);
    self->transport = std::make_unique<StreamTransport<TlsStream>>(self->options, self->executor,
                                                                   *self->tls_context);
  } else {
    self->transport =
        std::make_unique<StreamTransport<beast::tcp_stream>>(self->options, self->executor);
  }

  auto [rec, endpoints] = co_await self->resolver.async_resolve(u.host, u.port, kTuple);
  if (self->stage == Stage::closed) rec = asio::error::operation_aborted;
  if (rec) co_return self->fail(ErrorKind::resolve, "could not resolve", rec);

  auto& tcp_layer = self->transport->tcp();
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, kTuple);
  if (self->stage == Stage::closed) cec = asio::error::operation_aborted;
  if (cec) co_return self->fail(ErrorKind::connect, "could not connect to", cec);
  beast::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  self->remote_address = ep.address().to_string();
  self->remote_port = ep.port();
  {
    beast::error_code lec;
    const auto local = tcp_layer.socket().local_endpoint(lec);
    if (!lec) self->local_port = local.port();
  }

  if (u.tls) {
    auto hec = co_await self->transport->secure(u.host, self->options.verify_peer);
    if (self->stage == Stage::closed) hec = asio::error::operation_aborted;
    if (hec) co_return self->fail(ErrorKind::tls, "TLS with", hec);
  }
  self->stage = Stage::opened;
  co_return Ok();
}

asio::awaitable<Result<void>> upgrade_steps(ImplPtr self) {
  if (self->stage != Stage::opened)
    co_return Error(ErrorKind::closed, "WebSocket is not open for the upgrade");
  self->stage = Stage::upgrading;
  const Url& u = self->url;
  auto ec = co_await self->transport->upgrade(u.host_header(), u.target);
  if (self->stage == Stage::closed) ec = asio::error::operation_aborted;
  if (ec) co_return self->fail(ErrorKind::upgrade, "WebSocket upgrade with", ec);
  self->stage = Stage::open;
  self->pump();
  co_return Ok();
}

asio::awaitable<Result<void>> connect_steps(ImplPtr self, std::string url_text) {
  auto opened = co_await open_steps(self, std::move(url_text));
  if (!opened) co_return opened;
  auto upgraded = co_await upgrade_steps(self);
  co_return upgraded;
}

// `op` bounded by the connect time-out; `what` names the step in the
// time-out's text.
asio::awaitable<Result<void>> bounded_connect(ImplPtr self, asio::awaitable<Result<void>> op,
                                              const char* what) {
  std::function<void()> expire = [self] { self->kill(); };
  // The address may not be parsed yet: name it from the text then.
  Error timeout(ErrorKind::timeout, std::string(what) + " timed out");
  auto result = co_await detail::within<void>(self->clock(), self->options.connect_timeout,
                                              std::move(op), std::move(expire), std::move(timeout));
  if (!result && result.error().kind == ErrorKind::timeout) {
    const std::string text = std::string(what) + " " + self->url.where() + " timed out";
    co_return Error(ErrorKind::timeout, text);
  }
  co_return result;
}

asio::awaitable<Result<WebSocketFrame>> read_frame(ImplPtr self) {
  if (self->stage != Stage::open && self->stage != Stage::closing)
    co_return Error(ErrorKind::closed, "WebSocket is not open");
  self->read_buffer.clear();
  auto ec = co_await self->transport->read(self->read_buffer);
  if (ec == websocket::error::closed) {
    const auto reason = self->transport->reason();
    WebSocketFrame f;
    f.kind = FrameKind::close;
    f.close_code = reason.code == websocket::close_code::none
                       ? kNoStatusCode
                       : static_cast<std::uint16_t>(reason.code);
    f.data = std::string(reason.reason.data(), reason.reason.size());
    self->peer_close = f;
    self->kill();
    co_return f;
  }
  if (ec) {
    const bool was_closed = self->stage == Stage::closed;
    self->kill();
    co_return Error(was_closed ? ErrorKind::closed : ErrorKind::io,
                    "WebSocket read: " + ec.message(), ec.message());
  }
  WebSocketFrame f;
  f.kind = self->transport->got_text() ? FrameKind::text : FrameKind::binary;
  f.data = beast::buffers_to_string(self->read_buffer.data());
  self->read_buffer.clear();
  co_return f;
}

asio::awaitable<Result<void>> send_frame(ImplPtr self, std::string data, bool binary) {
  if (self->stage != Stage::open) co_return Error(ErrorKind::closed, "WebSocket is not open");
  WebSocket::Impl::Outgoing o;
  o.data = std::move(data);
  o.binary = binary;
  auto written = self->write_awaited(std::move(o));
  auto [ec] = co_await std::move(written);
  if (ec) {
    co_return Error(self->stage == Stage::closed && ec == asio::error::operation_aborted
                        ? ErrorKind::closed
                        : ErrorKind::io,
                    "WebSocket write: " + ec.message(), ec.message());
  }
  co_return Ok();
}

// The close frame, after what was queued before it, and the peer's answer.
asio::awaitable<Result<void>> close_steps(ImplPtr self, websocket::close_reason reason) {
  WebSocket::Impl::Outgoing o;
  o.close = true;
  o.reason = std::move(reason);
  auto written = self->write_awaited(std::move(o));
  auto [ec] = co_await std::move(written);
  if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed)
    co_return Error(ErrorKind::io, "WebSocket close: " + ec.message(), ec.message());
  co_return Ok();
}

asio::awaitable<Result<void>> close_frame(ImplPtr self, websocket::close_reason reason) {
  if (self->stage != Stage::open) co_return Ok();
  self->stage = Stage::closing;  // nothing more is sent
  auto op = close_steps(self, std::move(reason));
  std::function<void()> expire = [self] { self->kill(); };
  Error timeout(ErrorKind::timeout, "WebSocket close with " + self->url.where() + " timed out");
  auto result = co_await detail::within<void>(self->clock(), self->options.close_timeout,
                                              std::move(op), std::move(expire), std::move(timeout));
  self->kill();
  co_return result;
}

}  // namespace

WebSocket::WebSocket(asio::any_io_executor executor, WebSocketOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

WebSocket::~WebSocket() { impl_->kill(); }

asio::any_io_executor WebSocket::get_executor() const { return impl_->executor; }

asio::awaitable<Result<void>> WebSocket::connect(std::string url) {
  auto self = impl_;
  auto steps = connect_steps(self, std::move(url));
  auto result = co_await bounded_connect(self, std::move(steps), "WebSocket connect to");
  co_return result;
}

asio::awaitable<Result<void>> WebSocket::open(std::string url) {
  auto self = impl_;
  auto steps = open_steps(self, std::move(url));
  auto result = co_await bounded_connect(self, std::move(steps), "WebSocket connect to");
  co_return result;
}

asio::awaitable<Result<void>> WebSocket::handshake() {
  auto self = impl_;
  auto steps = upgrade_steps(self);
  auto result = co_await bounded_connect(self, std::move(steps), "WebSocket upgrade with");
  co_return result;
}

std::string WebSocket::remote_address() const { return impl_->remote_address; }
std::uint16_t WebSocket::remote_port() const { return impl_->remote_port; }

std::uint16_t WebSocket::local_port() const { return impl_->local_port; }

asio::awaitable<Result<WebSocketFrame>> WebSocket::read() { return read_frame(impl_); }

asio::awaitable<Result<void>> WebSocket::send_text(std::string data) {
  return send_frame(impl_, std::move(data), false);
}

asio::awaitable<Result<void>> WebSocket::send_binary(std::string data) {
  return send_frame(impl_, std::move(data), true);
}

void WebSocket::send(std::string data, bool binary) {
  if (impl_->stage != Impl::Stage::open) return;
  Impl::Outgoing o;
  o.data = std::move(data);
  o.binary = binary;
  impl_->enqueue(std::move(o));
}

asio::awaitable<Result<void>> WebSocket::close(std::uint16_t code, std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  return close_frame(impl_, std::move(why));
}

asio::awaitable<Result<void>> WebSocket::close() {
  return close_frame(impl_, websocket::close_reason());
}

void WebSocket::cancel() { impl_->kill(); }

bool WebSocket::is_open() const { return impl_->stage == Impl::Stage::open; }

std::optional<WebSocketFrame> WebSocket::peer_close() const { return impl_->peer_close; }

}  // namespace halvik::net
