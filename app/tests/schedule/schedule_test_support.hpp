#pragma once

// Helpers of the schedule tests: log capture, whole-file reads and writes,
// clocks set to a local time of a zone.

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "core/logs.hpp"
#include "testing/core/log_capture.hpp"
#include "testing/files.hpp"

namespace halvik::schedule::testing {

using halvik::testing::LogCapture;
using halvik::testing::read_text;
using halvik::testing::write_text;

// Unix seconds of a local reading in `zone` (the earlier instant when the
// reading occurs twice, the end of the gap shifted when it does not occur).
inline int64_t local_unix(const date::time_zone* zone, int y, unsigned m, unsigned d, int hh,
                          int mm = 0, int ss = 0) {
  const auto local = std::chrono::local_days{std::chrono::year{y} / m / d} +
                     std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
  const auto wall = base::from_local(std::chrono::floor<std::chrono::milliseconds>(local), zone);
  return std::chrono::floor<std::chrono::seconds>(wall).time_since_epoch().count();
}

// "YYYY-MM-DD HH:MM:SS Www" of unix seconds in `zone`.
inline std::string local_text(const date::time_zone* zone, int64_t t) {
  const auto local = zone->to_local(date::sys_seconds{std::chrono::seconds(t)});
  return date::format("%F %T %a", local);
}

inline std::chrono::system_clock::time_point wall(int64_t unix_seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
}

// A FakeClock in the named zone whose wall time is `unix_seconds`.
inline std::unique_ptr<base::FakeClock> clock_in(std::string_view zone, int64_t unix_seconds) {
  auto clock = std::make_unique<base::FakeClock>();
  EXPECT_TRUE(clock->set_zone(zone).ok()) << zone;
  clock->set_wall(wall(unix_seconds));
  return clock;
}

inline const date::time_zone* zone(std::string_view name) {
  Result<const date::time_zone*> z = base::find_zone(name);
  EXPECT_TRUE(z.ok()) << name;
  return z ? *z : nullptr;
}

}  // namespace halvik::schedule::testing
