/*
 * Pins down how JSON text is read, written and compared here. Tables of small texts go through
 * parse_json, which gives either a Json value or an error text, and its options change what it
 * takes. Two of the writer's tests feed its output back to parse_json and compare the values, so a
 * change in one of these functions can fail the tests of another. shortest_number is checked
 * apart, since its text can differ from the writer's for the same double.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvik::base {
namespace {

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  // Only compared when the text is accepted, so the refused rows leave it out.
  Json::value_t type = Json::value_t::null;
};

TEST(ParseJson, AcceptsAndRefuses) {
  // The rows with a NUL give std::string its length, since a plain literal would end at the first
  // NUL and hide what follows.
  const ReadCase cases[] = {
      {"object", R"({"a":1})", true, Json::value_t::object},
      {"array", "[1,2]", true, Json::value_t::array},
      {"scalar_top", "\"x\"", true, Json::value_t::string},
      {"surrounding_ws", " \t\r\n{} \n", true, Json::value_t::object},
      {"one_bom", "\xEF\xBB\xBF{}", true, Json::value_t::object},
      {"bom_run", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF[]", true, Json::value_t::array},
      {"empty", "", false},
      {"only_ws", "  ", false},
      {"only_bom", "\xEF\xBB\xBF", false},
      {"bom_after_ws", " \xEF\xBB\xBF{}", false},
      {"trailing_garbage", "{} x", false},
      {"two_values", "{}{}", false},
      {"trailing_comma", "[1,]", false},
      {"comment", "{} // c", false},
      {"single_quotes", "{'a':1}", false},
      {"nan", "NaN", false},
      {"leading_zero", "01", false},
      {"plus_sign", "+1", false},
      {"huge_exponent", "1e400", false},
      {"negative_huge_exponent", "-1e400", false},
      {"invalid_utf8_in_string", "\"\xC3\x28\"", false},
      {"overlong_in_string", "\"\xC0\xAF\"", false},
      {"lone_surrogate_escape", R"("\ud800")", false},
      {"control_char_in_string", "\"a\x01\"", false},
      {"korean", "\"\xEC\x95\x88\xEB\x85\x95\"", true, Json::value_t::string},
      {"pair_escape", R"("\ud83d\ude00")", true, Json::value_t::string},
      {"nul_after_value", std::string("{}\0", 3), false},
      {"nul_then_garbage", std::string("{}\0xyz", 6), false},
      {"nul_in_string", std::string("\"a\0b\"", 5), false},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->type(), c.type) << c.name;
    }
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << c.name;
      // The error text must not carry the JSON library's own exception tag.
      EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
    }
  }
}

TEST(ParseJson, ErrorTellsWhere) {
  auto r = parse_json("{\"a\": tru}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("line 1, column"), std::string::npos) << r.error();
  auto big = parse_json("[1e400]");
  ASSERT_FALSE(big.ok());
  // A number outside a double's range is named in the error by its own text.
  EXPECT_NE(big.error().find("1e400"), std::string::npos) << big.error();
}

TEST(ParseJson, BomCanBeRefused) {
  JsonReadOptions o;
  o.skip_bom = false;
  EXPECT_FALSE(parse_json("\xEF\xBB\xBF{}", o).ok());
  EXPECT_TRUE(parse_json("{}", o).ok());
}

// A number's form follows its spelling and its size: whole numbers are unsigned, or signed with a
// minus, and a point or an exponent makes a float. Beyond the 64-bit range a whole number becomes
// a float too: 18446744073709551616 is one above UINT64_MAX and -9223372036854775809 one below
// INT64_MIN.
TEST(ParseJson, NumberForms) {
  struct Case {
    const char* text;
    Json::value_t type;
  } cases[] = {
      {"8", Json::value_t::number_unsigned},
      {"0", Json::value_t::number_unsigned},
      {"-8", Json::value_t::number_integer},
      {"-0", Json::value_t::number_integer},
      {"8.0", Json::value_t::number_float},
      {"8e0", Json::value_t::number_float},
      {"8E+2", Json::value_t::number_float},
      {"-0.5", Json::value_t::number_float},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"123456789012345678901234567890", Json::value_t::number_float},
      {"1e-400", Json::value_t::number_float},  // underflows to zero, still finite
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->type(), c.type) << c.text;
  }
}

TEST(ParseJson, DepthLimit) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  JsonReadOptions o;
  o.max_depth = 3;
  EXPECT_TRUE(parse_json(nested(3), o).ok());
  EXPECT_FALSE(parse_json(nested(4), o).ok());
  // Objects count like arrays and scalars don't: here two objects and an array make 3, and the
  // empty object in the next text makes 4.
  EXPECT_TRUE(parse_json(R"({"a":{"b":[1]}})", o).ok());
  EXPECT_FALSE(parse_json(R"({"a":{"b":[{}]}})", o).ok());
  // Siblings do not add up.
  EXPECT_TRUE(parse_json("[[[]],[[]],[[]]]", o).ok());
  // The default limit, and far past it (must not overflow the stack).
  EXPECT_TRUE(parse_json(nested(128)).ok());
  // One level past the default; the error has to name the limit, 128.
  auto deep = parse_json(nested(129));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("128"), std::string::npos) << deep.error();
  EXPECT_FALSE(parse_json(nested(200000)).ok());
}

TEST(ParseJson, DuplicateNames) {
  // "a" occurs twice at the top and once inside "b"; only the two at the top clash, and the loose
  // reader keeps the later 4.
  const std::string text = R"({"a":1,"b":{"a":2,"c":3},"a":4})";
  auto loose = parse_json(text);
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ((*loose)["a"], 4);  // the last one wins
  JsonReadOptions strict;
  strict.refuse_duplicate_names = true;
  auto refused = parse_json(text, strict);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("\"a\""), std::string::npos) << refused.error();
  // The same name in different objects is fine.
  EXPECT_TRUE(parse_json(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", strict).ok());
  EXPECT_FALSE(parse_json(R"([{"x":1,"y":2,"x":3}])", strict).ok());
}

// Names are written in byte order, so "B" (0x42) comes before "_" (0x5F), "a" (0x61) and the name
// that starts with 0xC3. Spaces go, non-ASCII text stays as UTF-8, and floats keep a point or an
// exponent: 8e0 comes out as 8.0, since a bare 8 would read back as an unsigned number.
TEST(WriteJson, CompactByteOrderedAndNumberForms) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({ "b" : 1, "a" : [ 1 , 2 ] })", R"({"a":[1,2],"b":1})"},
      {R"({"b":1,"B":2,"a":3,"\u00e9":4,"_":5})",
       "{\"B\":2,\"_\":5,\"a\":3,\"b\":1,\"\xC3\xA9\":4}"},
      {"8", "8"},
      {"8.0", "8.0"},
      {"-8", "-8"},
      {"8e0", "8.0"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"1e21", "1e+21"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"\"\xEC\x95\x88\xEB\x85\x95\"", "\"\xEC\x95\x88\xEB\x85\x95\""},
      {R"("\u00e9\n\t\"\\/")", "\"\xC3\xA9\\n\\t\\\"\\\\/\""},
      {R"("\u0001")", R"("\u0001")"},
      {"[true,false,null]", "[true,false,null]"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(write_json(*r), c.out) << c.in;
    // What was written reads back strictly equal.
    auto back = parse_json(write_json(*r));
    ASSERT_TRUE(back.ok());
    // json_strict_equal also tells 8 from 8.0, which a plain == on Json would let pass.
    EXPECT_TRUE(json_strict_equal(*back, *r)) << c.in;
  }
}

TEST(WriteJson, RoundTripsDoubles) {
  // Includes the smallest subnormal and the largest finite double, where too few digits would lose
  // the value.
  const double values[] = {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308, -2.5e-8};
  for (double v : values) {
    auto back = parse_json(write_json(Json(v)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->get<double>(), v);
    EXPECT_TRUE(back->is_number_float());
  }
}

TEST(WriteJson, InvalidUtf8AndNonFinite) {
  // Both literals are split before the b because a hex escape takes every hex digit that follows
  // it. The lone 0xFF byte comes out as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(write_json(Json("a\xFF"
                            "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // JSON has no NaN or infinity, so both are written as null.
  EXPECT_EQ(write_json(Json(std::nan(""))), "null");
  EXPECT_EQ(write_json(Json::array({HUGE_VAL})), "[null]");
}

TEST(JsonStrictEqual, TellsNumberForms) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"8", "8", true},
      {"8", "8.0", false},
      {"8.0", "8e0", true},
      {"-8", "-8", true},
      {"8", "-8", false},
      {R"({"a":[1,2.5]})", R"({"a":[1,2.5]})", true},
      {R"({"a":[1,2]})", R"({"a":[1,2.0]})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
      {"\"8\"", "8", false},
      {"null", "null", true},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    auto a = parse_json(c.a), b = parse_json(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(json_strict_equal(*a, *b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_strict_equal(*b, *a), c.equal) << c.b << " vs " << c.a;
  }
  // Unsigned 8 and integer 8 are the same whole number.
  EXPECT_TRUE(json_strict_equal(Json(uint64_t{8}), Json(int64_t{8})));
  // Both hold the same 64 bits, so a compare that casts one to the other's type would call them
  // equal.
  EXPECT_FALSE(json_strict_equal(Json(uint64_t{18446744073709551615ull}), Json(int64_t{-1})));
  EXPECT_FALSE(json_strict_equal(Json(int64_t{-1}), Json(uint64_t{18446744073709551615ull})));
}

// Unlike write_json, shortest_number drops the .0 of a whole value and spells out 1e21 and 1e-7
// without an exponent.
TEST(ShortestNumber, Forms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {2.0, "2"},
      {0.75, "0.75"},
      {0.1, "0.1"},
      {100.0, "100"},
      {-3.25, "-3.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.0, "0"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_number(c.v), c.text) << c.v;
  EXPECT_EQ(shortest_number(std::nan("")), "NaN");
  EXPECT_EQ(shortest_number(-HUGE_VAL), "-Infinity");
  // Round trip on awkward values.
  for (double v : {5e-324, 1.7976931348623157e308, 123.456e-30}) {
    EXPECT_EQ(std::strtod(shortest_number(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace halvik::base
