#include "discord_client/rate_limit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace discord_client {

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Number of leading segments that form the major parameter.
std::size_t major_length(const std::vector<std::string_view>& segs) {
  if (segs.empty()) return 0;
  if ((segs[0] == "channels" || segs[0] == "guilds") && segs.size() >= 2) return 2;
  if ((segs[0] == "webhooks" || segs[0] == "interactions") && segs.size() >= 3) return 3;
  if ((segs[0] == "webhooks" || segs[0] == "interactions") && segs.size() >= 2) return 2;
  return 0;
}

std::chrono::steady_clock::duration seconds_to_duration(double s) {
  if (!(s > 0)) return {};
  if (s > 86400.0 * 365) s = 86400.0 * 365;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

std::string route_key(std::string_view method, std::string_view path) {
  auto segs = split_path(path);
  std::size_t major = major_length(segs);
  std::string out(method);
  out += ' ';
  for (std::size_t i = 0; i < segs.size(); ++i) {
    out += '/';
    if (i >= major && i > 0 && segs[i - 1] == "reactions") {
      out += ":emoji";
    } else if (i >= major && is_digits(segs[i])) {
      out += ":id";
    } else {
      out += segs[i];
    }
  }
  if (segs.empty()) out += '/';
  return out;
}

RestRateLimiter::RestRateLimiter(int global_per_second) : global_per_second_(global_per_second) {}

std::string RestRateLimiter::bucket_key_locked(const std::string& route,
                                               std::string_view path) const {
  auto it = route_bucket_.find(route);
  if (it == route_bucket_.end()) return route;
  auto segs = split_path(path);
  std::size_t major = major_length(segs);
  std::string key = it->second;
  key += '|';
  for (std::size_t i = 0; i < major; ++i) {
    key += '/';
    key += segs[i];
  }
  return key;
}

SteadyDuration RestRateLimiter::acquire(const std::string& method, const std::string& path,
                                        SteadyTime now) {
  std::lock_guard lock(mu_);
  // Interaction endpoints are not bound to the global limit.
  const bool global_counted = path.rfind("/interactions/", 0) != 0;
  if (global_counted && now < global_until_) return global_until_ - now;
  if (global_counted && global_per_second_ > 0) {
    while (!global_sent_.empty() && now - global_sent_.front() >= std::chrono::seconds(1))
      global_sent_.pop_front();
    if (static_cast<int>(global_sent_.size()) >= global_per_second_)
      return global_sent_.front() + std::chrono::seconds(1) - now;
  }
  std::string route = route_key(method, path);
  Bucket& b = buckets_[bucket_key_locked(route, path)];
  if (b.known) {
    if (now < b.probing_until) return std::chrono::milliseconds(25);
    if (now >= b.reset_at) {
      // A new window: its first request goes alone and its answer tells
      // the window's real state.
      b.remaining = b.limit;
      b.reset_at = now + b.window;
      b.probing_until = now + std::chrono::seconds(20);
    }
    if (b.remaining <= 0) return b.reset_at - now;
    --b.remaining;
  }
  if (global_counted) global_sent_.push_back(now);
  return SteadyDuration::zero();
}

void RestRateLimiter::update(const std::string& method, const std::string& path,
                             const RateLimitHeaders& h, SteadyTime now) {
  std::lock_guard lock(mu_);
  std::string route = route_key(method, path);
  if (h.bucket && !h.bucket->empty()) route_bucket_[route] = *h.bucket;
  Bucket& b = buckets_[bucket_key_locked(route, path)];
  b.probing_until = {};
  if (!h.remaining || !h.reset_after) return;
  SteadyTime reset_at = now + seconds_to_duration(*h.reset_after);
  // Answers may arrive out of order; never give back slots a later answer
  // already took.
  if (b.known && reset_at <= b.reset_at + std::chrono::milliseconds(50))
    b.remaining = std::min(b.remaining, *h.remaining);
  else
    b.remaining = *h.remaining;
  b.limit = h.limit.value_or(std::max(b.limit, *h.remaining));
  b.window = std::max(b.window, seconds_to_duration(*h.reset_after));
  b.reset_at = reset_at;
  b.known = true;
  b.probing_until = {};
}

bool RestRateLimiter::awaiting_answer(const std::string& method, const std::string& path,
                                      SteadyTime now) {
  std::lock_guard lock(mu_);
  std::string route = route_key(method, path);
  auto it = buckets_.find(bucket_key_locked(route, path));
  return it != buckets_.end() && it->second.known && now < it->second.probing_until;
}

void RestRateLimiter::abandoned(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  std::string route = route_key(method, path);
  auto it = buckets_.find(bucket_key_locked(route, path));
  if (it != buckets_.end()) it->second.probing_until = {};
}

void RestRateLimiter::limited(const std::string& method, const std::string& path,
                              double retry_after_seconds, bool global, SteadyTime now) {
  std::lock_guard lock(mu_);
  SteadyTime until = now + seconds_to_duration(retry_after_seconds);
  if (global) {
    global_until_ = std::max(global_until_, until);
    return;
  }
  std::string route = route_key(method, path);
  Bucket& b = buckets_[bucket_key_locked(route, path)];
  b.remaining = 0;
  b.reset_at = std::max(b.reset_at, until);
  b.limit = std::max(b.limit, 1);
  b.window = std::max(b.window, seconds_to_duration(retry_after_seconds));
  b.known = true;
  b.probing_until = {};
}

SendLimiter::SendLimiter(int limit, SteadyDuration window) : limit_(limit), window_(window) {}

void SendLimiter::expire(SteadyTime now) {
  while (!sent_.empty() && now - sent_.front() >= window_) sent_.pop_front();
}

SteadyDuration SendLimiter::acquire(SteadyTime now, int reserve) {
  expire(now);
  const int room = std::max(1, limit_ - std::max(0, reserve));
  const int used = static_cast<int>(sent_.size());
  if (used >= room) {
    // Wait until enough of the window's payloads have expired.
    return sent_[static_cast<std::size_t>(used - room)] + window_ - now;
  }
  sent_.push_back(now);
  return SteadyDuration::zero();
}

void SendLimiter::record(SteadyTime now) {
  expire(now);
  sent_.push_back(now);
}

void SendLimiter::reset() { sent_.clear(); }

}  // namespace discord_client
