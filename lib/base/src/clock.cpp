/*
 * Supplies time from either the machine's clocks or a fake whose steady time moves through
 * advance() or auto-advance. The fake keeps its waiters ordered by steady deadline; each move
 * collects the wake functions that came due under the lock and calls them once it is released.
 * With auto-advance on, adding a waiter with a future deadline moves time to that deadline at
 * once.
 */
#include "base/clock.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/time.hpp"

namespace halvik::base {
namespace {

// The machine's zone: TZ when it names a known zone, else /etc/localtime,
// else UTC (null when even the database is missing).
const date::time_zone* find_local_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    // POSIX lets TZ start with a colon, as in ":Europe/Paris"; the zone database knows the name
    // without it.
    if (name.front() == ':') name.remove_prefix(1);
    if (auto z = find_zone(name)) return *z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return utc_zone();
  }
}

class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  const date::time_zone* zone() const override {
    // Looked up once, on the first call, so a later change of TZ has no effect.
    static const date::time_zone* const zone = find_local_zone();
    return zone;
  }
};

}  // namespace

Clock& system_clock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock()
    : steady_(std::chrono::seconds(1000)),
      wall_(date::sys_days(date::year(2026) / 1 / 1)),
      zone_(utc_zone()) {}

FakeClock::~FakeClock() = default;

std::chrono::steady_clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

const date::time_zone* FakeClock::zone() const {
  std::lock_guard lock(mu_);
  return zone_;
}

// Moves only the wall clock; steady time, and with it the deadlines of the waiters, stays put.
void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

void FakeClock::set_zone(const date::time_zone* zone) {
  std::lock_guard lock(mu_);
  zone_ = zone != nullptr ? zone : utc_zone();
}

Result<void> FakeClock::set_zone(std::string_view name) {
  // An unknown name returns the error here and leaves the current zone in place.
  HALVIK_TRY_ASSIGN(auto zone, find_zone(name));
  set_zone(zone);
  return Ok();
}

// The caller must hold mu_ and call the functions in `due` after releasing it. A zero or negative
// `d` moves neither clock but still collects waiters already due.
void FakeClock::move_locked(std::chrono::nanoseconds d, std::vector<std::function<void()>>& due) {
  if (d.count() > 0) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // upper_bound includes a deadline equal to the new time: going from 1000 s to 1005 s takes a
  // waiter at 1005 s but not one at 1006 s.
  auto end = waiters_.upper_bound(steady_);
  for (auto it = waiters_.begin(); it != end; ++it) due.push_back(std::move(it->second.wake));
  waiters_.erase(waiters_.begin(), end);
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    move_locked(d, due);
  }
  // The lock is free here, so a wake function can call back into the clock, for example to add its
  // next waiter.
  for (auto& wake : due) wake();
}

void FakeClock::set_auto_advance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

std::vector<std::chrono::nanoseconds> FakeClock::auto_advances() const {
  std::lock_guard lock(mu_);
  return auto_advances_;
}

FakeClock::WaiterId FakeClock::add_waiter(std::chrono::steady_clock::time_point deadline,
                                          std::function<void()> wake) {
  WaiterId id;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    // Only this case stores the waiter. In the others `wake` runs before the function returns, so
    // before the caller has the id.
    if (deadline > steady_ && !auto_advance_) {
      waiters_.emplace(deadline, Waiter{id, std::move(wake)});
      return id;
    }
    if (deadline > steady_) {
      const std::chrono::nanoseconds jump = deadline - steady_;
      auto_advances_.push_back(jump);
      move_locked(jump, due);
    }
  }
  for (auto& w : due) w();
  wake();
  return id;
}

void FakeClock::remove_waiter(WaiterId id) {
  std::lock_guard lock(mu_);
  // The map is keyed by deadline, so the id needs a full scan. An id that has already been woken
  // is not found and changes nothing.
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->second.id == id) {
      waiters_.erase(it);
      return;
    }
  }
}

size_t FakeClock::waiter_count() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

std::vector<std::chrono::nanoseconds> FakeClock::waits_left() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::nanoseconds> left;
  left.reserve(waiters_.size());
  for (const auto& [deadline, waiter] : waiters_) left.push_back(deadline - steady_);
  return left;
}

}  // namespace halvik::base
