#pragma once

// OneShot<T>: a single value passed once from one task to another. Copies
// share the same slot. The first send wins; recv waits for it, or yields
// std::nullopt once the slot is closed without a value. Thread-safe.

#include <memory>
#include <optional>

#include "base/async_wait.hpp"

namespace halvik::base {

template <class T>
class OneShot {
  struct State : detail::SyncState {
    std::optional<T> value;
    bool sent = false;
    bool closed = false;
  };

 public:
  OneShot() : s_(std::make_shared<State>()) {}

  // Stores the value and wakes the receiver; false when a value was already
  // sent or the slot is closed.
  bool send(T value) const {
    std::lock_guard lock(s_->mu);
    if (s_->sent || s_->closed) return false;
    s_->value.emplace(std::move(value));
    s_->sent = true;
    s_->waiters.wake_all();
    return true;
  }
  // The value (taken out), or std::nullopt when closed without one.
  boost::asio::awaitable<std::optional<T>> recv() const {
    std::shared_ptr<State> s = s_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->value) {
          std::optional<T> out = std::move(s->value);
          s->value.reset();
          co_return out;
        }
        if (s->closed || s->sent) co_return std::nullopt;
      }
      auto wait = detail::suspend(s, s->waiters, [&s] { return s->sent || s->closed; });
      co_await std::move(wait);
    }
  }
  std::optional<T> try_recv() const {
    std::lock_guard lock(s_->mu);
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }
  // Closes without a value (a later send fails); waiting receivers get nullopt.
  void close() const {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->waiters.wake_all();
  }
  bool is_sent() const {
    std::lock_guard lock(s_->mu);
    return s_->sent;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace halvik::base
