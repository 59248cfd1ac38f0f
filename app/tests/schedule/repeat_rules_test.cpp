#include <gtest/gtest.h>

#include <string>

#include "schedule/schedule.hpp"
#include "schedule_test_support.hpp"

namespace halvik::schedule {
namespace {

using testing::clock_in;
using testing::local_text;
using testing::local_unix;
using testing::zone;

// One step of a repeat rule from a local reading, told as local readings.
struct StepCase {
  const char* zone;
  const char* repeat;
  int y;
  unsigned m, d;
  int hh, mm;
  const char* want;  // "YYYY-MM-DD HH:MM:SS Www" local
  int64_t hours;     // expected distance in hours (0: not checked)
};

TEST(NextOccurrence, KeepsTheLocalTimeOfDayAcrossDaylightSavingChanges) {
  const StepCase cases[] = {
      // Berlin: clocks go forward on 2026-03-29 02:00 and back on 2026-10-25 03:00.
      {"Europe/Berlin", "daily", 2026, 3, 28, 9, 0, "2026-03-29 09:00:00 Sun", 23},
      {"Europe/Berlin", "daily", 2026, 3, 29, 9, 0, "2026-03-30 09:00:00 Mon", 24},
      {"Europe/Berlin", "daily", 2026, 10, 24, 9, 0, "2026-10-25 09:00:00 Sun", 25},
      // The skipped hour: 02:30 does not exist on the 29th, 03:30 does.
      {"Europe/Berlin", "daily", 2026, 3, 28, 2, 30, "2026-03-29 03:30:00 Sun", 24},
      // The repeated hour: the first 02:30 (still summer time).
      {"Europe/Berlin", "daily", 2026, 10, 24, 2, 30, "2026-10-25 02:30:00 Sun", 24},
      {"Europe/Berlin", "weekly", 2026, 3, 25, 10, 0, "2026-04-01 10:00:00 Wed", 167},
      {"Europe/Berlin", "weekly", 2026, 10, 21, 10, 0, "2026-10-28 10:00:00 Wed", 169},
      {"Europe/Berlin", "weekdays", 2026, 3, 26, 10, 0, "2026-03-27 10:00:00 Fri", 24},
      {"Europe/Berlin", "weekdays", 2026, 3, 27, 10, 0, "2026-03-30 10:00:00 Mon", 71},
      {"Europe/Berlin", "weekdays", 2026, 3, 28, 10, 0, "2026-03-30 10:00:00 Mon", 47},
      {"Europe/Berlin", "weekdays", 2026, 3, 29, 10, 0, "2026-03-30 10:00:00 Mon", 24},
      // Anything unknown repeats daily.
      {"Europe/Berlin", "monthly", 2026, 3, 28, 9, 0, "2026-03-29 09:00:00 Sun", 23},
      {"Europe/Berlin", "", 2026, 1, 31, 23, 59, "2026-02-01 23:59:00 Sun", 24},
      // Seoul has no daylight saving time.
      {"Asia/Seoul", "daily", 2026, 3, 28, 9, 0, "2026-03-29 09:00:00 Sun", 24},
      {"Asia/Seoul", "weekly", 2026, 12, 30, 8, 15, "2027-01-06 08:15:00 Wed", 168},
      {"Asia/Seoul", "weekdays", 2026, 12, 31, 23, 0, "2027-01-01 23:00:00 Fri", 24},
      {"UTC", "daily", 2028, 2, 28, 12, 0, "2028-02-29 12:00:00 Tue", 24},
      {"Etc/GMT-5", "weekdays", 2026, 5, 1, 6, 0, "2026-05-04 06:00:00 Mon", 72},
      // Troll skips two hours (01:00-03:00) on 2026-03-29: 01:30 and 02:30 do not
      // exist, so the step is a plain day.
      {"Antarctica/Troll", "daily", 2026, 3, 28, 1, 30, "2026-03-29 03:30:00 Sun", 24},
  };
  for (const StepCase& c : cases) {
    const date::time_zone* z = zone(c.zone);
    auto clock = clock_in(c.zone, 0);
    const int64_t from = local_unix(z, c.y, c.m, c.d, c.hh, c.mm);
    const int64_t got = next_occurrence(from, c.repeat, *clock);
    EXPECT_EQ(local_text(z, got), c.want)
        << c.zone << " " << c.repeat << " " << local_text(z, from);
    if (c.hours != 0) {
      EXPECT_EQ(got - from, c.hours * 3600) << c.zone << " " << c.repeat;
    }
  }
}

TEST(NextOccurrence, AnUnrepresentableTimeStepsFromNow) {
  auto clock = clock_in("Asia/Seoul", local_unix(zone("Asia/Seoul"), 2026, 6, 1, 14, 0));
  const int64_t now = local_unix(zone("Asia/Seoul"), 2026, 6, 1, 14, 0);
  EXPECT_EQ(next_occurrence(INT64_MIN, "daily", *clock), now + 86400);
  EXPECT_EQ(next_occurrence(INT64_MAX, "weekly", *clock), now + 7 * 86400);
}

TEST(FirstOccurrenceAfter, FindsTheFirstTimeStrictlyAfterNow) {
  const date::time_zone* z = zone("Europe/Berlin");
  const int64_t now = local_unix(z, 2026, 3, 10, 12, 0);  // a Tuesday
  auto clock = clock_in("Europe/Berlin", now);
  struct Case {
    const char* repeat;
    int64_t start;
    const char* want;
  };
  const Case cases[] = {
      {"daily", local_unix(z, 2026, 3, 3, 9, 0), "2026-03-11 09:00:00 Wed"},
      {"daily", local_unix(z, 2026, 3, 3, 15, 0), "2026-03-10 15:00:00 Tue"},
      {"daily", now, "2026-03-11 12:00:00 Wed"},
      {"daily", now + 1, "2026-03-10 12:00:01 Tue"},
      {"none", local_unix(z, 2026, 3, 3, 9, 0), "2026-03-03 09:00:00 Tue"},
      {"none", local_unix(z, 2026, 4, 1, 9, 0), "2026-04-01 09:00:00 Wed"},
      // A weekdays start on a Saturday moves to the Monday first.
      {"weekdays", local_unix(z, 2026, 3, 14, 10, 0), "2026-03-16 10:00:00 Mon"},
      {"weekdays", local_unix(z, 2026, 3, 15, 10, 0), "2026-03-16 10:00:00 Mon"},
      {"weekdays", local_unix(z, 2026, 3, 7, 13, 0), "2026-03-10 13:00:00 Tue"},
      {"weekly", local_unix(z, 2026, 2, 25, 8, 0), "2026-03-11 08:00:00 Wed"},
      // A year back, across both changes.
      {"weekly", local_unix(z, 2025, 3, 5, 8, 0), "2026-03-11 08:00:00 Wed"},
      {"daily", local_unix(z, 2000, 1, 1, 7, 45), "2026-03-11 07:45:00 Wed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_text(z, first_occurrence_after(c.start, c.repeat, now, *clock)), c.want)
        << c.repeat << " " << local_text(z, c.start);
  }
}

// The first occurrence after `now` and the last one not after it, found by
// stepping one occurrence at a time from `start`.
struct Stepped {
  int64_t first_after;
  int64_t last_not_after;
};

Stepped step_through(int64_t start, const char* repeat, int64_t now, const base::Clock& clock) {
  int64_t stepped = start;
  if (std::string(repeat) == "weekdays") {
    const auto day = date::floor<date::days>(
        clock.zone()->to_local(date::sys_seconds{std::chrono::seconds(stepped)}));
    const unsigned wd = date::weekday(day).c_encoding();
    if (wd == 0 || wd == 6) stepped = next_occurrence(stepped, repeat, clock);
  }
  while (stepped <= now) stepped = next_occurrence(stepped, repeat, clock);
  int64_t last = start;
  for (int64_t n = next_occurrence(last, repeat, clock); n <= now;
       n = next_occurrence(last, repeat, clock)) {
    last = n;
  }
  return {stepped, last};
}

// Every half hour of the day, from a month to two years back: the catch-up
// crosses both daylight-saving changes of Berlin (where a time in the skipped
// hour moves on by an hour for good), none in Seoul, and in Sao Paulo
// changes that skip midnight itself.
TEST(FirstOccurrenceAfter, LongCatchUpsAgreeWithSteppingDayByDay) {
  struct Place {
    const char* zone_name;
    date::year_month_day today;
  };
  using date::year;
  const Place places[] = {{"Europe/Berlin", year{2026} / 11 / 2},
                          {"Asia/Seoul", year{2026} / 11 / 2},
                          {"America/Sao_Paulo", year{2019} / 1 / 10}};
  for (const auto& [zone_name, ymd] : places) {
    const date::time_zone* z = zone(zone_name);
    const int64_t now =
        local_unix(z, int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), 18, 20);
    auto clock = clock_in(zone_name, now);
    const auto today = date::local_days{ymd};
    for (const char* repeat : {"daily", "weekly", "weekdays"}) {
      for (int back_days : {31, 45, 100, 220, 365, 800}) {
        const date::year_month_day day{today - date::days(back_days)};
        for (int half_hour = 0; half_hour < 48; ++half_hour) {
          const int64_t start = local_unix(z, int(day.year()), unsigned(day.month()),
                                           unsigned(day.day()), half_hour / 2, half_hour % 2 * 30);
          const Stepped want = step_through(start, repeat, now, *clock);
          EXPECT_EQ(local_text(z, first_occurrence_after(start, repeat, now, *clock)),
                    local_text(z, want.first_after))
              << zone_name << " " << repeat << " from " << local_text(z, start);
          EXPECT_EQ(local_text(z, last_occurrence_not_after(start, repeat, now, *clock)),
                    local_text(z, want.last_not_after))
              << zone_name << " " << repeat << " from " << local_text(z, start);
        }
      }
    }
  }
  // A daily 02:30 from February, caught up in April after the skipped hour
  // of 29 March: it has been at 03:30 since.
  const date::time_zone* berlin = zone("Europe/Berlin");
  const int64_t now = local_unix(berlin, 2026, 4, 20, 12, 0);
  auto clock = clock_in("Europe/Berlin", now);
  const int64_t start = local_unix(berlin, 2026, 2, 1, 2, 30);
  EXPECT_EQ(local_text(berlin, first_occurrence_after(start, "daily", now, *clock)),
            "2026-04-21 03:30:00 Tue");
  EXPECT_EQ(local_text(berlin, last_occurrence_not_after(start, "daily", now, *clock)),
            "2026-04-20 03:30:00 Mon");
}

TEST(LastOccurrenceNotAfter, SkipsTheOccurrencesBeforeTheLatest) {
  const date::time_zone* z = zone("Asia/Seoul");
  const int64_t now = local_unix(z, 2026, 3, 10, 9, 10);
  auto clock = clock_in("Asia/Seoul", now);
  const int64_t three_days_ago = local_unix(z, 2026, 3, 7, 9, 0);
  EXPECT_EQ(last_occurrence_not_after(three_days_ago, "daily", now, *clock),
            local_unix(z, 2026, 3, 10, 9, 0));
  // The start itself when the following occurrence is later than now.
  const int64_t just_before = local_unix(z, 2026, 3, 10, 9, 5);
  EXPECT_EQ(last_occurrence_not_after(just_before, "daily", now, *clock), just_before);
  EXPECT_EQ(last_occurrence_not_after(three_days_ago, "weekly", now, *clock), three_days_ago);
}

TEST(FirstOccurrenceAfter, FarOffStartsEndQuickly) {
  const int64_t now = local_unix(zone("Asia/Seoul"), 2026, 3, 10, 9, 0);
  auto clock = clock_in("Asia/Seoul", now);
  const int64_t from_min = first_occurrence_after(INT64_MIN, "daily", now, *clock);
  EXPECT_GT(from_min, now);
  EXPECT_LE(from_min, now + 86400);
  EXPECT_EQ(first_occurrence_after(INT64_MAX, "daily", now, *clock), INT64_MAX);
  // Tens of thousands of years back.
  const int64_t ancient = -int64_t{10'000'000} * 86400;
  const int64_t got = first_occurrence_after(ancient, "weekly", now, *clock);
  EXPECT_GT(got, now);
  EXPECT_LE(got, now + 7 * 86400);
}

}  // namespace
}  // namespace halvik::schedule
