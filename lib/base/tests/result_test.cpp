/*
 * Tests Result and the HALVIK_TRY macros through small functions that call one another: a failing
 * parse_digit or fetch sends its error up through callers that return early, and the tests look at
 * what arrives. The macros come in plain and HALVIK_CO_ forms, with or without an assignment and a
 * context text. StatusError adds a status to Error, so the tests also follow what survives when
 * one result type turns into another.
 */
#include "base/result.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

namespace halvik {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
  return c - '0';
}

// The first bad digit ends the function: "x4" reports x and the second character isn't read, which
// also keeps s[1] from being read past the end of an empty string.
Result<int> sum_two(const char* s) {
  HALVIK_TRY_ASSIGN(int a, parse_digit(s[0]));
  HALVIK_TRY_ASSIGN(int b, parse_digit(s[1]));
  return a + b;
}

// HALVIK_TRY drops the int and passes on only an error, so a Result<int> can serve inside a
// function that returns Result<void>.
Result<void> check_two(const char* s) {
  HALVIK_TRY(parse_digit(s[0]));
  HALVIK_TRY(parse_digit(s[1]));
  return Ok();
}

TEST(Result, ValueErrorAndTry) {
  struct Case {
    const char* in;
    bool ok;
    int sum;
    const char* error;
  } cases[] = {
      {"34", true, 7, ""}, {"x4", false, 0, "not a digit: x"}, {"3y", false, 0, "not a digit: y"}};
  for (const auto& c : cases) {
    auto r = sum_two(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(check_two(c.in).ok(), c.ok) << c.in;
    if (r.ok()) {
      EXPECT_EQ(*r, c.sum);
    } else {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(check_two(c.in).error(), c.error);
      EXPECT_EQ(r.value_or(-1), -1);
    }
  }
}

TEST(Result, MoveOnlyValues) {
  auto make = [](bool ok) -> Result<std::unique_ptr<int>> {
    if (!ok) return Error("none");
    return std::make_unique<int>(5);
  };
  auto take = [&](bool ok) -> Result<int> {
    // Works only if the macro moves the unique_ptr out of the result; a copy would not compile.
    HALVIK_TRY_ASSIGN(auto p, make(ok));
    return *p;
  };
  EXPECT_EQ(*take(true), 5);
  EXPECT_EQ(take(false).error(), "none");
  std::string moved_error = make(false).error();
  EXPECT_EQ(moved_error, "none");
}

// A typed error as a protocol client would have it.
struct StatusError : Error {
  int status = 0;
  // Not explicit, so that a plain Error turns into a StatusError with status 0 by itself, as in
  // check() and the conversions from Result<int>.
  StatusError(Error e) : Error(std::move(e)) {}
  StatusError(std::string text, int s) : Error(std::move(text)), status(s) {}
};

Result<int, StatusError> fetch(int status) {
  if (status != 200) return StatusError("answered " + std::to_string(status), status);
  return 5;
}

// Typed errors pass through the try macros whole.
Result<int, StatusError> fetch_twice(int status) {
  HALVIK_TRY(fetch(200));
  HALVIK_TRY_ASSIGN(int v, fetch(status));
  return v * 2;
}

// Code that only wants the text gets it.
Result<int> fetch_text(int status) {
  // Only the Error part of the StatusError fits this function's result: the text stays and the
  // status is lost.
  HALVIK_TRY_ASSIGN(int v, fetch_twice(status));
  return v;
}

// A plain error becomes a typed one without a status.
Result<void, StatusError> check(bool ok) {
  if (!ok) return Error("bad");
  HALVIK_TRY(Result<void>(Ok()));
  return Ok();
}

TEST(Result, TypedErrors) {
  // 5 * 2 = 10 with 200; with 404 the first fetch inside still succeeds and the second one fails.
  auto ok = fetch_twice(200);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 10);

  auto missing = fetch_twice(404);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().text, "answered 404");
  EXPECT_EQ(fetch_text(404).error(), "answered 404");
  EXPECT_EQ(*fetch_text(200), 10);

  EXPECT_TRUE(check(true));
  auto bad = check(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 0);
  EXPECT_EQ(bad.error().text, "bad");

  // Whole results convert between error types.
  Result<int> plain = fetch(500);
  EXPECT_EQ(plain.error(), "answered 500");
  Result<int, StatusError> typed = Result<int>(7);
  EXPECT_EQ(*typed, 7);
  Result<int, StatusError> from_plain = Result<int>(Error("lost"));
  EXPECT_EQ(from_plain.error().text, "lost");
  Result<void, StatusError> void_typed = Result<void>(Error("gone"));
  EXPECT_EQ(void_typed.error().text, "gone");
  Result<void> void_plain = Result<void, StatusError>(StatusError("late", 429));
  EXPECT_EQ(void_plain.error(), "late");

  // A default Result is an error (Asio makes them on failed tasks).
  EXPECT_EQ(Result<int>().error(), "no result");
  EXPECT_EQ((Result<int, StatusError>().error().text), "no result");
  EXPECT_TRUE(Result<void>());

  // An lvalue passed to the try macro keeps its error.
  auto keep = [](const Result<int, StatusError>& r) -> Result<int, StatusError> {
    // r is const, so the macro has to copy the error out; failed still holds 503 afterwards.
    HALVIK_TRY(r);
    return 1;
  };
  auto failed = fetch(503);
  EXPECT_EQ(keep(failed).error().status, 503);
  EXPECT_EQ(failed.error().status, 503);
}

// A coroutine can't use a plain return, so the HALVIK_CO_ macros have to leave with co_return.
boost::asio::awaitable<Result<int>> co_sum(const char* s) {
  HALVIK_CO_TRY(parse_digit(s[0]));
  HALVIK_CO_TRY_ASSIGN(int b, parse_digit(s[1]));
  co_return b * 10;
}

// The second character is checked first: "z1" passes that check and fails at 0, while "1z" stops
// at 1.
boost::asio::awaitable<Result<int>> co_first_in(const char* name, const char* s) {
  HALVIK_CO_TRY_CONTEXT(parse_digit(s[1]), "{} at 1", name);
  HALVIK_CO_TRY_ASSIGN_CONTEXT(int a, parse_digit(s[0]), "{} at {}", name, 0);
  co_return a;
}

TEST(Result, CoroutineTry) {
  boost::asio::io_context io;
  std::string seen;
  // Turns true only when the coroutine ends without an exception.
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto good = co_await co_sum("12");
        auto bad = co_await co_sum("1z");
        auto first = co_await co_first_in("id", "z1");
        auto second = co_await co_first_in("id", "1z");
        seen = std::to_string(*good) + "/" + bad.error() + "/" + first.error() + "/" +
               second.error() + "/" + std::to_string(*co_await co_first_in("id", "34"));
      },
      [&done](std::exception_ptr e) { done = !e; });
  // Runs the coroutine to its end on this thread, so the locals it holds by reference stay alive
  // throughout.
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, "20/not a digit: z/id at 0: not a digit: z/id at 1: not a digit: z/3");
}

// The context macros put what was being done in front of the error's text;
// the context is only formatted on an error.
Result<int> first_digit_of(const std::string& name, const char* s, int& formatted) {
  // Counts how often the context argument is evaluated: not at all for "42", once for "4x", where
  // the first macro returns before the second is reached.
  auto counted = [&formatted](const std::string& n) {
    ++formatted;
    return n;
  };
  HALVIK_TRY_CONTEXT(check_two(s), "reading {}", counted(name));
  HALVIK_TRY_ASSIGN_CONTEXT(int a, parse_digit(s[0]), "reading {} at {}", counted(name), 0);
  return a;
}

Result<int, StatusError> fetch_page(int status) {
  HALVIK_TRY_ASSIGN_CONTEXT(int v, fetch(status), "fetching {}", "/page");
  return v;
}

TEST(Result, TryWithContext) {
  int formatted = 0;
  EXPECT_EQ(*first_digit_of("id", "42", formatted), 4);
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(first_digit_of("id", "4x", formatted).error(), "reading id: not a digit: x");
  EXPECT_EQ(formatted, 1);
  // A typed error keeps its fields and gains the context.
  auto page = fetch_page(404);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().status, 404);
  EXPECT_EQ(page.error().text, "fetching /page: answered 404");
  EXPECT_EQ(*fetch_page(200), 5);
}

}  // namespace
}  // namespace halvik
