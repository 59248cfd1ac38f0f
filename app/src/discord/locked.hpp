#pragma once

// Two small holders for the fields of the Discord core that change after
// construction:
//  * Locked<T>: base::Guarded, a value behind its own plain mutex, reached
//    only through with(), which holds the mutex for the few non-waiting
//    steps of the function it is given (which must not take another mutex
//    of the core, except as stated where that is done).
//  * OnceSlot<T>: filled at most once (a later fill keeps the first value),
//    then read without locking.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/guarded.hpp"

namespace halvik::discord {

template <class T>
using Locked = base::Guarded<T>;

template <class T>
class OnceSlot {
 public:
  OnceSlot() = default;
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // Stores the value when the slot is empty; true when it was stored. A
  // value offered to a filled slot is dropped.
  bool set(T value) {
    std::lock_guard lock(write_mu_);
    if (filled_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
    return true;
  }

  // The stored value, or null while the slot is empty. Once filled the
  // value never changes, so the pointer stays valid for the slot's life.
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex write_mu_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

}  // namespace halvik::discord
