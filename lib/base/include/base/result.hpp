#pragma once

// Result<T>: the value of an operation or the text of its error.
//
//   Result<int> parse(std::string_view s);
//   auto r = parse("5");
//   if (!r) return Error(r.error());
//   use(*r);
//
// Result<void> carries only success or an error. Errors are plain texts that
// are shown to people (English below the administration interface, Korean in
// its own refusals), so they are composed where they happen.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvik {

// The error side of a Result, so that `return Error("...")` converts to any
// Result<T>.
struct Error {
  std::string text;
  explicit Error(std::string t) : text(std::move(t)) {}
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U,
            typename = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  std::string error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error e) : error_(std::move(e.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }

 private:
  std::string error_;
  bool failed_ = false;
};

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace halvik

// Returns the error of a Result expression from the enclosing function, which
// must itself return some Result.
#define HALVIK_TRY(expr)                                                         \
  do {                                                                           \
    auto&& halvik_try_result_ = (expr);                                          \
    if (!halvik_try_result_) return ::halvik::Error(halvik_try_result_.error()); \
  } while (0)

#define HALVIK_CONCAT_INNER_(a, b) a##b
#define HALVIK_CONCAT_(a, b) HALVIK_CONCAT_INNER_(a, b)

// Evaluates a Result expression; on error returns it from the enclosing
// function, else moves its value into `lhs` (a declaration or an lvalue):
//   HALVIK_TRY_ASSIGN(auto text, read_file(path));
#define HALVIK_TRY_ASSIGN(lhs, expr) \
  HALVIK_TRY_ASSIGN_IMPL_(HALVIK_CONCAT_(halvik_try_value_, __LINE__), lhs, expr, return )

// The same two for coroutines (co_return instead of return).
#define HALVIK_CO_TRY(expr)                                                         \
  do {                                                                              \
    auto&& halvik_try_result_ = (expr);                                             \
    if (!halvik_try_result_) co_return ::halvik::Error(halvik_try_result_.error()); \
  } while (0)
#define HALVIK_CO_TRY_ASSIGN(lhs, expr) \
  HALVIK_TRY_ASSIGN_IMPL_(HALVIK_CONCAT_(halvik_try_value_, __LINE__), lhs, expr, co_return )

#define HALVIK_TRY_ASSIGN_IMPL_(tmp, lhs, expr, ret)     \
  auto tmp = (expr);                                     \
  if (!tmp) ret ::halvik::Error(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
