#include "base/time.hpp"

#include <date/tz.h>

#include <cstdio>

namespace halvik::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using LocalMillis = date::local_time<milliseconds>;

// The standard calendar types of the header and date's, which the zones use.
date::local_days to_date(std::chrono::local_days day) {
  return date::local_days{date::days{static_cast<int>(day.time_since_epoch().count())}};
}
std::chrono::local_days from_date(date::local_days day) {
  return std::chrono::local_days{std::chrono::days{day.time_since_epoch().count()}};
}
LocalMillis to_date(std::chrono::local_time<milliseconds> local) {
  return LocalMillis{local.time_since_epoch()};
}

// An instant given in milliseconds (or coarser) since the epoch. WallTime
// counts nanoseconds and so only spans the years 1678 to 2261; a day or a
// reading outside that span becomes the earliest or the latest instant rather
// than an overflowed count.
WallTime saturated_wall_time(milliseconds since_epoch) {
  constexpr milliseconds kFirst = date::ceil<milliseconds>(WallTime::min().time_since_epoch());
  constexpr milliseconds kLast = date::floor<milliseconds>(WallTime::max().time_since_epoch());
  if (since_epoch < kFirst) return WallTime::min();
  if (since_epoch > kLast) return WallTime::max();
  return WallTime(since_epoch);
}

// The zone's offset at `t`, in whole seconds (UTC for a null zone).
seconds offset_at(WallTime t, const date::time_zone* zone) {
  if (zone == nullptr) return seconds(0);
  return zone->get_info(date::floor<seconds>(t)).offset;
}

LocalMillis to_local_millis(WallTime t, const date::time_zone* zone) {
  auto ms = date::floor<milliseconds>(t);
  return LocalMillis((ms + offset_at(t, zone)).time_since_epoch());
}

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// "+09:00"; offsets with seconds (old local mean times) are cut to minutes.
std::string offset_text(minutes off) {
  char sign = off.count() < 0 ? '-' : '+';
  int m = static_cast<int>(off.count() < 0 ? -off.count() : off.count());
  return std::string(1, sign) + two(m / 60) + ":" + two(m % 60);
}

std::string rfc3339(WallTime t, const date::time_zone* zone, bool millis) {
  // The offset is taken in whole minutes and the local reading is computed
  // with that same offset, so the text always names the instant `t`.
  minutes off = date::floor<minutes>(offset_at(t, zone));
  auto local = date::floor<milliseconds>(t) + off;
  std::string out = millis ? date::format("%Y-%m-%dT%H:%M:%S", local)
                           : date::format("%Y-%m-%dT%H:%M:%S", date::floor<seconds>(local));
  return out + offset_text(off);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<const date::time_zone*> find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return Error("unknown time zone \"" + std::string(name) + "\"");
  }
}

const date::time_zone* utc_zone() {
  static const date::time_zone* const utc = []() -> const date::time_zone* {
    for (const char* name : {"UTC", "Etc/UTC"}) {
      if (auto z = find_zone(name)) return *z;
    }
    return nullptr;
  }();
  return utc;
}

std::string format_local_millis(WallTime t, const date::time_zone* zone) {
  return date::format("%Y-%m-%d %H:%M:%S", to_local_millis(t, zone));
}

std::string format_local_seconds(WallTime t, const date::time_zone* zone) {
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<seconds>(to_local_millis(t, zone)));
}

std::string format_rfc3339(WallTime t, const date::time_zone* zone) {
  return rfc3339(t, zone, false);
}

std::string format_rfc3339_millis(WallTime t, const date::time_zone* zone) {
  return rfc3339(t, zone, true);
}

std::optional<WallTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  date::year_month_day ymd{date::year(y), date::month(mo), date::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  std::chrono::nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000, value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        value += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    frac = std::chrono::nanoseconds(value);
  }
  if (pos >= s.size()) return std::nullopt;
  minutes off{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    off = minutes(oh * 60 + om);
    if (s[pos] == '-') off = -off;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto t = date::sys_days(ymd) + std::chrono::hours(h) + minutes(mi) + seconds(se) - off;
  return std::chrono::time_point_cast<WallTime::duration>(t + frac);
}

std::string local_date(WallTime t, const date::time_zone* zone) {
  return format_date(local_day(t, zone));
}

std::chrono::local_days local_day(WallTime t, const date::time_zone* zone) {
  return from_date(date::floor<date::days>(to_local_millis(t, zone)));
}

std::chrono::local_time<milliseconds> local_time(WallTime t, const date::time_zone* zone) {
  return std::chrono::local_time<milliseconds>{to_local_millis(t, zone).time_since_epoch()};
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string format_date(std::chrono::local_days day) {
  return date::format("%Y-%m-%d", to_date(day));
}

int64_t unix_millis(WallTime t) { return date::floor<milliseconds>(t).time_since_epoch().count(); }

WallTime from_unix_millis(int64_t millis) { return saturated_wall_time(milliseconds(millis)); }

WallTime from_local(std::chrono::local_time<milliseconds> reading, const date::time_zone* zone) {
  const LocalMillis local = to_date(reading);
  if (zone == nullptr) return saturated_wall_time(local.time_since_epoch());
  auto info = zone->get_info(date::floor<seconds>(local));
  // Unique and ambiguous readings take the first offset (the earlier instant);
  // a skipped reading uses the offset before the gap, which lands as far past
  // the gap as the reading was past its start.
  return saturated_wall_time(local.time_since_epoch() - info.first.offset);
}

WallTime local_day_start(std::chrono::local_days day, const date::time_zone* zone) {
  if (zone == nullptr) return saturated_wall_time(day.time_since_epoch());
  auto local = date::local_seconds(to_date(day).time_since_epoch());
  auto info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) {
    // Midnight was skipped: the day starts at the end of the gap.
    return saturated_wall_time(info.first.end.time_since_epoch());
  }
  return saturated_wall_time(local.time_since_epoch() - info.first.offset);
}

std::chrono::local_days add_days(std::chrono::local_days day, int n) {
  return day + std::chrono::days(n);
}

int days_between(std::chrono::local_days from, std::chrono::local_days to) {
  return static_cast<int>((to - from).count());
}

std::chrono::seconds utc_offset(WallTime t, const date::time_zone* zone) {
  return offset_at(t, zone);
}

}  // namespace halvik::base
