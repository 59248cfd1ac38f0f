#pragma once

// The parts of a ws://, wss://, http:// or https:// address.

#include <string>

#include "net/error.hpp"

namespace halvik::net {

struct Url {
  std::string scheme;  // lower case
  bool tls = false;
  std::string host;    // without brackets for IPv6
  std::string port;    // digits; the scheme's default when not given
  std::string target;  // path and query, at least "/"; no fragment

  // The Host header: the host (in brackets for IPv6) with the port unless it
  // is the scheme's default.
  std::string host_header() const;
  // "host:port", for texts.
  std::string where() const;
};

// Parses a WebSocket address (ws:// or wss://).
Result<Url> parse_websocket_url(const std::string& url);
// Parses an HTTP address (http:// or https://).
Result<Url> parse_http_url(const std::string& url);

}  // namespace halvik::net
