#pragma once

// The error of a network operation: its text (which names the peer) and what
// kind of failure it was, so that callers can tell a time-out from a refused
// connection, with the operating system's own words alongside.

#include <string>
#include <utility>

#include "base/result.hpp"

namespace halvik::net {

enum class ErrorKind {
  other,
  invalid_address,  // the address cannot be used
  resolve,          // the host name was not found
  connect,          // no TCP connection
  tls,              // the TLS handshake or the peer's certificate failed
  upgrade,          // the server refused the WebSocket upgrade
  timeout,          // a bound on the clock passed first
  closed,           // the connection is not open (closed, cancelled or lost)
  io,               // a read or write failed on an open connection
};

struct Error : halvik::Error {
  ErrorKind kind = ErrorKind::other;
  // The operating system's or the library's own words ("Connection
  // refused"), without the peer; empty when the failure is ours.
  std::string cause;

  Error(ErrorKind k, std::string text, std::string why = {})
      : halvik::Error(std::move(text)), kind(k), cause(std::move(why)) {}
  // Any other error: its text, kind `other`.
  Error(halvik::Error e) : halvik::Error(std::move(e)) {}
};

template <typename T>
using Result = halvik::Result<T, Error>;

}  // namespace halvik::net
