#pragma once

// Argument forms shared by several administration commands.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace halvik::admin {

// A whole-number ID given as text: an optional leading "+", then one or more
// digits 0-9 and nothing else, within 64 bits. Discord IDs and the IDs of
// notes and schedules cross the interface in this form.
std::optional<uint64_t> parse_whole_id(std::string_view text);

// An optional "limit": a JSON number holding a non-negative whole number
// counts (0 becomes 1, values above `max` become `max`); anything else gives
// `fallback`.
uint64_t optional_limit(const base::Json& args, std::string_view key, uint64_t fallback,
                        uint64_t max);

// A non-negative whole JSON number, if the member is one.
std::optional<uint64_t> whole_number_member(const base::Json& args, std::string_view key);

}  // namespace halvik::admin

namespace halvik::core {
enum class LogLevel : uint8_t;
}

namespace halvik::admin {

class AdminApi;

// Logs under the tag "admin" (standard error and the process-wide Logger),
// and into the core's own Logger when that is another one.
void log_admin(AdminApi& api, core::LogLevel level, std::string_view text);

}  // namespace halvik::admin
