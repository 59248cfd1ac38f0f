#pragma once

// Notify: wakes waiting tasks. notify_one wakes one waiter, or stores a single
// permit when nobody waits, so that the next notified() returns at once (a
// notification is never lost between a check and a wait). Copies share the
// same notify. Thread-safe.

#include <memory>

#include "base/async_wait.hpp"

namespace halvik::base {

class Notify {
  struct State : detail::SyncState {
    bool permit = false;
  };

 public:
  Notify() : s_(std::make_shared<State>()) {}

  // Wakes the longest waiter, or stores the permit (at most one) when none waits.
  void notify_one() const {
    std::lock_guard lock(s_->mu);
    if (!s_->waiters.wake_one()) s_->permit = true;
  }
  // Wakes every current waiter; stores no permit.
  void notify_waiters() const {
    std::lock_guard lock(s_->mu);
    s_->waiters.wake_all();
  }
  // Returns when notified (at once when a permit is stored, consuming it).
  boost::asio::awaitable<void> notified() const {
    std::shared_ptr<State> s = s_;
    {
      std::lock_guard lock(s->mu);
      if (s->permit) {
        s->permit = false;
        co_return;
      }
    }
    auto wait = detail::suspend(s, s->waiters, [&s] {
      if (!s->permit) return false;
      s->permit = false;
      return true;
    });
    co_await std::move(wait);
  }
  size_t waiter_count() const {
    std::lock_guard lock(s_->mu);
    return s_->waiters.size();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace halvik::base
