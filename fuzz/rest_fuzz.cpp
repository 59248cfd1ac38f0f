// REST answers: rate-limit headers ("name: value" lines, then an empty line)
// fed to the limiter, and the body read as an error and as the typed answers.

#include "discord_client/json_read.hpp"
#include "discord_client/rate_limit.hpp"
#include "discord_client/rest.hpp"
#include "discord_client/types.hpp"
#include "fuzz_input.hpp"

// Cuts the input into a path, header lines and a body. One limiter sees acquire, update, limited
// and acquire in turn, so the last call meets the state left by the others. The body is read as an
// error even when it does not parse; the typed readers need a parsed value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace discord_client;
  halvik::fuzz::Input in(data, size);
  const std::string path(in.line());
  std::map<std::string, std::string> headers;
  for (;;) {
    std::string_view line = in.line();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A repeated name keeps its last value; "a:  b" stores "b" under "a".
    headers[std::string(line.substr(0, colon))] = std::string(value);
  }
  const std::string body = in.rest();

  RateLimitHeaders h = parse_rate_limit_headers(headers);
  RestRateLimiter limiter;
  // A fixed time instead of the real clock, so the same input replays with the same times.
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  (void)route_key("GET", path);
  (void)limiter.acquire("GET", path, now);
  limiter.update("GET", path, h, now);
  // Without a reset time in the headers the wait is 1, and the next acquire comes one second
  // later.
  limiter.limited("GET", path, h.reset_after.value_or(1), h.global, now);
  (void)limiter.acquire("GET", path, now + std::chrono::seconds(1));
  (void)redact_path(path);

  Error e = rest_error("GET", path, 400, body);
  (void)e;
  auto answer = parse_outside_json(body);
  if (!answer) return 0;
  (void)parse_message(*answer);
  (void)parse_channel(*answer);
  (void)parse_user(*answer);
  (void)parse_member(*answer);
  (void)parse_guild(*answer);
  (void)parse_interaction(*answer);
  return 0;
}
