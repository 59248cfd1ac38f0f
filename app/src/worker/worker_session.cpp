// One WebSocket session with the voice worker: connect, prove that the port
// is our worker's, hello, hello_ok, replay of the stored llm message and
// speech speed, then messages both ways until the connection ends.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/notify.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTag = "worker";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<tcp::socket>;

struct Address {
  asio::ip::address host;
  uint16_t port = 0;
};

Result<Address> parse_ws_url(std::string_view url) {
  auto bad = [&] { return Error(fmt::format("invalid address {}", url)); };
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return bad();
  std::string_view rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return bad();
  boost::system::error_code ec;
  auto host = asio::ip::make_address(std::string(rest.substr(0, colon)), ec);
  if (ec) return bad();
  std::string_view port_text = rest.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return bad();
  }
  return Address{host, static_cast<uint16_t>(port)};
}

// Runs `on_expire` on the session's executor when `d` of the clock passes
// before it is disarmed. Every use is on the session's strand, so a watchdog
// that wakes after disarm() does nothing. finish() disarms it and waits until
// its timer is gone, so that no timer of an ended step outlives it.
class Watchdog {
 public:
  template <class F>
  Watchdog(asio::any_io_executor ex, const base::Clock& clock, std::chrono::nanoseconds d,
           F on_expire)
      : state_(std::make_shared<State>()) {
    auto state = state_;
    asio::co_spawn(
        ex,
        [state, &clock, d, on_expire = std::move(on_expire)]() -> asio::awaitable<void> {
          struct Finished {
            State& s;
            ~Finished() {
              s.finished = true;
              s.ended.notify_one();
            }
          } finished{*state};
          try {
            co_await base::sleep_for(clock, d);
          } catch (...) {
            co_return;
          }
          if (state->disarmed) co_return;
          state->expired = true;
          on_expire();
        },
        asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void disarm() {
    if (state_->disarmed) return;
    state_->disarmed = true;
    if (!state_->finished) state_->signal.emit(asio::cancellation_type::terminal);
  }
  asio::awaitable<void> finish() {
    disarm();
    auto state = state_;
    if (!state->finished) co_await state->ended.notified();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    asio::cancellation_signal signal;
    base::Notify ended;
    bool disarmed = false;
    bool expired = false;
    bool finished = false;
  };
  std::shared_ptr<State> state_;
};

void drop(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// Connects and upgrades, within the connect time-out; the listening
// socket's owner is checked before anything is sent.
asio::awaitable<Result<void>> open_connection(WorkerClient& client, Ws& ws,
                                              const Address& address) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog watchdog(ex, client.clock, client.config.connect_timeout, [&ws] { drop(ws); });
  auto timed_out = [&]() -> Result<void> {
    return Error(fmt::format(
        "no connection within {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(client.config.connect_timeout)
            .count()));
  };

  auto [connect_ec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(address.host, address.port), use_tuple);
  if (watchdog.expired()) co_return timed_out();
  if (connect_ec) co_return Error(connect_ec.message());

  co_return Ok();
}

asio::awaitable<Result<void>> upgrade(WorkerClient& client, Ws& ws, const Address& address) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog watchdog(ex, client.clock, client.config.connect_timeout, [&ws] { drop(ws); });
  // The standard opening handshake: no extra headers, no subprotocol.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  auto [ec] = co_await ws.async_handshake(
      fmt::format("{}:{}", address.host.to_string(), address.port), "/", use_tuple);
  co_await watchdog.finish();
  if (watchdog.expired()) {
    co_return Error(fmt::format(
        "no WebSocket upgrade within {} ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(client.config.connect_timeout)
            .count()));
  }
  if (ec) co_return Error(ec.message());
  co_return Ok();
}

// Reads until a valid hello_ok (or none on anything that ends the wait).
asio::awaitable<std::optional<HelloOk>> wait_hello_ok(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto code = static_cast<unsigned>(ws.reason().code);
        if (code == 4400 || code == 4401) {
          core::log(
              core::LogLevel::error, kTag,
              fmt::format("voice worker refused the connection ({} {})", code,
                          std::string_view(ws.reason().reason.data(), ws.reason().reason.size())));
        }
      }
      co_return std::nullopt;
    }
    if (!ws.got_text()) {
      buffer.consume(buffer.size());
      continue;
    }
    const auto data = buffer.cdata();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    auto parsed = parse_worker_text(text);
    buffer.consume(buffer.size());
    if (!parsed) co_return std::nullopt;
    auto type = message_type(*parsed);
    if (!type || *type != "hello_ok") continue;
    co_return read_hello_ok(*parsed);
  }
}

asio::awaitable<void> pump(WorkerClient& client, Ws& ws, base::UnboundedQueue<WsMessage> queue) {
  bool reading_done = false;

  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) break;
      const auto data = buffer.cdata();
      std::string_view bytes(static_cast<const char*>(data.data()), data.size());
      if (ws.got_text()) {
        dispatch_text(client, bytes);
      } else {
        dispatch_binary(client, bytes);
      }
      buffer.consume(buffer.size());
    }
    // A close from the worker, a read error or the end of the connection:
    // the session writes nothing more.
    reading_done = true;
    queue.close();
    drop(ws);
  };

  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      std::optional<WsMessage> message;
      try {
        message = co_await queue.recv();
      } catch (const std::exception&) {
        break;
      }
      if (reading_done) break;
      if (!message || message->kind == WsMessage::Kind::close) {
        // Our own close: no code, no reason; the worker's answer is not
        // awaited beyond the WebSocket layer's own closing handshake.
        Watchdog watchdog(co_await asio::this_coro::executor, client.clock,
                          client.config.hello_timeout, [&ws] { drop(ws); });
        co_await ws.async_close(websocket::close_reason(), use_tuple);
        co_await watchdog.finish();
        break;
      }
      ws.binary(message->kind == WsMessage::Kind::binary);
      auto [ec, n] = co_await ws.async_write(asio::buffer(message->data), use_tuple);
      if (ec) break;
    }
    drop(ws);
  };

  co_await (reader() || writer());
}

}  // namespace

asio::awaitable<bool> run_session(WorkerClientRef client_ref) {
  WorkerClient& client = *client_ref;
  auto ex = co_await asio::this_coro::executor;

  auto address = parse_ws_url(client.config.url);
  if (!address) {
    core::log_debug(kTag, [&] { return "voice worker connect failed: " + address.error(); });
    co_return false;
  }
  Ws ws(ex);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.auto_fragment(false);
  // A whole audio frame (3842 bytes for 20 ms) goes out in one write.
  ws.write_buffer_bytes(16384);

  auto opened = co_await open_connection(client, ws, *address);
  if (!opened) {
    drop(ws);
    core::log_debug(kTag, [&] { return "voice worker connect failed: " + opened.error(); });
    co_return false;
  }

  // The run token goes only to our own worker.
  Result<void> owner = Error("no check of the worker's listening socket is configured");
  boost::system::error_code local_ec;
  const uint16_t local_port = beast::get_lowest_layer(ws).local_endpoint(local_ec).port();
  if (local_ec) {
    owner = Error("the connection's own port is unknown: " + local_ec.message());
  } else if (client.config.verify_listener) {
    // The check reads /proc: it runs on the blocking pool. (A named job,
    // not a temporary inside the co_await: g++ 12 destroys such temporaries
    // twice.)
    auto job = [client_ref, port = address->port, local_port] {
      return client_ref->config.verify_listener(port, local_port);
    };
    auto checked = co_await base::run_blocking(std::move(job));
    owner = std::move(checked);
  }
  if (!owner) {
    drop(ws);
    core::log(core::LogLevel::warn, kTag,
              "voice worker session not started: the hello was not sent: " + owner.error());
    co_return false;
  }

  auto upgraded = co_await upgrade(client, ws, *address);
  if (!upgraded) {
    drop(ws);
    core::log_debug(kTag, [&] { return "voice worker connect failed: " + upgraded.error(); });
    co_return false;
  }

  const Json stt = client.link.with([](const LinkState& l) { return l.stt; });
  const std::string hello = base::write_json(hello_message(client.config, stt));
  ws.text(true);
  auto [write_ec, written] = co_await ws.async_write(asio::buffer(hello), use_tuple);
  if (write_ec) {
    drop(ws);
    co_return false;
  }

  std::optional<HelloOk> hello_ok;
  {
    Watchdog watchdog(ex, client.clock, client.config.hello_timeout, [&ws] { drop(ws); });
    hello_ok = co_await wait_hello_ok(ws);
    co_await watchdog.finish();
    if (watchdog.expired()) hello_ok.reset();
  }
  if (!hello_ok) {
    drop(ws);
    co_return false;
  }

  base::UnboundedQueue<WsMessage> queue;
  // The replay and the session's going live happen under the stored llm
  // message's, the speech speed's and the link's guards, in that order, so
  // that a send of either lands before the replay or on the live queue.
  const bool live = client.last_llm.with([&](const std::optional<Json>& last_llm) {
    return client.tts_speed.with([&](const std::optional<double>& tts_speed) {
      return client.link.with([&](LinkState& link) {
        if (link.stop_requested) return false;
        if (last_llm) queue.send(WsMessage{WsMessage::Kind::text, base::write_json(*last_llm)});
        if (tts_speed) {
          queue.send(
              WsMessage{WsMessage::Kind::text, base::write_json(tts_speed_message(*tts_speed))});
        }
        if (link.outgoing) link.outgoing->close();
        link.outgoing = queue;
        client.status.set(WorkerStatus{hello_ok->stt_ready, hello_ok->tts_ready, hello_ok->stt});
        return true;
      });
    });
  });
  if (!live) {
    queue.close();
    drop(ws);
    co_return true;
  }
  core::log_debug(kTag, [&] {
    return fmt::format("voice worker ready stt={} tts={}", hello_ok->stt_ready,
                       hello_ok->tts_ready);
  });
  client.emit(Connected{*hello_ok});

  co_await pump(client, ws, queue);
  queue.close();
  drop(ws);
  co_return true;
}

void on_disconnected(WorkerClient& client) {
  std::optional<WorkerStatus> previous = client.take_status();
  std::unordered_set<std::string> pending;
  uint64_t dropped = 0;
  client.link.with([&](LinkState& l) {
    if (l.outgoing) {
      l.outgoing->close();
      l.outgoing.reset();
    }
    pending.swap(l.pending_speech);
    dropped = l.dropped_frames;
  });
  for (const auto& id : pending) client.emit(failed_tts_done(id));
  if (!previous) return;
  core::log_debug(kTag, [&] {
    return fmt::format("voice worker disconnected (dropped audio frames so far: {})", dropped);
  });
  client.emit(Disconnected{});
}

}  // namespace halvik::worker
