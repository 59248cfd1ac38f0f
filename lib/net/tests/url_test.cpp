/*
 * Runs a table of addresses through parse_http_url() and parse_websocket_url() and compares each
 * part of the result. The rows cover default ports, a missing path, a dropped fragment, IPv6
 * brackets, and addresses that must be refused.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace halvik::net {
namespace {

TEST(Url, ParsesWebSocketAndHttpAddresses) {
  struct Case {
    bool http;
    const char* url;
    // When false, the columns after it are not looked at; only the error kind is checked.
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {false, "wss://gateway.discord.gg", true, true, "gateway.discord.gg", "443", "/",
       "gateway.discord.gg"},
      {false, "wss://gateway.discord.gg/?v=10", true, true, "gateway.discord.gg", "443", "/?v=10",
       "gateway.discord.gg"},
      {false, "ws://127.0.0.1:8080/gw?x=1#frag", true, false, "127.0.0.1", "8080", "/gw?x=1",
       "127.0.0.1:8080"},
      {false, "WS://host?v=1", true, false, "host", "80", "/?v=1", "host"},
      {false, "ws://[::1]:9/", true, false, "::1", "9", "/", "[::1]:9"},
      {false, "wss://voice.example:443/?v=8", true, true, "voice.example", "443", "/?v=8",
       "voice.example"},
      {true, "https://discord.com/api/v10/users/@me", true, true, "discord.com", "443",
       "/api/v10/users/@me", "discord.com"},
      {true, "http://127.0.0.1:5000", true, false, "127.0.0.1", "5000", "/", "127.0.0.1:5000"},
      {false, "http://host/", false, false, "", "", "", ""},
      {true, "ws://host/", false, false, "", "", "", ""},
      {false, "ws://:80/", false, false, "", "", "", ""},
      {false, "ws://host:port/", false, false, "", "", "", ""},
      {false, "ws://host:65536/", false, false, "", "", "", ""},
      {false, "ws://user:pw@host/", false, false, "", "", "", ""},
      {false, "ws://[::1/", false, false, "", "", "", ""},
      {false, "host/", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = c.http ? parse_http_url(c.url) : parse_websocket_url(c.url);
    // An ASSERT, because the lines below read either the error or the value and need to know which
    // is there.
    ASSERT_EQ(r.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, ErrorKind::invalid_address) << c.url;
      continue;
    }
    EXPECT_EQ(r->tls, c.tls) << c.url;
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->target, c.target) << c.url;
    EXPECT_EQ(r->host_header(), c.host_header) << c.url;
  }
}

}  // namespace
}  // namespace halvik::net
