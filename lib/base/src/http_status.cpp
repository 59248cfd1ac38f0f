/*
 * Maps HTTP status codes to reason phrases through a fixed table searched from the start, and
 * builds the text of code plus phrase from the result. A code the table lacks gives an empty
 * phrase, which the formatter takes as the sign to write the number alone.
 */
#include "base/http_status.hpp"

#include <fmt/format.h>

#include <utility>

namespace halvik::base {

namespace {

constexpr std::pair<long, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {413, "Payload Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

}  // namespace

// The views point at string literals, so callers may keep them for the whole run.
std::string_view http_reason_phrase(long code) {
  for (const auto& [listed, reason] : kReasons) {
    if (listed == code) return reason;
  }
  return {};
}

std::string http_status_with_reason(long code) {
  const std::string_view reason = http_reason_phrase(code);
  // 404 becomes "404 Not Found", while 418, which is not listed, becomes "418" without a trailing
  // space.
  if (reason.empty()) return fmt::format("{}", code);
  return fmt::format("{} {}", code, reason);
}

}  // namespace halvik::base
