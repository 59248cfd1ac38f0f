/*
 * Turns loosely typed command arguments into checked numbers, and writes the administration log.
 * Text IDs and JSON numbers have separate readers, and both answer an empty optional instead of an
 * error, so each caller picks its own message or fallback.
 */
#include "admin/command_args.hpp"

#include <algorithm>
#include <charconv>

namespace halvik::admin {

std::optional<uint64_t> parse_whole_id(std::string_view text) {
  // Only one sign is dropped: "+42" gives 42, but "++42" fails at the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  // The digits are known to be good here, so what can still fail is the range:
  // 18446744073709551616 is one too many for 64 bits.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> whole_number_member(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Fractions such as 5.0 are stored as floating point, match neither test and give no value.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

uint64_t optional_limit(const base::Json& args, std::string_view key, uint64_t fallback,
                        uint64_t max) {
  auto n = whole_number_member(args, key);
  if (!n) return fallback;
  // Only a given number is clamped; the fallback goes back as it is.
  return std::clamp<uint64_t>(*n, 1, max);
}

}  // namespace halvik::admin

#include "admin/admin_api.hpp"
#include "core/logs.hpp"

namespace halvik::admin {

void log_admin(AdminApi& api, core::LogLevel level, std::string_view text) {
  core::log(level, "admin", text);
  // Comparing the two loggers keeps a line from being written twice to the same one.
  if (core::installed_logger().get() != &api.logger()) {
    core::log_to(api.logger(), level, "admin", text);
  }
}

}  // namespace halvik::admin
