#include "net/websocket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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

// The layer under Beast's WebSocket stream that gathers what it writes.
// Every write, Beast's synchronous ones of our messages and its own
// asynchronous ones (a pong, the close), lands in a buffer; one write to the
// next layer at a time carries all that gathered since the last, so bytes
// reach the socket in the order they were written and frames never
// interleave. An asynchronous write completes once the write that carried
// it is done; after a failed write every write fails.
template <class Next>
class Gathering {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  using Done = asio::any_completion_handler<void(beast::error_code)>;

  template <class... Args>
  explicit Gathering(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Gathers; never blocks.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = failed_;
    if (ec) return 0;
    return gather(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto init = [this](auto handler, const Buffers& b) {
      auto ex = asio::get_associated_executor(handler, get_executor());
      const std::size_t n = failed_ ? 0 : gather(b);
      flush([h = std::move(handler), ex, n](beast::error_code ec) mutable {
        asio::dispatch(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, ec ? 0 : n); });
      });
    };
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(std::move(init), token,
                                                                             buffers);
  }

  // `done` runs once everything gathered so far is written (on this
  // stream's executor, never inside the call).
  void flush(Done done) {
    if (failed_ || (pending_.empty() && !writing_)) {
      asio::defer(get_executor(),
                  [d = std::move(done), ec = failed_]() mutable { std::move(d)(ec); });
      return;
    }
    pending_done_.push_back(std::move(done));
    if (!writing_) write_gathered();
  }

 private:
  template <class Buffers>
  std::size_t gather(const Buffers& buffers) {
    const std::size_t n = beast::buffer_bytes(buffers);
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    asio::buffer_copy(asio::buffer(pending_.data() + at, n), buffers);
    return n;
  }

  // The write's handler holds the waiters of what it carries (so that a
  // write dropped with its I/O context takes them along) and continues the
  // work that started it: asio keeps it on the thread that runs it instead
  // of waking another.
  struct Written {
    Gathering* self;
    std::vector<Done> done;
    void operator()(beast::error_code ec, std::size_t) { self->written(ec, std::move(done)); }
    friend bool asio_handler_is_continuation(Written*) { return true; }
  };

  void write_gathered() {
    writing_ = true;
    std::swap(pending_, in_flight_);
    std::vector<Done> done;
    done.swap(pending_done_);
    asio::async_write(next_, asio::buffer(in_flight_), Written{this, std::move(done)});
  }

  void written(beast::error_code ec, std::vector<Done> done) {
    writing_ = false;
    in_flight_.clear();
    if (ec && !failed_) failed_ = ec;
    if (!failed_ && !pending_.empty()) {
      write_gathered();
    } else {
      // Flushes asked for while nothing more gathered are done too; after
      // a failure what gathered goes nowhere.
      pending_.clear();
      for (auto& d : pending_done_) done.push_back(std::move(d));
      pending_done_.clear();
    }
    // The last of these may end the connection and this stream with it.
    const beast::error_code outcome = failed_;
    for (auto& d : done) std::move(d)(outcome);
  }

  Next next_;
  std::vector<char> pending_;
  std::vector<char> in_flight_;
  std::vector<Done> pending_done_;
  bool writing_ = false;
  beast::error_code failed_;
};

// Beast ends a connection through these, found by argument lookup: the
// teardown waits for what was gathered before it.
template <class Next>
void teardown(beast::role_type role, Gathering<Next>& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Gathering<Next>& stream, Handler&& handler) {
  stream.flush([&stream, role, h = std::forward<Handler>(handler)](beast::error_code) mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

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
  // The peer's close frame has arrived: the read that got it answers it and
  // ends the connection, and reason() holds its code.
  virtual bool peer_closed() const = 0;
  // The stream takes no more messages although we did not close it: the
  // peer's close (or a failure that the read reports) is under way, and the
  // read ends the connection.
  virtual bool stopped() const = 0;
  // Frames one message into the gathered bytes; nothing is sent before
  // flush(). Refused with websocket::error::closed once the stream takes no
  // more messages.
  virtual beast::error_code put(const std::string& data, bool binary) = 0;
  // Writes what was put; `done` when it is written.
  virtual void flush(Callback done) = 0;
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
    // Called when the peer's close frame arrives, before the stream answers it.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) peer_closed_ = true;
    });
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
      auto& tls = ws_.next_layer().next_layer();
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
    // Once our close is under way a read waits for it to end instead of
    // reading: a Beast read begun then can find the peer's answer already
    // buffered and wait for the write lock that the close holds while the
    // close waits for the read, and neither would ever go on. The close
    // reads the answer itself.
    if (closing_) {
      if (!close_done_) {
        auto [ignored] = co_await close_ended_.async_wait(kTuple);
        (void)ignored;
      }
      co_return asio::error::operation_aborted;
    }
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    co_return ec;
  }

  bool got_text() const override { return ws_.got_text(); }
  websocket::close_reason reason() const override { return ws_.reason(); }
  bool peer_closed() const override { return peer_closed_; }
  bool stopped() const override { return !closing_ && !ws_.is_open(); }

  beast::error_code put(const std::string& data, bool binary) override {
    // Nothing after the peer's close frame or our own.
    if (!ws_.is_open()) return websocket::error::closed;
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(asio::buffer(data), ec);
    return ec;
  }

  void flush(Callback done) override { ws_.next_layer().flush(std::move(done)); }

  void close(const websocket::close_reason& reason, Callback done) override {
    closing_ = true;
    // `done` keeps the connection, and this transport with it, until it runs.
    ws_.async_close(reason, [this, done = std::move(done)](beast::error_code ec) {
      close_done_ = true;
      close_ended_.cancel();
      done(ec);
    });
  }

 private:
  websocket::stream<Gathering<Next>> ws_;
  bool peer_closed_ = false;
  bool closing_ = false;     // our close was started
  bool close_done_ = false;  // and has ended
  // Reads begun during our close wait on this until the close ends.
  asio::steady_timer close_ended_{ws_.get_executor(), asio::steady_timer::time_point::max()};
};

}  // namespace

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(asio::any_io_executor ex, WebSocketOptions opts)
      : executor(std::move(ex)), options(std::move(opts)), resolver(executor) {}

  enum class Stage { fresh, opening, opened, upgrading, open, closing, closed };

  // One queued write: a message, the close frame or a mark (nothing to
  // write: done once what was queued before it is written), with the
  // coroutine that waits for it (if one does).
  struct Outgoing {
    enum class What : std::uint8_t { message, close, mark };
    What what = What::message;
    std::string data;
    bool binary = false;
    websocket::close_reason reason;
    // Resumes the waiting coroutine (through its own executor).
    Callback done;
    asio::cancellation_slot slot;
  };

  // The most bytes of messages gathered into one write (a longer message
  // goes alone).
  static constexpr std::size_t kMaxGathered = 256 * 1024;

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
  // How many at the front of the queue are being written.
  std::size_t in_flight = 0;
  // Bytes of the queued messages.
  std::size_t queued_bytes = 0;
  std::function<void(std::span<std::string>)> spent;
  // Buffers of the messages ended by one step, for one call of `spent`.
  std::vector<std::string> spent_buffers;

  const base::Clock& clock() const { return detail::clock_or_system(options.clock); }

  // Tears the connection down: whatever is outstanding ends with an error.
  void kill() {
    stage = Stage::closed;
    resolver.cancel();
    beast::error_code ignored;
    if (transport) transport->tcp().socket().close(ignored);
    // The write in flight ends through its own handler.
    fail_queued(asio::error::operation_aborted);
  }

  void give_back_spent() {
    if (spent_buffers.empty()) return;
    if (spent) spent(spent_buffers);
    spent_buffers.clear();
  }

  // Ends `o`: its waiter learns `ec`, its buffer goes to the spent sink.
  void complete(Outgoing& o, beast::error_code ec) {
    if (o.what == Outgoing::What::message) queued_bytes -= o.data.size();
    if (o.done) {
      if (o.slot.is_connected()) o.slot.clear();
      auto done = std::move(o.done);
      o.done = nullptr;
      done(ec);
    }
    if (spent && o.what == Outgoing::What::message) spent_buffers.push_back(std::move(o.data));
  }

  void push(Outgoing o) {
    if (o.what == Outgoing::What::message) queued_bytes += o.data.size();
    queue.push_back(std::move(o));
  }

  void enqueue(Outgoing o) {
    push(std::move(o));
    pump();
  }

  void pump() {
    if (in_flight > 0 || queue.empty()) return;
    if (stage == Stage::closed || !transport) {
      kill();
      return;
    }
    auto self = shared_from_this();
    Callback written = [self](beast::error_code ec) { self->written(ec); };
    if (queue.front().what == Outgoing::What::close) {
      in_flight = 1;
      transport->close(queue.front().reason, std::move(written));
      return;
    }
    // The messages (and marks) up to the next close, in one write.
    std::size_t bytes = 0;
    beast::error_code ec;
    for (const Outgoing& o : queue) {
      if (o.what == Outgoing::What::close) break;
      if (o.what == Outgoing::What::message) {
        if (in_flight > 0 && bytes + o.data.size() > kMaxGathered) break;
        bytes += o.data.size();
        ec = transport->put(o.data, o.binary);
      }
      ++in_flight;
      if (ec) break;
    }
    if (ec) {
      asio::defer(executor, [written = std::move(written), ec] { written(ec); });
      return;
    }
    transport->flush(std::move(written));
  }

  void written(beast::error_code ec) {
    const bool closed = queue.front().what == Outgoing::What::close;
    const std::size_t n = std::exchange(in_flight, 0);
    for (std::size_t i = 0; i < n; ++i) {
      Outgoing o = std::move(queue.front());
      queue.pop_front();
      complete(o, ec);
    }
    give_back_spent();
    if (closed) {
      kill();
      return;
    }
    if (ec && peer_closing()) {
      // The read that got the peer's close answers it and ends the
      // connection; closing the socket now would lose the close and its
      // code. What is queued can no longer go.
      fail_queued(websocket::error::closed);
      return;
    }
    if (ec) {
      kill();
      return;
    }
    pump();
  }

  // The peer's close is under way: a read is finishing it.
  bool peer_closing() const {
    return stage != Stage::closed && transport &&
           (transport->peer_closed() || transport->stopped());
  }

  // Ends every queued write that is not in flight with `ec`.
  void fail_queued(beast::error_code ec) {
    auto first = queue.begin() + static_cast<std::ptrdiff_t>(in_flight);
    std::deque<Outgoing> dropped(std::make_move_iterator(first),
                                 std::make_move_iterator(queue.end()));
    queue.erase(first, queue.end());
    for (auto& o : dropped) complete(o, ec);
    give_back_spent();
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
        // Run from the write's completion: the waiter continues it.
        auto resume = asio::get_associated_executor(*h, ex);
        asio::defer(resume, [h, ec] { std::move (*h)(ec); });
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
  // The peer's close frame counts even when ending the connection after it
  // failed (the answer or the teardown): its code is what the caller acts on.
  if (ec == websocket::error::closed || (ec && self->transport->peer_closed())) {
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

// Queues `o` on an open socket and waits until the writer has taken it: a
// write ended because the socket was closed is a "closed" error, any other
// failure an "io" one.
asio::awaitable<Result<void>> write_queued(ImplPtr self, WebSocket::Impl::Outgoing o) {
  if (self->stage != Stage::open) co_return Error(ErrorKind::closed, "WebSocket is not open");
  auto written = self->write_awaited(std::move(o));
  auto [ec] = co_await std::move(written);
  if (ec) {
    const bool closed = (self->stage == Stage::closed && ec == asio::error::operation_aborted) ||
                        ec == websocket::error::closed;
    co_return Error(closed ? ErrorKind::closed : ErrorKind::io, "WebSocket write: " + ec.message(),
                    ec.message());
  }
  co_return Ok();
}

asio::awaitable<Result<void>> send_frame(ImplPtr self, std::string data, bool binary) {
  WebSocket::Impl::Outgoing o;
  o.data = std::move(data);
  o.binary = binary;
  auto written = write_queued(std::move(self), std::move(o));
  auto result = co_await std::move(written);
  co_return result;
}

asio::awaitable<Result<void>> drain_queue(ImplPtr self) {
  WebSocket::Impl::Outgoing o;
  o.what = WebSocket::Impl::Outgoing::What::mark;
  auto written = write_queued(std::move(self), std::move(o));
  auto result = co_await std::move(written);
  co_return result;
}

// The close frame, after what was queued before it, and the peer's answer.
asio::awaitable<Result<void>> close_steps(ImplPtr self, websocket::close_reason reason) {
  WebSocket::Impl::Outgoing o;
  o.what = WebSocket::Impl::Outgoing::What::close;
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
  if (impl_->stage != Impl::Stage::open) {
    if (impl_->spent) impl_->spent(std::span<std::string>(&data, 1));
    return;
  }
  Impl::Outgoing o;
  o.data = std::move(data);
  o.binary = binary;
  impl_->enqueue(std::move(o));
}

void WebSocket::send_all(std::span<OutgoingMessage> messages) {
  if (messages.empty()) return;
  if (impl_->stage != Impl::Stage::open) {
    for (auto& m : messages) impl_->spent_buffers.push_back(std::move(m.data));
    impl_->give_back_spent();
    return;
  }
  for (auto& m : messages) {
    Impl::Outgoing o;
    o.data = std::move(m.data);
    o.binary = m.binary;
    impl_->push(std::move(o));
  }
  impl_->pump();
}

asio::awaitable<Result<void>> WebSocket::drain() { return drain_queue(impl_); }

std::size_t WebSocket::buffered_amount() const { return impl_->queued_bytes; }

void WebSocket::on_spent_buffers(std::function<void(std::span<std::string>)> sink) {
  impl_->spent = std::move(sink);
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
