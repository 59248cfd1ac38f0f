#pragma once

// The WebSocket client (RFC 6455) of every connection we open: the Discord
// gateway, the voice gateway and the voice worker's link.
//
//   WebSocket ws(strand, options);
//   if (auto r = co_await ws.connect("wss://gateway.discord.gg/?v=10"); !r) ...
//   auto frame = co_await ws.read();       // text, binary or the peer's close
//   co_await ws.send_text(R"({"op":1})");   // awaited: written, or why not
//   ws.send(std::move(bytes), true);        // queued; nothing to wait for
//   ws.send_all(batch);                     // several queued, written together
//   co_await ws.drain();                    // all queued so far is written
//   co_await ws.close(1000, "bye");
//
// ws:// runs over plain TCP, wss:// over TLS (OpenSSL; the peer's certificate
// chain and host name are checked unless the options say otherwise).
// Opening (name lookup, TCP, TLS and the HTTP upgrade) is bounded by
// `connect_timeout` on the options' clock, either whole (connect()) or in
// two steps (open(), then handshake()) so that a caller can check the peer
// before anything is sent on a plain connection.
//
// Every message goes out as one frame; sends (awaited or not) and the close
// are written in the order they were made. Messages queued while a write is
// in flight go out together in the next write (up to 256 KiB of them). A
// message longer than `max_message_size` ends the connection.
//
// The buffer of every message, once written or dropped, goes to the sink
// given to on_spent_buffers() (when there is one), for the caller to fill
// again instead of allocating a new one.
//
// Threading: use it from coroutines on the executor it was made with; when
// that executor runs on several threads, give it a strand. One read() at a
// time; sends may be made while a read waits. cancel() tears the connection
// down at once: every outstanding operation ends with an error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/error.hpp"
#include "net/url.hpp"

namespace halvik::base {
class Clock;
}

namespace halvik::net {

struct WebSocketOptions {
  // Bounds connect() as a whole, or each of open() and handshake(); zero
  // leaves them unbounded.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Bounds close(): our close frame out and the peer's answer in; zero
  // leaves it unbounded.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
  // The time of both bounds; the system clock when null. Must outlive the
  // WebSocket's operations.
  const base::Clock* clock = nullptr;
  // Messages larger than this end the connection with an error.
  std::size_t max_message_size = 64u * 1024u * 1024u;
  // The upgrade request's User-Agent (none when empty) and extra headers.
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;
  // TLS: verify the peer's certificate chain and host name.
  bool verify_peer = true;
  // TLS: a PEM file of trusted certificates instead of the system's.
  std::string ca_file;
};

enum class FrameKind { text, binary, close };

// What read() yields: a whole message, or the peer's close frame.
struct WebSocketFrame {
  FrameKind kind = FrameKind::text;
  std::string data;              // the payload; the close reason for `close`
  std::uint16_t close_code = 0;  // only for `close`; 1005 when the peer sent none
};

// One message of send_all().
struct OutgoingMessage {
  std::string data;
  bool binary = true;
};

// The close code that stands for "no status code" (never sent as such).
constexpr std::uint16_t kNoStatusCode = 1005;

class WebSocket {
 public:
  explicit WebSocket(boost::asio::any_io_executor executor, WebSocketOptions options = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  boost::asio::any_io_executor get_executor() const;

  // Opens the connection: `url` is ws://host[:port][/path][?query] or
  // wss://... A WebSocket opens once; make a new one to reconnect.
  boost::asio::awaitable<Result<void>> connect(std::string url);

  // connect() in two steps. open() resolves, connects TCP and, for wss://,
  // makes the TLS handshake; handshake() sends the upgrade request and
  // reads its answer. Each is bounded by connect_timeout on its own.
  boost::asio::awaitable<Result<void>> open(std::string url);
  boost::asio::awaitable<Result<void>> handshake();
  // The peer's address and port, and our own end's port, once open()
  // succeeded.
  std::string remote_address() const;
  std::uint16_t remote_port() const;
  std::uint16_t local_port() const;

  // The next message or the peer's close frame (after which the connection
  // is closed). A connection lost without a close frame, a protocol error,
  // a message too long or cancel() is an error.
  boost::asio::awaitable<Result<WebSocketFrame>> read();

  // Sends a message and waits until it is written.
  boost::asio::awaitable<Result<void>> send_text(std::string data);
  boost::asio::awaitable<Result<void>> send_binary(std::string data);
  // Queues a message without waiting; dropped when the connection is not
  // open. A failed write ends the connection (the next read tells), except
  // while the peer's close is under way: the read then ends with that close.
  void send(std::string data, bool binary);
  // Queues every message of `messages` (their data is moved out) without
  // waiting; they are written together, in as few writes as their size
  // allows.
  void send_all(std::span<OutgoingMessage> messages);
  // Waits until everything queued before it is written; fails when the
  // connection ends first or is not open.
  boost::asio::awaitable<Result<void>> drain();
  // Bytes of the messages queued and not yet written.
  std::size_t buffered_amount() const;
  // Where the buffers of written or dropped messages go: each call hands
  // over those of one write (or of the messages dropped together), to be
  // moved from. Called on the WebSocket's executor, or inside send() and
  // send_all() when they drop their messages.
  void on_spent_buffers(std::function<void(std::span<std::string>)> sink);

  // Sends a close frame after what was queued and waits (bounded by
  // close_timeout) for the peer's answer; the connection is closed after.
  // Succeeds at once when it was not open.
  boost::asio::awaitable<Result<void>> close(std::uint16_t code, std::string reason = {});
  // The same with a close frame that carries no status code.
  boost::asio::awaitable<Result<void>> close();

  // Tears the connection down at once.
  void cancel();

  bool is_open() const;

  // The peer's close frame, once one was read.
  std::optional<WebSocketFrame> peer_close() const;

  struct Impl;  // implementation detail

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvik::net
