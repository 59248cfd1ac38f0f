// Rate-limit headers and error bodies from REST answers: numbers are read in
// their range, anything else is as if the header were absent.

#include <gtest/gtest.h>

#include "discord_client/rest.hpp"

namespace discord_client {
namespace {

// Each value goes into both count headers, so limit and remaining are held to one rule. The pair
// that matters most is 2147483647, the largest 32-bit int, which is kept, and 2147483648, one
// more, which has to come back empty instead of wrapping to a negative count.
TEST(RateLimitHeaders, CountsAreWholeNumbersWithinRange) {
  struct Case {
    const char* value;
    std::optional<int> count;
  } cases[] = {
      {"5", 5},
      {"0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"1e10", std::nullopt},
      {"1e300", std::nullopt},
      {"-1", std::nullopt},
      {"4.5", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"", std::nullopt},
      {"5 ", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto h = parse_rate_limit_headers(
        {{"x-ratelimit-limit", c.value}, {"x-ratelimit-remaining", c.value}});
    EXPECT_EQ(h.limit, c.count);
    EXPECT_EQ(h.remaining, c.count);
  }
}

TEST(RateLimitHeaders, ResetAfterIsAFiniteNumber) {
  struct Case {
    const char* value;
    std::optional<double> seconds;
  } cases[] = {
      {"1.5", 1.5},          {"0", 0.0},         {"60", 60.0},           {"inf", std::nullopt},
      {"nan", std::nullopt}, {"", std::nullopt}, {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A valid bucket and global flag travel with each value, so a bad reset time is shown to drop
    // only itself: with "soon", reset_after is empty while bucket is still "b" and global still
    // true.
    auto h = parse_rate_limit_headers({{"x-ratelimit-reset-after", c.value},
                                       {"x-ratelimit-bucket", "b"},
                                       {"x-ratelimit-global", "true"}});
    EXPECT_EQ(h.reset_after, c.seconds);
    EXPECT_EQ(h.bucket, "b");
    EXPECT_TRUE(h.global);
  }
}

// Code and message are judged apart, so one with the wrong type leaves the other readable.
// 4294977304 is 2^32 + 10008: cut to 32 bits it would pass for the real code 10008, so 0 is
// expected. The 100000 nested brackets would exhaust the stack of a parser that recurses without a
// limit; they have to end like a body that is not JSON.
TEST(RestError, ReadsDiscordsCodeAndMessageOnlyWhenTheyHaveTheirTypes) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      {"well formed", R"({"code":10008,"message":"Unknown Message"})", 10008, "Unknown Message"},
      {"code beyond int", R"({"code":4294977304,"message":"m"})", 0, "m"},
      {"code a float", R"({"code":1e300,"message":"m"})", 0, "m"},
      {"message a number", R"({"code":5,"message":7})", 5, ""},
      {"not JSON", "<html>", 0, ""},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = rest_error("GET", "/channels/1", 404, c.body);
    EXPECT_EQ(e.http_status, 404);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace discord_client
