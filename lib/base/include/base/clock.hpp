#pragma once

// The injectable clock: monotonic time, wall time and the local time zone.
// Production code takes a `const Clock&` and uses system_clock(); tests pass a
// FakeClock whose time only moves when told to, so that timers (base/timer.hpp),
// schedules and day boundaries are tested instantly and exactly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace date {
class time_zone;
}

namespace halvik::base {

class FakeClock;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for durations and timers.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall time, for what is shown or stored.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // The local time zone; null (meaning UTC) only when the machine has no
  // time-zone database.
  virtual const date::time_zone* zone() const = 0;
  // This clock as a FakeClock, or null for a real one.
  virtual FakeClock* as_fake() const { return nullptr; }
};

// The real clock. Its zone is the machine's local zone (TZ, else
// /etc/localtime), UTC when that cannot be found.
Clock& system_clock();

// A clock that moves only when told. Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at steady time 1000 s, wall time 2026-01-01 00:00:00 UTC, zone UTC.
  FakeClock();
  ~FakeClock() override;

  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  const date::time_zone* zone() const override;
  FakeClock* as_fake() const override { return const_cast<FakeClock*>(this); }

  // Sets the wall time without moving the steady time (a clock jump).
  void set_wall(std::chrono::system_clock::time_point wall);
  // Sets the zone; null means UTC.
  void set_zone(const date::time_zone* zone);
  // Sets the zone by IANA name, e.g. "Asia/Seoul".
  Result<void> set_zone(std::string_view name);
  // Moves steady and wall time forward by `d` and wakes every waiter whose
  // deadline has been reached, earliest first.
  void advance(std::chrono::nanoseconds d);

  // When on, a waiter whose deadline lies ahead moves the clock there at once
  // (steady and wall time, as advance() would), so that code that only waits
  // for time runs straight through. Each such move is recorded, in order.
  void set_auto_advance(bool on);
  std::vector<std::chrono::nanoseconds> auto_advances() const;

  // Waiters (used by base/timer.hpp). `wake` is called once, without any lock
  // of the clock held, when the steady time reaches `deadline` (at once when it
  // has already). Returns an id for remove_waiter.
  using WaiterId = uint64_t;
  WaiterId add_waiter(std::chrono::steady_clock::time_point deadline, std::function<void()> wake);
  // Forgets a waiter that has not been woken yet.
  void remove_waiter(WaiterId id);
  // Number of waiters not yet woken (lets tests wait until a task sleeps).
  size_t waiter_count() const;
  // The time each of those waiters has left to wait, soonest first (lets tests
  // wait until a task sleeps for the time it should).
  std::vector<std::chrono::nanoseconds> waits_left() const;

 private:
  // Moves the time by `d` and takes the waiters that are due; mu_ held.
  void move_locked(std::chrono::nanoseconds d, std::vector<std::function<void()>>& due);

  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point wall_;
  const date::time_zone* zone_;
  WaiterId next_id_ = 1;
  struct Waiter {
    WaiterId id;
    std::function<void()> wake;
  };
  std::multimap<std::chrono::steady_clock::time_point, Waiter> waiters_;
  bool auto_advance_ = false;
  std::vector<std::chrono::nanoseconds> auto_advances_;
};

}  // namespace halvik::base
