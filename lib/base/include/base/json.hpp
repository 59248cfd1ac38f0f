#pragma once

// JSON helpers on nlohmann::json.
//
// `Json` objects are std::map based, so members are written in ascending byte
// order of their names. The reader is strict (exactly one value, a depth
// limit, optionally no repeated member names) and keeps the three number
// forms apart: number_unsigned for non-negative whole numbers, number_integer
// for negative whole numbers and number_float for anything written with a
// fraction or an exponent, or too large for 64 bits.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

// The JSON type's members and its writer are compiled once, in base/json.cpp,
// instead of in every file that uses them.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::serializer<nlohmann::json>;

namespace halvik::base {

using Json = nlohmann::json;

struct JsonReadOptions {
  // Deepest nesting of arrays and objects accepted; the top value is depth 1.
  int max_depth = 128;
  // Refuses an object that names the same member twice (otherwise the last wins).
  bool refuse_duplicate_names = false;
  // Skips any number of leading U+FEFF characters.
  bool skip_bom = true;
};

// Reads exactly one JSON value; only whitespace may follow it. The error text
// tells what is wrong and at which byte.
Result<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});

// Compact text without spaces. Floats are written as the shortest text that
// reads back to the same double, whole floats keep ".0" ("8.0"), integers are
// written as integers; non-ASCII text stays UTF-8. Non-finite floats are
// written as null. Invalid UTF-8 inside strings is replaced by U+FFFD.
std::string write_json(const Json& value);

// Equality that tells 8 from 8.0: numbers are equal only when both are whole
// (unsigned 8 equals integer 8) or both are floats with the same value.
bool json_strict_equal(const Json& a, const Json& b);

// The shortest decimal text that reads back to the same double, without an
// exponent and without a fractional part when the value is whole:
// 1.5 -> "1.5", 2.0 -> "2", 0.75 -> "0.75", 1e21 -> "1000000000000000000000".
// Non-finite values give "NaN", "Infinity" and "-Infinity".
std::string shortest_number(double value);

// Text of a JSON value's type for messages: "null", "boolean", "number",
// "string", "array", "object".
std::string_view json_type_name(const Json& value);

}  // namespace halvik::base
