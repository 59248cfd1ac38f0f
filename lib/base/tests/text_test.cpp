/*
 * Checks the UTF-8 helpers against literal byte strings: validation and repair, counting,
 * conversion to and from UTF-32, character properties, trimming, case mapping, normalization and
 * truncation. Many of the tests are tables of input and expected output run through one loop, so a
 * new case is usually a new row. Ill-formed input is expected to come back repaired with U+FFFD
 * rather than to be refused, and the counting, trimming, case and truncation tests hold their
 * helpers to the same rule.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvik::base {
namespace {

// "안녕" and "😀" as UTF-8.
const std::string kHello = "\xEC\x95\x88\xEB\x85\x95";
// Four bytes, one scalar, two UTF-16 units: the three measures differ here, so a helper that
// counts in the wrong unit fails.
const std::string kSmile = "\xF0\x9F\x98\x80";
// Three bytes long, so a repair can make text longer: the single byte FF becomes three bytes.
const std::string kFffd = "\xEF\xBF\xBD";

// `scalars` counts the text as repaired, so each replacement counts as one: "a", a stray 80, "b"
// gives 3.
struct Utf8Case {
  const char* name;
  std::string in;
  bool valid;
  std::string repaired;
  size_t scalars;
};

// The number of U+FFFD matters, not only their presence. E0 80 AF gives three, because 80 can't
// follow E0 and each byte is then bad by itself; EC 95 gives one, because it is a good beginning
// that stops early.
TEST(Utf8, ValidityRepairAndCounts) {
  const Utf8Case cases[] = {
      {"empty", "", true, "", 0},
      {"ascii", "abc", true, "abc", 3},
      {"korean", kHello, true, kHello, 2},
      {"astral", kSmile, true, kSmile, 1},
      {"lone_continuation",
       "a\x80"
       "b",
       false, "a" + kFffd + "b", 3},
      {"bad_lead_c0", "\xC0\xAF", false, kFffd + kFffd, 2},
      {"bad_lead_f5", "\xF5\x80", false, kFffd + kFffd, 2},
      {"overlong_e0", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd, 3},
      {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd, 3},
      {"above_10ffff", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd, 4},
      // A truncated sequence is one maximal subpart: one U+FFFD.
      {"truncated_3", "\xEC\x95", false, kFffd, 1},
      {"truncated_4_then_ascii",
       "\xF0\x9F\x98"
       "x",
       false, kFffd + "x", 2},
      {"truncated_korean_mid", "\xEC\x95\x88\xEB", false, "\xEC\x95\x88" + kFffd, 2},
      {"ff", "\xFF", false, kFffd, 1},
      {"nul_is_valid", std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.name;
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired) << c.name;
    EXPECT_EQ(count_scalars(c.in), c.scalars) << c.name;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in))) << c.name;
    // The way through UTF-32 has to repair exactly as to_valid_utf8 does, so both are held to the
    // same column.
    EXPECT_EQ(from_u32(to_u32(c.in)), c.repaired) << c.name;
  }
}

// Scalars above U+FFFF take a surrogate pair. The mixed string is 1 + 2 + 2 = 5 units, and a bad
// byte counts as its one-unit replacement.
TEST(Utf8, Utf16Units) {
  EXPECT_EQ(count_utf16("abc"), 3u);
  EXPECT_EQ(count_utf16(kHello), 2u);
  EXPECT_EQ(count_utf16(kSmile), 2u);
  EXPECT_EQ(count_utf16("a" + kSmile + kHello), 5u);
  EXPECT_EQ(count_utf16("\xFF"), 1u);
}

TEST(Utf8, FromU32ReplacesNonScalars) {
  std::u32string s = {U'a', char32_t(0xD800), U'\uAC00', char32_t(0x110000)};
  EXPECT_EQ(from_u32(s), "a" + kFffd + "\xEA\xB0\x80" + kFffd);
  EXPECT_EQ(to_u32(kHello), (std::u32string{U'\uC548', U'\uB155'}));
}

TEST(Properties, WhiteSpaceAndLetters) {
  struct Case {
    char32_t c;
    bool space;
    bool letter_or_digit;
  } cases[] = {
      {U' ', true, false},
      {U'\t', true, false},
      {U'\n', true, false},
      {U'\u000B', true, false},
      {U'\u0085', true, false},
      {U'\u00A0', true, false},
      {U'\u1680', true, false},
      {U'\u2003', true, false},
      {U'\u2028', true, false},
      {U'\u2029', true, false},
      {U'\u202F', true, false},
      {U'\u3000', true, false},
      {U'\u200B', false, false},  // zero width space is not White_Space
      {U'\uFEFF', false, false},
      {U'a', false, true},
      {U'Z', false, true},
      {U'7', false, true},
      {U'\u0663', false, true},  // Arabic-Indic three
      {U'\uAC00', false, true},
      {U'\u3131', false, true},  // 가, ㄱ
      {U'\u4E2D', false, true},
      {U'_', false, false},
      {U'!', false, false},
      {U'\u00B2', false, false},  // superscript two is No, not a decimal digit
      {char32_t(0x1F600), false, false},
      {char32_t(0x110000), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << uint32_t(c.c);
    EXPECT_EQ(is_letter_or_digit(c.c), c.letter_or_digit) << std::hex << uint32_t(c.c);
  }
}

// Only the ends are trimmed; the space inside "a b" stays. The last row shows that ill-formed
// bytes are repaired as well.
TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {ideographic + kHello + ideographic, kHello},
      {nbsp + "\t\r\n x" + nbsp + ideographic, "x"},
      {ideographic + ideographic, ""},
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // U+200B stays
      {"a\xFF ", "a" + kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(Case, LowerUpperFold) {
  EXPECT_EQ(to_lower("HeLLo \xC3\x89"), "hello \xC3\xA9");
  // The literal is split because a hex escape takes in every hex digit that follows: \x9Fe would
  // be read as one escape.
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");  // full mapping of ß
  // Both sides are folded, since folding turns ß into "ss" and only then do the two spellings
  // match.
  EXPECT_EQ(case_fold("Stra\xC3\x9F"
                      "e"),
            case_fold("STRASSE"));
  EXPECT_EQ(to_lower(kHello), kHello);          // no case in Hangul
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");  // Σ -> σ
  EXPECT_EQ(case_fold("\xE2\x84\xAA"), "k");    // Kelvin sign folds to k
  EXPECT_EQ(to_lower("A\xFF"), "a" + kFffd);
}

TEST(Normalize, ComposeAndCompatibility) {
  // 한 as conjoining jamo (U+1112 U+1161 U+11AB) composes to U+D55C.
  const std::string jamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";
  EXPECT_EQ(nfc(jamo), "\xED\x95\x9C");
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
  // Full-width Ａ and the ﬁ ligature only fold under NFKC.
  EXPECT_EQ(nfc("\xEF\xBC\xA1"), "\xEF\xBC\xA1");
  EXPECT_EQ(nfkc("\xEF\xBC\xA1"), "A");
  EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");
  EXPECT_EQ(nfkc("\xE3\x80\x80"), " ");
  EXPECT_EQ(nfc(kHello), kHello);
}

// A limit inside a scalar falls back to the end of the one before. In `mixed` the scalars end at
// bytes 1, 4, 7, 11 and 12, so a limit of 10 bytes keeps 7.
TEST(Truncate, NeverSplitsScalars) {
  const std::string mixed = "a" + kHello + kSmile + "b";  // 5 scalars, 1+6+4+1 bytes
  struct Case {
    size_t max;
    std::string out;
  } by_scalars[] = {
      {0, ""},    {1, "a"},    {2, "a\xEC\x95\x88"}, {3, "a" + kHello}, {4, "a" + kHello + kSmile},
      {5, mixed}, {100, mixed}};
  for (const auto& c : by_scalars) EXPECT_EQ(truncate_scalars(mixed, c.max), c.out) << c.max;
  struct ByteCase {
    size_t max;
    std::string out;
  } by_bytes[] = {{0, ""},
                  {1, "a"},
                  {3, "a"},
                  {4, "a\xEC\x95\x88"},
                  {10, "a" + kHello},
                  {11, "a" + kHello + kSmile},
                  {12, mixed}};
  for (const auto& c : by_bytes) EXPECT_EQ(truncate_utf8_bytes(mixed, c.max), c.out) << c.max;
  // The limit applies after repair: three bad bytes become three U+FFFD, of which two are kept,
  // six bytes in all.
  EXPECT_EQ(truncate_scalars("\xFF\xFF\xFF", 2), kFffd + kFffd);
}

}  // namespace
}  // namespace halvik::base
