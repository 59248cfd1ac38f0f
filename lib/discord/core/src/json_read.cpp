#include "discord_client/json_read.hpp"

#include <cmath>

namespace discord_client {

Result<nlohmann::json> parse_outside_json(std::string_view text) {
  halvik::base::JsonReadOptions options;
  options.max_depth = kMaxOutsideJsonDepth;
  auto parsed = halvik::base::parse_json(text, options);
  if (!parsed) return Error("not JSON: " + parsed.error());
  return std::move(*parsed);
}

std::optional<double> json_number(const nlohmann::json& v, double lo, double hi) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) return std::nullopt;
  return d;
}

std::optional<double> number_field(const nlohmann::json& object, std::string_view name, double lo,
                                   double hi) {
  const nlohmann::json* v = json_field(object, name);
  return v ? json_number(*v, lo, hi) : std::nullopt;
}

const std::string* string_field(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* v = json_field(object, name);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> bool_field(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* v = json_field(object, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace discord_client
