#pragma once

// The small HTTP client through which the application talks to the Orvane
// engine's web API (libcurl underneath). Requests block: callers run them
// through base::run_blocking. A failure says whether the connection was
// refused (or failed otherwise), the request timed out, or something else
// went wrong, since a stop tells a closed port from a server that is slow.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace halvik::engine {

struct HttpReply {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  enum class Kind { connect_failed, timed_out, other };
  Kind kind = Kind::other;
  std::string text;
};

using HttpOutcome = std::variant<HttpReply, HttpFailure>;

// One client: a time-out for the whole of each request and one for its
// connection. Requests to the loopback address never go through a proxy.
// Not for use by two threads at once.
class HttpClient {
 public:
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // `connect_timeout` defaults to `request_timeout`.
  static Result<HttpClient> make(
      std::chrono::milliseconds request_timeout,
      std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

  HttpOutcome get(const std::string& url);
  // POST with "content-type: application/json".
  HttpOutcome post_json(const std::string& url, std::string_view body);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "500 Internal Server Error"; the number alone for a status without a
// standard phrase.
std::string status_with_reason(long status);

}  // namespace halvik::engine
