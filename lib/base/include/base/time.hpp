#pragma once

// Local-time formatting and day arithmetic. Days and local readings are the
// standard library's calendar types; the zones come from date/tz, which only
// the implementation includes. Every function takes the zone explicitly
// (usually Clock::zone()); a null zone means UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace date {
class time_zone;
}

namespace halvik::base {

using WallTime = std::chrono::system_clock::time_point;

// The zone of an IANA name ("Asia/Seoul", "UTC").
Result<const date::time_zone*> find_zone(std::string_view name);
// UTC.
const date::time_zone* utc_zone();

// "2026-12-20 18:08:25.123" (local time, milliseconds truncated).
std::string format_local_millis(WallTime t, const date::time_zone* zone);
// "2026-12-20 18:08:25" (local time).
std::string format_local_seconds(WallTime t, const date::time_zone* zone);
// "2026-12-20T18:08:25+09:00": local time with its numeric offset ("+00:00"
// for UTC, never "Z").
std::string format_rfc3339(WallTime t, const date::time_zone* zone);
// "2026-12-20T18:08:25.123+09:00".
std::string format_rfc3339_millis(WallTime t, const date::time_zone* zone);
// Reads RFC 3339 date-time text with "Z" or a numeric offset and optional
// fractional seconds (up to nanoseconds).
std::optional<WallTime> parse_rfc3339(std::string_view text);

// "2026-12-20": the local calendar date.
std::string local_date(WallTime t, const date::time_zone* zone);
// The local calendar day.
std::chrono::local_days local_day(WallTime t, const date::time_zone* zone);
// Local wall-clock reading as a local_time (for hour/minute arithmetic).
std::chrono::local_time<std::chrono::milliseconds> local_time(WallTime t,
                                                              const date::time_zone* zone);
// "YYYY-MM-DD" strictly (four, two and two digits, a real calendar date).
std::optional<std::chrono::year_month_day> parse_date(std::string_view text);
// "YYYY-MM-DD" of a day.
std::string format_date(std::chrono::local_days day);

// Milliseconds since 1970-01-01 UTC and back.
int64_t unix_millis(WallTime t);
WallTime from_unix_millis(int64_t millis);

// The first instant of the local day (local midnight; the first existing
// instant after midnight when a DST change skips it).
WallTime local_day_start(std::chrono::local_days day, const date::time_zone* zone);
// The instant of a local reading: a skipped reading (spring forward) is moved
// forward by the gap; an ambiguous one (fall back) takes the earlier instant.
WallTime from_local(std::chrono::local_time<std::chrono::milliseconds> local,
                    const date::time_zone* zone);
// `day` moved by `n` calendar days (negative goes back).
std::chrono::local_days add_days(std::chrono::local_days day, int n);
// Whole calendar days from `from` to `to` (negative when `to` is earlier).
int days_between(std::chrono::local_days from, std::chrono::local_days to);
// Offset of the zone from UTC at `t`.
std::chrono::seconds utc_offset(WallTime t, const date::time_zone* zone);

}  // namespace halvik::base
