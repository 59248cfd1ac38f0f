#pragma once

// Result<T>: the value of an operation or its error (base/result.hpp's
// Result with a typed error). The error carries a text for people and, for
// REST calls, the HTTP status and Discord's own error code and message so
// that callers can tell "Unknown Message" from a lost network. Passed up to
// code that returns a plain halvik::Result, it keeps its text.

#include <string>
#include <utility>

#include "base/result.hpp"

namespace discord_client {

struct Error : halvik::Error {
  int http_status = 0;     // 0 when the failure was not an HTTP answer
  int code = 0;            // Discord's JSON error code (10008 Unknown Message, ...)
  std::string message;     // Discord's JSON error message
  double retry_after = 0;  // seconds, for a 429 the client did not wait out

  Error() : halvik::Error(std::string()) {}
  explicit Error(std::string t) : halvik::Error(std::move(t)) {}
  Error(std::string t, int status, int discord_code, std::string discord_message)
      : halvik::Error(std::move(t)),
        http_status(status),
        code(discord_code),
        message(std::move(discord_message)) {}
  // Any other error: its text, no status.
  Error(halvik::Error e) : halvik::Error(std::move(e)) {}
};

template <typename T>
using Result = halvik::Result<T, Error>;

inline Result<void> Ok() { return {}; }

}  // namespace discord_client
