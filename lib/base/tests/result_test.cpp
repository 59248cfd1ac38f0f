#include "base/result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

namespace halvik {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_two(const char* s) {
  HALVIK_TRY_ASSIGN(int a, parse_digit(s[0]));
  HALVIK_TRY_ASSIGN(int b, parse_digit(s[1]));
  return a + b;
}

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
    HALVIK_TRY_ASSIGN(auto p, make(ok));
    return *p;
  };
  EXPECT_EQ(*take(true), 5);
  EXPECT_EQ(take(false).error(), "none");
  std::string moved_error = make(false).error();
  EXPECT_EQ(moved_error, "none");
}

boost::asio::awaitable<Result<int>> co_sum(const char* s) {
  HALVIK_CO_TRY(parse_digit(s[0]));
  HALVIK_CO_TRY_ASSIGN(int b, parse_digit(s[1]));
  co_return b * 10;
}

TEST(Result, CoroutineTry) {
  boost::asio::io_context io;
  std::string seen;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto good = co_await co_sum("12");
        auto bad = co_await co_sum("1z");
        seen = std::to_string(*good) + "/" + bad.error();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(seen, "20/not a digit: z");
}

}  // namespace
}  // namespace halvik
