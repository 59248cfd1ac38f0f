#pragma once

// AsyncMutex: a mutex for coroutines, held across co_await (unlike
// std::mutex). Fair: waiters get the lock in arrival order, handed over
// directly on unlock. Copies share the same mutex. Thread-safe.
//
//   auto guard = co_await mutex.lock();   // unlocked when guard goes away

#include <memory>
#include <optional>

#include "base/async_wait.hpp"

namespace halvik::base {

class AsyncMutex {
  struct State : detail::SyncState {
    bool locked = false;
  };

 public:
  // Holds the lock until destroyed or unlock()ed. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return s_ != nullptr; }
    // The state is moved out before its mutex is taken: when this guard held
    // the last reference, the state (and its mutex) must outlive the lock.
    void unlock() {
      std::shared_ptr<State> s = std::move(s_);
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (!s->waiters.wake_one()) s->locked = false;
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  boost::asio::awaitable<Guard> lock() const {
    std::shared_ptr<State> s = s_;
    {
      std::lock_guard lock(s->mu);
      if (!s->locked) {
        s->locked = true;
        co_return Guard(s);
      }
    }
    // On wake-up the lock has been handed to us.
    auto wait = detail::suspend(s, s->waiters, [&s] {
      if (s->locked) return false;
      s->locked = true;
      return true;
    });
    co_await std::move(wait);
    co_return Guard(s);
  }

  std::optional<Guard> try_lock() const {
    std::lock_guard lock(s_->mu);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

  bool is_locked() const {
    std::lock_guard lock(s_->mu);
    return s_->locked;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace halvik::base
