#pragma once

// UnboundedQueue<T>: a multi-sender, multi-receiver FIFO whose send never
// blocks. Copies of an UnboundedQueue share the same queue. Thread-safe.
//
// After close(), send returns false and the values already queued can still
// be received; recv then yields std::nullopt. When the last copy of the
// handle goes away the queue closes by itself and waiting receivers end with
// operation_aborted. Tasks still waiting when their io_context is destroyed
// are destroyed with it, as asio does with its own pending operations.

#include <deque>
#include <memory>
#include <optional>

#include "base/async_wait.hpp"

namespace halvik::base {

template <class T>
class UnboundedQueue {
  struct State : detail::SyncState {
    std::deque<T> items;
    bool closed = false;
  };
  struct Owner {
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::shared_ptr<State> s = std::make_shared<State>();
    ~Owner() {
      std::lock_guard lock(s->mu);
      s->closed = true;
      s->waiters.wake_all(boost::asio::error::operation_aborted);
    }
  };

 public:
  UnboundedQueue() : owner_(std::make_shared<Owner>()) {}

  // Queues `value`; false (and the value dropped) once closed.
  bool send(T value) const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    if (s.closed) return false;
    s.items.push_back(std::move(value));
    s.waiters.wake_one();
    return true;
  }

  // The next value; std::nullopt once closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() const {
    std::shared_ptr<State> s = owner_->s;
    for (;;) {
      std::optional<T> out;
      bool done = false;
      {
        std::lock_guard lock(s->mu);
        if (!s->items.empty()) {
          out.emplace(std::move(s->items.front()));
          s->items.pop_front();
          // Pass the turn on, so a woken receiver that was cancelled loses no value.
          if (!s->items.empty()) s->waiters.wake_one();
          done = true;
        } else if (s->closed) {
          done = true;
        }
      }
      if (done) co_return out;
      auto wait = detail::suspend(s, s->waiters, [&s] { return !s->items.empty() || s->closed; });
      co_await std::move(wait);
    }
  }

  // The next value when one is queued now.
  std::optional<T> try_recv() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    if (s.items.empty()) return std::nullopt;
    std::optional<T> out(std::move(s.items.front()));
    s.items.pop_front();
    return out;
  }

  // Refuses further sends and wakes every waiting receiver.
  void close() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.waiters.wake_all();
  }

  bool is_closed() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    return s.closed;
  }
  size_t size() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    return s.items.size();
  }

 private:
  std::shared_ptr<Owner> owner_;
};

}  // namespace halvik::base
