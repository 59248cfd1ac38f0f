#pragma once

// Guarded<T>: a value together with the mutex that guards it, reached only
// through a call that holds the mutex, so that which mutex guards what is
// stated by the type instead of a comment.
//
//   base::Guarded<std::map<std::string, int>> counts;
//   counts.with([&](auto& m) { ++m[name]; });
//   int n = counts.with([&](const auto& m) { return m.size(); });
//
// The function runs with the mutex held: it must be a few steps that never
// wait (no co_await, no blocking call). Where values behind different
// Guarded are taken together, the owner states the order (as for any
// mutexes). With Mutex = std::shared_mutex the const calls share the lock.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace halvik::base {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  // Builds the value in place from `args`.
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) with the mutex held and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      std::shared_lock lock(mu_);
      return std::forward<F>(f)(static_cast<const T&>(value_));
    } else {
      std::unique_lock lock(mu_);
      return std::forward<F>(f)(static_cast<const T&>(value_));
    }
  }

  // A copy of the value.
  T get() const {
    return with([](const T& v) { return v; });
  }
  // Replaces the value.
  void set(T value) {
    with([&](T& v) { v = std::move(value); });
  }
  // Replaces the value; returns the one it had.
  T exchange(T value) {
    return with([&](T& v) { return std::exchange(v, std::move(value)); });
  }
  // Takes the value out, leaving T{}.
  T take() { return exchange(T{}); }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace halvik::base
