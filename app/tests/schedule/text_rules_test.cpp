#include "schedule/text_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvik::schedule {
namespace {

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
