#pragma once

// Watch<T>: holds the latest value; receivers wait until it changes. Only the
// newest value counts (intermediate ones may be skipped). Copies of a Watch
// share the value; each Receiver remembers which version it saw. Thread-safe.

#include <cstdint>
#include <memory>

#include "base/async_wait.hpp"

namespace halvik::base {

template <class T>
class Watch {
  struct State : detail::SyncState {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    uint64_t version = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    // The current value, now marked as seen.
    T get() {
      std::lock_guard lock(s_->mu);
      seen_ = s_->version;
      return s_->value;
    }
    // True when a value newer than the last seen one is there.
    bool has_changed() const {
      std::lock_guard lock(s_->mu);
      return s_->version != seen_;
    }
    // Waits for a value newer than the last seen one (at once when there is
    // one) and marks it seen; false once the watch is closed without one.
    boost::asio::awaitable<bool> changed() {
      std::shared_ptr<State> s = s_;
      for (;;) {
        {
          std::lock_guard lock(s->mu);
          if (s->version != seen_) {
            seen_ = s->version;
            co_return true;
          }
          if (s->closed) co_return false;
        }
        auto wait =
            detail::suspend(s, s->waiters, [this, &s] { return s->version != seen_ || s->closed; });
        co_await std::move(wait);
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> s_;
    uint64_t seen_ = 0;
  };

  explicit Watch(T initial = T()) : s_(std::make_shared<State>(std::move(initial))) {}

  // Replaces the value and wakes every receiver.
  void set(T value) const {
    std::lock_guard lock(s_->mu);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.wake_all();
  }
  // Changes the value in place (f(T&) under the lock) and wakes every receiver.
  template <class F>
  void modify(F&& f) const {
    std::lock_guard lock(s_->mu);
    f(s_->value);
    ++s_->version;
    s_->waiters.wake_all();
  }
  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  uint64_t version() const {
    std::lock_guard lock(s_->mu);
    return s_->version;
  }
  // A receiver that counts the current value as seen.
  Receiver subscribe() const {
    std::lock_guard lock(s_->mu);
    return Receiver(s_, s_->version);
  }
  // Ends the watch: waiting receivers get false.
  void close() const {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->waiters.wake_all();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace halvik::base
