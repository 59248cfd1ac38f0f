#include "schedule/text_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvik::schedule {
namespace {

TEST(ParseU64Text, AcceptsDigitsWithAnOptionalPlusAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++1", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1 2", std::nullopt},
      {"7a", std::nullopt},
      {"0x10", std::nullopt},
      {"\xef\xbc\x97", std::nullopt},  // a full-width digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_u64_text(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(CollapseWhiteSpace, JoinsThePiecesWithOneSpace) {
  EXPECT_EQ(collapse_white_space("  물 \n\t마시기  "), "물 마시기");
  // No-break space, ideographic space, line separator and a carriage return.
  EXPECT_EQ(collapse_white_space("a\xc2\xa0\xe3\x80\x80"
                                 "b\xe2\x80\xa8\r\nc"),
            "a b c");
  EXPECT_EQ(collapse_white_space(" \t\n "), "");
  EXPECT_EQ(collapse_white_space(""), "");
  // Zero-width space is not White_Space and stays.
  EXPECT_EQ(collapse_white_space("a\xe2\x80\x8b b"), "a\xe2\x80\x8b b");
  EXPECT_EQ(collapse_white_space("a\xff b"), "a\xef\xbf\xbd b");
}

}  // namespace
}  // namespace halvik::schedule
