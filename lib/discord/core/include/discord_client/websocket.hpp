#pragma once

// The WebSocket client of the gateways: lib/net's (net/websocket.hpp),
// under the names this library has always given it.
//
//   WebSocket ws(executor, options);
//   if (auto r = co_await ws.connect("wss://gateway.discord.gg/?v=10"); !r) ...
//   auto frame = co_await ws.read();          // text, binary or the peer's close
//   co_await ws.send_text(R"({"op":1,"d":null})");
//   co_await ws.close(1000, "bye");

#include "discord_client/result.hpp"
#include "net/websocket.hpp"

namespace discord_client {

using WebSocket = halvik::net::WebSocket;
using WebSocketOptions = halvik::net::WebSocketOptions;
using WebSocketFrame = halvik::net::WebSocketFrame;
using FrameKind = halvik::net::FrameKind;
// Parts of a ws:// or wss:// address.
using WebSocketUrl = halvik::net::Url;
using halvik::net::parse_websocket_url;

// The User-Agent Discord asks bots to send.
inline constexpr const char* kUserAgent = "DiscordBot (halvik, 1.0)";

}  // namespace discord_client
