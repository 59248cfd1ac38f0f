#pragma once

// Broadcast<T>: every value sent reaches every subscriber. The channel keeps
// the last `capacity` values; a subscriber that falls further behind loses
// the oldest ones and is told how many on its next recv (then continues with
// the oldest value kept). Copies of a Broadcast share the channel; each
// Receiver has its own position. Thread-safe (one coroutine at a time per
// Receiver).

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "base/async_wait.hpp"

namespace halvik::base {

// What a Receiver got: a value, a count of lost values, or the end.
template <class T>
struct BroadcastRecv {
  std::optional<T> value;
  uint64_t lagged = 0;  // values lost since the last recv (value is empty then)
  bool closed() const { return !value && lagged == 0; }
};

template <class T>
class Broadcast {
  struct State : detail::SyncState {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    size_t capacity;
    std::deque<T> ring;  // ring.front() has sequence number `first`
    uint64_t first = 0;  // sequence number of the oldest kept value
    uint64_t next = 0;   // sequence number of the next value sent
    size_t receivers = 0;
    bool closed = false;
  };
  struct Owner {
    explicit Owner(size_t capacity) : s(std::make_shared<State>(capacity)) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    std::shared_ptr<State> s;
    ~Owner() {
      std::lock_guard lock(s->mu);
      s->closed = true;
      s->waiters.wake_all();
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver& o) { *this = o; }
    Receiver& operator=(const Receiver& o) {
      if (this == &o) return *this;
      release();
      s_ = o.s_;
      pos_ = o.pos_;
      if (s_) {
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
      }
      return *this;
    }
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        pos_ = o.pos_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next value, a lag report, or closed() once the channel is closed and
    // every kept value has been received. The Receiver must stay in place
    // (not moved or destroyed) while a recv is pending.
    boost::asio::awaitable<BroadcastRecv<T>> recv() {
      std::shared_ptr<State> s = s_;
      for (;;) {
        if (auto r = try_recv()) co_return std::move(*r);
        auto wait =
            detail::suspend(s, s->waiters, [this, &s] { return pos_ < s->next || s->closed; });
        co_await std::move(wait);
      }
    }
    // As recv, but std::nullopt when nothing is there yet.
    std::optional<BroadcastRecv<T>> try_recv() {
      if (!s_) return BroadcastRecv<T>{};
      std::lock_guard lock(s_->mu);
      BroadcastRecv<T> r;
      if (pos_ < s_->first) {
        r.lagged = s_->first - pos_;
        pos_ = s_->first;
        return r;
      }
      if (pos_ < s_->next) {
        r.value.emplace(s_->ring[pos_ - s_->first]);
        ++pos_;
        return r;
      }
      if (s_->closed) return r;
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, uint64_t pos) : s_(std::move(s)), pos_(pos) {}
    // The state is moved out before its mutex is taken: when this handle held
    // the last reference, the state (and its mutex) must outlive the lock.
    void release() {
      std::shared_ptr<State> s = std::move(s_);
      if (!s) return;
      std::lock_guard lock(s->mu);
      --s->receivers;
    }
    std::shared_ptr<State> s_;
    uint64_t pos_ = 0;
  };

  explicit Broadcast(size_t capacity) : owner_(std::make_shared<Owner>(capacity)) {}

  // A receiver that gets every value sent from now on.
  Receiver subscribe() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    ++s.receivers;
    return Receiver(owner_->s, s.next);
  }

  // Sends `value` to every receiver; returns how many there are (0: dropped,
  // also after close()).
  size_t send(T value) const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    if (s.closed || s.receivers == 0) return 0;
    s.ring.push_back(std::move(value));
    ++s.next;
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.first;
    }
    s.waiters.wake_all();
    return s.receivers;
  }

  // Ends the channel: receivers get what is kept, then closed().
  void close() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    s.closed = true;
    s.waiters.wake_all();
  }

  size_t receiver_count() const {
    State& s = *owner_->s;
    std::lock_guard lock(s.mu);
    return s.receivers;
  }

 private:
  std::shared_ptr<Owner> owner_;
};

}  // namespace halvik::base
