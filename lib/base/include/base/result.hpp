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
//
// Result<T, E>: the same with a typed error, for callers that branch on what
// went wrong (an HTTP status, a protocol's own error code). E derives from
// Error, so that it always has its `text`, and can be made from a plain Error
// (the text alone); error() then gives the E itself.
// Any error converts to any Result whose error type can be made from it, and
// a Result converts to one of the same value with another error type: a
// typed error passed up to code that only wants the text keeps its text.
//
//   struct HttpError : Error { int status = 0; ... };
//   Result<Page, HttpError> fetch(...);
//   if (auto page = fetch(...); !page && page.error().status == 404) ...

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

// Whether E is an error type: Error or a type derived from it.
template <class E>
inline constexpr bool is_error_v = std::is_base_of_v<Error, std::remove_cvref_t<E>>;

template <typename T, typename E = Error>
class Result;

namespace detail {

// A Result<T> (plain Error) keeps only the text; a typed error is kept whole.
template <class E>
using ErrorStorage = std::conditional_t<std::is_same_v<E, Error>, std::string, E>;

// Makes the stored form of error type E from any error object.
template <class E, class F>
ErrorStorage<E> store_error(F&& f) {
  if constexpr (std::is_same_v<E, Error>) {
    return std::forward<F>(f).text;
  } else {
    return E(std::forward<F>(f));
  }
}

// The error object of a stored error: an Error for a text, else the E.
template <class S>
decltype(auto) error_object(S&& s) {
  if constexpr (std::is_same_v<std::remove_cvref_t<S>, std::string>) {
    return Error(std::forward<S>(s));
  } else {
    return std::forward<S>(s);
  }
}

template <class R>
struct IsAnyResult : std::false_type {};
template <class T, class E>
struct IsAnyResult<Result<T, E>> : std::true_type {};

}  // namespace detail

template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(is_error_v<E> && !std::is_reference_v<E> && std::is_constructible_v<E, Error>,
                "E must be Error, or derive from it and be constructible from an Error");

 public:
  using value_type = T;
  using error_type = E;

  // An error "no result" (Asio needs default-constructible results).
  Result() : v_(std::in_place_index<1>, detail::store_error<E>(Error("no result"))) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U,
            typename = std::enable_if_t<
                std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                !is_error_v<U> && !detail::IsAnyResult<std::decay_t<U>>::value &&
                !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  // Any error (a Result<T> keeps only its text).
  template <typename F, std::enable_if_t<is_error_v<F>, int> = 0>
  Result(F&& e) : v_(std::in_place_index<1>, detail::store_error<E>(std::forward<F>(e))) {}
  // The same value with another error type.
  template <typename F, typename = std::enable_if_t<!std::is_same_v<F, E>>>
  Result(Result<T, F> other) : v_(convert(std::move(other))) {}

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

  // The error's text for Result<T>; the typed error for Result<T, E>.
  const detail::ErrorStorage<E>& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  detail::ErrorStorage<E> error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : T(std::forward<U>(fallback));
  }

 private:
  using Variant = std::variant<T, detail::ErrorStorage<E>>;
  template <typename F>
  static Variant convert(Result<T, F>&& other) {
    if (other) return Variant(std::in_place_index<0>, std::move(other).value());
    return Variant(std::in_place_index<1>,
                   detail::store_error<E>(detail::error_object(std::move(other).error())));
  }
  Variant v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
  static_assert(is_error_v<E> && !std::is_reference_v<E> && std::is_constructible_v<E, Error>,
                "E must be Error, or derive from it and be constructible from an Error");

 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename F, std::enable_if_t<is_error_v<F>, int> = 0>
  Result(F&& e) : error_(detail::store_error<E>(std::forward<F>(e))), failed_(true) {}
  template <typename F, typename = std::enable_if_t<!std::is_same_v<F, E>>>
  Result(Result<void, F> other) {
    if (!other) {
      error_ = detail::store_error<E>(detail::error_object(std::move(other).error()));
      failed_ = true;
    }
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const detail::ErrorStorage<E>& error() const& {
    assert(failed_);
    return error_;
  }
  detail::ErrorStorage<E> error() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  detail::ErrorStorage<E> error_ = detail::store_error<E>(Error(""));
  bool failed_ = false;
};

// Success of a Result<void> (of any error type).
inline Result<void> Ok() { return {}; }

namespace detail {

// What a try macro returns from the enclosing function for a failed Result:
// an Error with the text, or the typed error itself, so that a typed error
// passes up unchanged through functions of the same error type.
template <class R>
auto try_error(R&& r) {
  using Raw = std::remove_cvref_t<R>;
  using E = typename Raw::error_type;
  if constexpr (std::is_same_v<E, Error>) {
    return Error(std::forward<R>(r).error());
  } else {
    return E(std::forward<R>(r).error());
  }
}

// The same, with `context` and ": " put in front of the error's text (a
// typed error keeps its other fields).
template <class R>
auto try_error_in(R&& r, std::string context) {
  using Raw = std::remove_cvref_t<R>;
  using E = typename Raw::error_type;
  if constexpr (std::is_same_v<E, Error>) {
    return Error(std::move(context) + ": " + std::forward<R>(r).error());
  } else {
    E e(std::forward<R>(r).error());
    e.text = std::move(context) + ": " + e.text;
    return e;
  }
}

}  // namespace detail

}  // namespace halvik

// Returns the error of a Result expression from the enclosing function, which
// must itself return some Result.
#define HALVIK_TRY(expr)                                                   \
  do {                                                                     \
    auto&& halvik_try_result_ = (expr);                                    \
    if (!halvik_try_result_)                                               \
      return ::halvik::detail::try_error(                                  \
          std::forward<decltype(halvik_try_result_)>(halvik_try_result_)); \
  } while (0)

#define HALVIK_CONCAT_INNER_(a, b) a##b
#define HALVIK_CONCAT_(a, b) HALVIK_CONCAT_INNER_(a, b)

// Evaluates a Result expression; on error returns it from the enclosing
// function, else moves its value into `lhs` (a declaration or an lvalue):
//   HALVIK_TRY_ASSIGN(auto text, read_file(path));
#define HALVIK_TRY_ASSIGN(lhs, expr) \
  HALVIK_TRY_ASSIGN_IMPL_(HALVIK_CONCAT_(halvik_try_value_, __LINE__), lhs, expr, return )

// The same two for coroutines (co_return instead of return).
#define HALVIK_CO_TRY(expr)                                                \
  do {                                                                     \
    auto&& halvik_try_result_ = (expr);                                    \
    if (!halvik_try_result_)                                               \
      co_return ::halvik::detail::try_error(                               \
          std::forward<decltype(halvik_try_result_)>(halvik_try_result_)); \
  } while (0)
#define HALVIK_CO_TRY_ASSIGN(lhs, expr) \
  HALVIK_TRY_ASSIGN_IMPL_(HALVIK_CONCAT_(halvik_try_value_, __LINE__), lhs, expr, co_return )

// As HALVIK_TRY and HALVIK_TRY_ASSIGN, with a context for the error text,
// formatted by fmt (include <fmt/format.h> where they are used) only when
// there is an error:
//   HALVIK_TRY_CONTEXT(write_atomic(path, text), "writing {}", path.string());
//   HALVIK_TRY_ASSIGN_CONTEXT(auto text, read_file(path), "reading {}", path.string());
// fails with "writing /x/y.json: <the error's text>".
#define HALVIK_TRY_CONTEXT(expr, ...)                                     \
  do {                                                                    \
    auto&& halvik_try_result_ = (expr);                                   \
    if (!halvik_try_result_)                                              \
      return ::halvik::detail::try_error_in(                              \
          std::forward<decltype(halvik_try_result_)>(halvik_try_result_), \
          ::fmt::format(__VA_ARGS__));                                    \
  } while (0)
#define HALVIK_TRY_ASSIGN_CONTEXT(lhs, expr, ...)                                                 \
  HALVIK_TRY_ASSIGN_CONTEXT_IMPL_(HALVIK_CONCAT_(halvik_try_value_, __LINE__), lhs, expr, return, \
                                  __VA_ARGS__)
#define HALVIK_CO_TRY_CONTEXT(expr, ...)                                  \
  do {                                                                    \
    auto&& halvik_try_result_ = (expr);                                   \
    if (!halvik_try_result_)                                              \
      co_return ::halvik::detail::try_error_in(                           \
          std::forward<decltype(halvik_try_result_)>(halvik_try_result_), \
          ::fmt::format(__VA_ARGS__));                                    \
  } while (0)
#define HALVIK_CO_TRY_ASSIGN_CONTEXT(lhs, expr, ...)                                      \
  HALVIK_TRY_ASSIGN_CONTEXT_IMPL_(HALVIK_CONCAT_(halvik_try_value_, __LINE__), lhs, expr, \
                                  co_return, __VA_ARGS__)

#define HALVIK_TRY_ASSIGN_CONTEXT_IMPL_(tmp, lhs, expr, ret, ...)                           \
  auto tmp = (expr);                                                                        \
  if (!tmp) ret ::halvik::detail::try_error_in(std::move(tmp), ::fmt::format(__VA_ARGS__)); \
  lhs = std::move(tmp).value()

#define HALVIK_TRY_ASSIGN_IMPL_(tmp, lhs, expr, ret)         \
  auto tmp = (expr);                                         \
  if (!tmp) ret ::halvik::detail::try_error(std::move(tmp)); \
  lhs = std::move(tmp).value()
