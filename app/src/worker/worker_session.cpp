// One WebSocket session with the voice worker: connect, prove that the port
// is our worker's, hello, hello_ok, replay of the stored llm message and
// speech speed, then messages both ways until the connection ends.

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "base/blocking.hpp"
#include "base/clock.hpp"
#include "base/timer.hpp"
#include "core/log.hpp"
#include "net/websocket.hpp"
#include "worker/worker_client_state.hpp"

namespace halvik::worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using WebSocketRef = std::shared_ptr<net::WebSocket>;

namespace {

constexpr auto kSessionTag = "worker";

// The worker listens on an IP address of this machine: ws://<address>:<port>.
bool valid_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (url.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(rest.substr(0, colon)), ec);
  if (ec) return false;
  std::string_view port_text = rest.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  return err == std::errc() && end == port_text.data() + port_text.size() && port != 0 &&
         port <= 65535;
}

std::string within_text(const char* what, std::chrono::nanoseconds limit) {
  return fmt::format("no {} within {} ms", what,
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// The words of a failed connection step, as the debug log shows them.
std::string step_failure(const net::Error& e, const char* what, std::chrono::nanoseconds limit) {
  if (e.kind == net::ErrorKind::timeout) return within_text(what, limit);
  return e.cause.empty() ? e.text : e.cause;
}

// Reads until a valid hello_ok (or none on anything that ends the wait).
asio::awaitable<std::optional<HelloOk>> wait_hello_ok(WebSocketRef ws) {
  for (;;) {
    auto frame = co_await ws->read();
    if (!frame) co_return std::nullopt;
    if (frame->kind == net::FrameKind::close) {
      const auto code = frame->close_code;
      if (code == 4400 || code == 4401) {
        core::log(core::LogLevel::error, kSessionTag,
                  fmt::format("voice worker refused the connection ({} {})", code, frame->data));
      }
      co_return std::nullopt;
    }
    if (frame->kind != net::FrameKind::text) continue;
    auto parsed = parse_worker_text(frame->data);
    if (!parsed) co_return std::nullopt;
    auto type = message_type(*parsed);
    if (!type || *type != "hello_ok") continue;
    co_return read_hello_ok(*parsed);
  }
}

// wait_hello_ok bounded by the hello time-out on the link's clock.
asio::awaitable<std::optional<HelloOk>> hello_ok_in_time(WorkerClient& client, WebSocketRef ws) {
  auto wait = wait_hello_ok(ws);
  auto limit = base::sleep_for(client.clock, client.config.hello_timeout);
  auto race = std::move(wait) || std::move(limit);
  auto which = co_await std::move(race);
  if (which.index() == 1) {
    ws->cancel();
    co_return std::nullopt;
  }
  std::optional<HelloOk> hello_ok = std::move(std::get<0>(which));
  co_return hello_ok;
}

asio::awaitable<void> pump(WorkerClient& client, WebSocketRef ws,
                           base::UnboundedQueue<WsMessage> queue) {
  bool reading_done = false;

  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await ws->read();
      if (!frame || frame->kind == net::FrameKind::close) break;
      if (frame->kind == net::FrameKind::text) {
        dispatch_text(client, frame->data);
      } else {
        dispatch_binary(client, frame->data);
      }
    }
    // A close from the worker, a read error or the end of the connection:
    // the session writes nothing more.
    reading_done = true;
    queue.close();
    ws->cancel();
  };

  auto writer = [&]() -> asio::awaitable<void> {
    for (;;) {
      // What is queued already is written without waiting on the queue.
      std::optional<WsMessage> message = queue.try_recv();
      if (!message) {
        try {
          auto next = co_await queue.recv();
          message = std::move(next);
        } catch (const std::exception&) {
          break;
        }
      }
      if (reading_done) break;
      if (!message || message->kind == WsMessage::Kind::close) {
        // Our own close: no code, no reason; the worker's answer is awaited
        // no longer than the hello time-out.
        auto closed = co_await ws->close();
        (void)closed;
        break;
      }
      if (message->kind == WsMessage::Kind::binary) {
        auto written = co_await ws->send_binary(std::move(message->data));
        if (!written) break;
      } else {
        auto written = co_await ws->send_text(std::move(message->data));
        if (!written) break;
      }
    }
    ws->cancel();
  };

  co_await (reader() || writer());
}

}  // namespace

asio::awaitable<bool> run_session(WorkerClientRef client_ref) {
  WorkerClient& client = *client_ref;
  auto ex = co_await asio::this_coro::executor;

  if (!valid_ws_url(client.config.url)) {
    core::log_debug(kSessionTag, [&] {
      return "voice worker connect failed: " + fmt::format("invalid address {}", client.config.url);
    });
    co_return false;
  }
  net::WebSocketOptions options;
  options.clock = &client.clock;
  // Each of the connect and the upgrade is bounded by the connect time-out;
  // our close waits for the worker's answer at most the hello time-out.
  options.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(client.config.connect_timeout);
  options.close_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(client.config.hello_timeout);
  options.max_message_size = 16u * 1024u * 1024u;
  // The standard opening handshake: no extra headers, no subprotocol, no
  // User-Agent.
  auto ws = std::make_shared<net::WebSocket>(ex, options);

  auto opened = co_await ws->open(client.config.url);
  if (!opened) {
    const std::string why =
        step_failure(opened.error(), "connection", client.config.connect_timeout);
    core::log_debug(kSessionTag, [&] { return "voice worker connect failed: " + why; });
    co_return false;
  }

  // The run token goes only to our own worker: nothing is sent on the
  // connection before its listening socket's owner is checked.
  Result<void> owner = Error("no check of the worker's listening socket is configured");
  const uint16_t local_port = ws->local_port();
  if (local_port == 0) {
    owner = Error("the connection's own port is unknown");
  } else if (client.config.verify_listener) {
    // The check reads /proc: it runs on the blocking pool. (A named job,
    // not a temporary inside the co_await: g++ 12 destroys such temporaries
    // twice.)
    auto job = [client_ref, port = ws->remote_port(), local_port] {
      return client_ref->config.verify_listener(port, local_port);
    };
    auto checked = co_await base::run_blocking(std::move(job));
    owner = std::move(checked);
  }
  if (!owner) {
    ws->cancel();
    core::log(core::LogLevel::warn, kSessionTag,
              "voice worker session not started: the hello was not sent: " + owner.error());
    co_return false;
  }

  auto upgraded = co_await ws->handshake();
  if (!upgraded) {
    const std::string why =
        step_failure(upgraded.error(), "WebSocket upgrade", client.config.connect_timeout);
    core::log_debug(kSessionTag, [&] { return "voice worker connect failed: " + why; });
    co_return false;
  }

  const Json stt = client.link.with([](const LinkState& l) { return l.stt; });
  const std::string hello = base::write_json(hello_message(client.config, stt));
  auto hello_sent = co_await ws->send_text(hello);
  if (!hello_sent) {
    ws->cancel();
    co_return false;
  }

  auto hello_ok = co_await hello_ok_in_time(client, ws);
  if (!hello_ok) {
    ws->cancel();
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
    ws->cancel();
    co_return true;
  }
  core::log_debug(kSessionTag, [&] {
    return fmt::format("voice worker ready stt={} tts={}", hello_ok->stt_ready,
                       hello_ok->tts_ready);
  });
  client.emit(Connected{*hello_ok});

  co_await pump(client, ws, queue);
  queue.close();
  ws->cancel();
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
  core::log_debug(kSessionTag, [&] {
    return fmt::format("voice worker disconnected (dropped audio frames so far: {})", dropped);
  });
  client.emit(Disconnected{});
}

}  // namespace halvik::worker
