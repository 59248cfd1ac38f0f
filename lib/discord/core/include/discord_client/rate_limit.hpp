#pragma once

// Rate-limit bookkeeping, free of any I/O so that it is tested with exact
// time points: the REST buckets and global limit, and the gateway's send
// limit.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace discord_client {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyDuration = std::chrono::steady_clock::duration;

// The X-RateLimit-* headers of one REST answer.
struct RateLimitHeaders {
  std::optional<int> limit;
  std::optional<int> remaining;
  std::optional<double> reset_after;  // seconds
  std::optional<std::string> bucket;
  bool global = false;
  std::optional<std::string> scope;  // "user", "global" or "shared" on a 429
};

// "GET /channels/123/messages/:id": the request's route with the major
// parameters (channel, guild, webhook and interaction ids and tokens) kept
// and the other ids replaced, which is how Discord groups requests in
// buckets. `path` is without query.
std::string route_key(std::string_view method, std::string_view path);

class RestRateLimiter {
 public:
  // Requests in any second across all routes (Discord's global limit, a
  // sliding window); interaction callbacks are not counted in it.
  explicit RestRateLimiter(int global_per_second = 50);

  // How long the request must wait before it may go; zero means it may go
  // now and a slot of its bucket was taken.
  SteadyDuration acquire(const std::string& method, const std::string& path, SteadyTime now);

  // After an answer: learns the route's bucket and its state.
  void update(const std::string& method, const std::string& path, const RateLimitHeaders& h,
              SteadyTime now);

  // Whether the bucket waits for the answer to its first request after a
  // reset (acquire() then asks for a short wait, which is not clock time
  // but the other request's round trip).
  bool awaiting_answer(const std::string& method, const std::string& path, SteadyTime now);

  // A request that got no answer (network failure): frees its bucket.
  void abandoned(const std::string& method, const std::string& path);

  // After a 429: nothing in the bucket (or, for a global limit, nothing at
  // all) goes before `retry_after` has passed.
  void limited(const std::string& method, const std::string& path, double retry_after_seconds,
               bool global, SteadyTime now);

 private:
  struct Bucket {
    int limit = 0;
    int remaining = 0;
    SteadyTime reset_at{};
    SteadyDuration window{};  // the longest reset period seen
    bool known = false;
    // After a reset the first request goes alone: the rest wait for its
    // answer to learn the new window (or until this time, if it never comes).
    SteadyTime probing_until{};
  };
  std::string bucket_key_locked(const std::string& route, std::string_view path) const;

  std::mutex mu_;
  int global_per_second_;
  SteadyTime global_until_{};
  std::deque<SteadyTime> global_sent_;               // requests of the last second
  std::map<std::string, std::string> route_bucket_;  // route key -> bucket hash
  std::map<std::string, Bucket> buckets_;
};

// The gateway's send limit: at most `limit` payloads in any `window`.
class SendLimiter {
 public:
  SendLimiter(int limit = 120, SteadyDuration window = std::chrono::seconds(60));
  // Zero when a payload may be sent now (and records it); else how long to
  // wait. `reserve` slots of the window stay free for record().
  SteadyDuration acquire(SteadyTime now, int reserve = 0);
  // Records a payload that was sent regardless of the limit (heartbeats).
  void record(SteadyTime now);
  void reset();

 private:
  void expire(SteadyTime now);
  int limit_;
  SteadyDuration window_;
  std::deque<SteadyTime> sent_;
};

}  // namespace discord_client
