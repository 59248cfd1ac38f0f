#pragma once

// Reading JSON that comes from outside (the gateways, REST answers): the
// text is parsed with a nesting limit, and every field is read with its type
// and range checked, so that a payload of the wrong shape is refused instead
// of throwing or converting out of range.
//
//   HALVIK_TRY_ASSIGN(json p, parse_outside_json(text));
//   std::optional<int> op = int_field<int>(p, "op");
//   std::optional<std::uint32_t> ssrc = int_field<std::uint32_t>(d, "ssrc");
//   const std::string* name = string_field(p, "t");

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"
#include "discord_client/result.hpp"

namespace discord_client {

// Deepest nesting of arrays and objects accepted in outside JSON. Discord's
// payloads nest a dozen levels at most.
inline constexpr int kMaxOutsideJsonDepth = 64;

// Exactly one JSON value, at most kMaxOutsideJsonDepth levels deep.
Result<nlohmann::json> parse_outside_json(std::string_view text);

// The member `name` of `object`; null when `object` is not an object or has
// no such member.
inline const nlohmann::json* json_field(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A whole number (written without fraction or exponent) between lo and hi;
// nothing for floats, other types and numbers out of range.
template <std::integral T>
std::optional<T> json_int(const nlohmann::json& v, T lo = std::numeric_limits<T>::min(),
                          T hi = std::numeric_limits<T>::max()) {
  auto in_range = [&](auto n) -> std::optional<T> {
    if (std::cmp_less(n, lo) || std::cmp_greater(n, hi)) return std::nullopt;
    return static_cast<T>(n);
  };
  if (v.is_number_unsigned()) return in_range(v.get<std::uint64_t>());
  if (v.is_number_integer()) return in_range(v.get<std::int64_t>());
  return std::nullopt;
}

template <std::integral T>
std::optional<T> int_field(const nlohmann::json& object, std::string_view name,
                           T lo = std::numeric_limits<T>::min(),
                           T hi = std::numeric_limits<T>::max()) {
  const nlohmann::json* v = json_field(object, name);
  return v ? json_int<T>(*v, lo, hi) : std::nullopt;
}

// Any number (whole or not) between lo and hi.
std::optional<double> json_number(const nlohmann::json& v, double lo, double hi);
std::optional<double> number_field(const nlohmann::json& object, std::string_view name, double lo,
                                   double hi);

// The text of a string member; null when absent or not a string.
const std::string* string_field(const nlohmann::json& object, std::string_view name);

// A boolean member; nothing when absent or not a boolean.
std::optional<bool> bool_field(const nlohmann::json& object, std::string_view name);

}  // namespace discord_client
