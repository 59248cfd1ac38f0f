/*
 * Runs parse_u64 over a table of texts: digits with at most one leading plus give a uint64_t, and
 * a minus, a space, another character or an overflow gives nullopt.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace halvik::base {
namespace {

// UINT64_MAX and its successor both have twenty digits, so the overflow check can't just count
// them.
TEST(ParseU64, APlusAndDigitsThatFitIn64Bits) {
  const struct {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+1", 1},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 2", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xef\xbc\x97", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace halvik::base
