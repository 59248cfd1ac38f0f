/*
 * Checks zone lookup, formatting and parsing of instants, local days across daylight-saving
 * changes, Unix milliseconds and the fake clock. Instants are built from UTC fields by one helper
 * and zones are fetched by name through another, so the expected values don't depend on the
 * machine's own zone, though the named zones must be in its time zone database. Formatted text is
 * compared with literals and, for the millisecond form, also parsed back to the same instant. The
 * clock tests move time by hand or by auto-advance and never sleep, so waiters are expected to
 * have run by the time the call that made them due returns.
 */
#include "base/time.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/clock.hpp"

namespace halvik::base {
namespace {

using namespace std::chrono_literals;

// A failed lookup is recorded as a non-fatal failure and gives null, so the test goes on. Null
// stands for UTC in the formatting calls, so a missing zone may also show up as wrong offsets
// further down.
const date::time_zone* zone(const char* name) {
  auto z = find_zone(name);
  EXPECT_TRUE(z.ok()) << name;
  return z.ok() ? *z : nullptr;
}

// Adds the time fields to midnight of the date with no range check, so an hour of 24 would roll
// into the next day. Dates before 1970 give negative counts: 1969-12-31 23:59:59.999 is one
// millisecond before zero.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return WallTime(date::sys_days(date::year(y) / mo / d) + std::chrono::hours(h) +
                  std::chrono::minutes(mi) + std::chrono::seconds(s) +
                  std::chrono::milliseconds(ms));
}

// An unknown name has to come back as an error whose text contains that name, not as a null zone.
TEST(Zones, LoadFromTheMachine) {
  for (const char* name : {"UTC", "Asia/Seoul", "America/New_York", "Europe/London",
                           "Australia/Lord_Howe", "Asia/Kolkata"}) {
    EXPECT_TRUE(find_zone(name).ok()) << name;
  }
  auto bad = find_zone("Mars/Olympus");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("Mars/Olympus"), std::string::npos);
  EXPECT_NE(utc_zone(), nullptr);
  EXPECT_NE(system_clock().zone(), nullptr);
}

TEST(Format, LocalAndRfc3339) {
  struct Case {
    const char* zone;
    WallTime t;
    const char* local_millis;
    const char* rfc;
    const char* rfc_millis;
  } cases[] = {
      {"Asia/Seoul", utc(2026, 12, 20, 9, 8, 25, 123), "2026-12-20 18:08:25.123",
       "2026-12-20T18:08:25+09:00", "2026-12-20T18:08:25.123+09:00"},
      {"UTC", utc(2026, 12, 20, 9, 8, 25, 7), "2026-12-20 09:08:25.007",
       "2026-12-20T09:08:25+00:00", "2026-12-20T09:08:25.007+00:00"},
      // Seoul passes midnight at 15:00 UTC.
      {"Asia/Seoul", utc(2026, 12, 31, 15, 0, 0), "2027-01-01 00:00:00.000",
       "2027-01-01T00:00:00+09:00", "2027-01-01T00:00:00.000+09:00"},
      {"Asia/Seoul", utc(2026, 12, 31, 14, 59, 59, 999), "2026-12-31 23:59:59.999",
       "2026-12-31T23:59:59+09:00", "2026-12-31T23:59:59.999+09:00"},
      // New York in winter and in summer time.
      {"America/New_York", utc(2026, 1, 15, 12, 0, 0), "2026-01-15 07:00:00.000",
       "2026-01-15T07:00:00-05:00", "2026-01-15T07:00:00.000-05:00"},
      {"America/New_York", utc(2026, 7, 15, 12, 0, 0), "2026-07-15 08:00:00.000",
       "2026-07-15T08:00:00-04:00", "2026-07-15T08:00:00.000-04:00"},
      {"Asia/Kolkata", utc(2026, 3, 1, 0, 0, 0), "2026-03-01 05:30:00.000",
       "2026-03-01T05:30:00+05:30", "2026-03-01T05:30:00.000+05:30"},
      {"America/St_Johns", utc(2026, 1, 1, 0, 0, 0), "2025-12-31 20:30:00.000",
       "2025-12-31T20:30:00-03:30", "2025-12-31T20:30:00.000-03:30"},
      // Before 1970.
      {"UTC", utc(1969, 12, 31, 23, 59, 59, 999), "1969-12-31 23:59:59.999",
       "1969-12-31T23:59:59+00:00", "1969-12-31T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) {
    const auto* z = zone(c.zone);
    EXPECT_EQ(format_local_millis(c.t, z), c.local_millis) << c.zone;
    EXPECT_EQ(format_rfc3339(c.t, z), c.rfc) << c.zone;
    EXPECT_EQ(format_rfc3339_millis(c.t, z), c.rfc_millis) << c.zone;
    // Only the millisecond form is parsed back, because the shorter one has lost the fraction. A
    // row with parts below a millisecond would fail here.
    auto back = parse_rfc3339(c.rfc_millis);
    ASSERT_TRUE(back) << c.rfc_millis;
    EXPECT_EQ(*back, c.t) << c.rfc_millis;
  }
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(format_local_millis(utc(2026, 1, 1, 0, 0, 0) + 999999us, zone("UTC")),
            "2026-01-01 00:00:00.999");
  // The 999 ms are dropped here too; rounding would give 09:00:01.
  EXPECT_EQ(format_local_seconds(utc(2026, 1, 1, 0, 0, 0, 999), zone("Asia/Seoul")),
            "2026-01-01 09:00:00");
  // A null zone is UTC.
  EXPECT_EQ(format_rfc3339(utc(2026, 1, 1, 0, 0, 0), nullptr), "2026-01-01T00:00:00+00:00");
}

// An RFC 3339 offset has only hours and minutes, so +08:27:52 can't be written exactly. The test
// therefore leaves the text open and asks only that parsing it gives the same instant.
TEST(Format, OffsetWithSecondsStaysTheSameInstant) {
  // Seoul's local mean time before 1908 was +08:27:52.
  const auto* z = zone("Asia/Seoul");
  auto t = utc(1900, 1, 1, 0, 0, 0);
  auto text = format_rfc3339(t, z);
  auto back = parse_rfc3339(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(*back, t) << text;
}

// Lower-case t and z and a space between date and time are accepted, and a fraction is read by
// place, so .5 is 500 ms. An offset is required and needs its colon; hour 24, a day missing from
// the calendar, a dot without digits and trailing text are refused.
TEST(ParseRfc3339, Forms) {
  struct Case {
    const char* text;
    bool ok;
    WallTime t = {};
  } cases[] = {
      {"2026-12-20T18:08:25+09:00", true, utc(2026, 12, 20, 9, 8, 25)},
      {"2026-12-20T09:08:25Z", true, utc(2026, 12, 20, 9, 8, 25)},
      {"2026-12-20t09:08:25z", true, utc(2026, 12, 20, 9, 8, 25)},
      {"2026-12-20 09:08:25Z", true, utc(2026, 12, 20, 9, 8, 25)},
      {"2026-12-20T09:08:25.5Z", true, utc(2026, 12, 20, 9, 8, 25, 500)},
      {"2026-12-20T04:08:25-05:00", true, utc(2026, 12, 20, 9, 8, 25)},
      {"2026-12-20T09:08:25", false},
      {"2026-12-20T09:08:25+0900", false},
      {"2026-02-30T09:08:25Z", false},
      {"2026-12-20T24:00:00Z", false},
      {"2026-12-20T09:08:25.Z", false},
      {"2026-12-20T09:08:25Zjunk", false},
      {"26-12-20T09:08:25Z", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Rows that must be refused carry only a default instant, so the value is compared just for
    // those that should parse.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.t) << c.text;
    }
  }
}

// Seoul is nine hours ahead, so its date changes at 15:00 UTC: 14:59:59 still belongs to the 20th,
// and one second later it is the 21st. local_day_start has to give that same instant back for the
// 21st.
TEST(Days, LocalDateAndBoundaries) {
  const auto* seoul = zone("Asia/Seoul");
  EXPECT_EQ(local_date(utc(2026, 12, 20, 14, 59, 59), seoul), "2026-12-20");
  EXPECT_EQ(local_date(utc(2026, 12, 20, 15, 0, 0), seoul), "2026-12-21");
  EXPECT_EQ(local_day(utc(2026, 12, 20, 15, 0, 0), seoul),
            std::chrono::local_days(2026y / 12 / 21));
  EXPECT_EQ(local_day_start(std::chrono::local_days(2026y / 12 / 21), seoul),
            utc(2026, 12, 20, 15, 0, 0));
  EXPECT_EQ(local_date(utc(1969, 12, 31, 23, 0, 0), zone("UTC")), "1969-12-31");

  auto day = std::chrono::local_days(2026y / 12 / 31);
  EXPECT_EQ(format_date(add_days(day, 1)), "2027-01-01");
  // 2026 has 365 days, so going back that many lands on the same date a year earlier.
  EXPECT_EQ(format_date(add_days(day, -365)), "2025-12-31");
  EXPECT_EQ(format_date(add_days(std::chrono::local_days(2028y / 2 / 28), 1)), "2028-02-29");
  // The result is signed: positive when the second day is the later one.
  EXPECT_EQ(days_between(day, add_days(day, 15)), 15);
  EXPECT_EQ(days_between(day, add_days(day, -15)), -15);
}

TEST(Days, DstChanges) {
  const auto* ny = zone("America/New_York");
  // 2026-03-08: 02:00 EST jumps to 03:00 EDT; the day is 23 hours long.
  auto mar8 = std::chrono::local_days(2026y / 3 / 8);
  // Midnight on the 8th is still EST, five hours behind, so 05:00 UTC. The next midnight is EDT,
  // 04:00 UTC, which leaves 23 hours. Adding 24 hours to a day's start would miss the next one, so
  // the step is made on the local day.
  auto start = local_day_start(mar8, ny);
  auto next = local_day_start(add_days(mar8, 1), ny);
  EXPECT_EQ(start, utc(2026, 3, 8, 5, 0, 0));
  EXPECT_EQ(next - start, 23h);
  // 2026-11-01: 02:00 EDT falls back to 01:00 EST; the day is 25 hours long.
  auto nov1 = std::chrono::local_days(2026y / 11 / 1);
  EXPECT_EQ(local_day_start(add_days(nov1, 1), ny) - local_day_start(nov1, ny), 25h);
  // A skipped reading moves forward by the gap, an ambiguous one takes the earlier instant.
  using LocalMs = std::chrono::local_time<std::chrono::milliseconds>;
  // 02:30 doesn't exist on this day. Read with the EST offset from before the jump it is 07:30
  // UTC, which the clock on the wall shows as 03:30 EDT.
  EXPECT_EQ(from_local(LocalMs(mar8 + 2h + 30min), ny), utc(2026, 3, 8, 7, 30, 0));
  EXPECT_EQ(format_local_millis(from_local(LocalMs(mar8 + 2h + 30min), ny), ny),
            "2026-03-08 03:30:00.000");
  // 01:30 comes twice, at 05:30 UTC in EDT and at 06:30 UTC in EST; the first is taken. The next
  // two checks show that only the offset tells these instants apart.
  EXPECT_EQ(from_local(LocalMs(nov1 + 1h + 30min), ny), utc(2026, 11, 1, 5, 30, 0));
  EXPECT_EQ(utc_offset(utc(2026, 11, 1, 5, 30, 0), ny), -4h);
  EXPECT_EQ(utc_offset(utc(2026, 11, 1, 6, 30, 0), ny), -5h);
  // Where midnight itself was skipped (Sao Paulo, 2018-11-04), the day starts at 01:00.
  const auto* sp = zone("America/Sao_Paulo");
  auto skipped = local_day_start(std::chrono::local_days(2018y / 11 / 4), sp);
  EXPECT_EQ(format_local_millis(skipped, sp), "2018-11-04 01:00:00.000");
  // One millisecond earlier is still the day before, so 01:00 really is the first instant of the
  // 4th.
  EXPECT_EQ(local_date(skipped - 1ms, sp), "2018-11-03");
}

// WallTime spans only the years 1678 to 2261; a valid date outside that span
// (the date fields take any four-digit year) gives the earliest or the latest
// instant, never an overflowed count.
TEST(Days, DaysOutsideTheClocksSpanSaturate) {
  using LocalMs = std::chrono::local_time<std::chrono::milliseconds>;
  const auto* seoul = zone("Asia/Seoul");
  struct Case {
    std::chrono::local_days day;
    WallTime expected;
  };
  const Case cases[] = {
      {std::chrono::local_days(1012y / 3 / 7), WallTime::min()},
      {std::chrono::local_days(0y / 1 / 1), WallTime::min()},
      {std::chrono::local_days(2262y / 12 / 31), WallTime::max()},
      {std::chrono::local_days(9999y / 12 / 31), WallTime::max()},
  };
  for (const auto& c : cases) {
    // Each day is tried with a real zone and with null, so the clamping has to hold for both. The
    // cast gives the two list elements one type, without which the loop's list could not be
    // deduced.
    for (const auto* z : {seoul, static_cast<const date::time_zone*>(nullptr)}) {
      EXPECT_EQ(local_day_start(c.day, z), c.expected) << format_date(c.day);
      EXPECT_EQ(from_local(LocalMs(c.day), z), c.expected) << format_date(c.day);
    }
  }
  // A 64-bit count of milliseconds reaches far beyond what WallTime can hold, so both ends have to
  // clamp instead of wrapping round.
  EXPECT_EQ(from_unix_millis(std::numeric_limits<int64_t>::min()), WallTime::min());
  EXPECT_EQ(from_unix_millis(std::numeric_limits<int64_t>::max()), WallTime::max());
  // Inside the span nothing changes.
  EXPECT_EQ(local_day_start(std::chrono::local_days(1700y / 1 / 1), nullptr),
            utc(1700, 1, 1, 0, 0, 0));
}

// The form is exactly four, two and two ASCII digits joined by hyphens, with nothing before or
// after, and the day must exist: 29 February passes in 2028 but not in 2026. One row starts with a
// full-width 2, which looks like a digit but is a different character.
TEST(ParseDate, Strict) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2026-12-20", true},   {"2028-02-29", true},  {"2026-02-29", false},
               {"2026-13-01", false},  {"2026-00-10", false}, {"2026-1-01", false},
               {"2026-01-1", false},   {"20260101", false},   {"2026-01-01 ", false},
               {" 2026-01-01", false}, {"2026/01/01", false}, {"", false},
               {"２026-01-01", false}, {"2026-01-32", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_date("2026-12-20"), 2026y / 12 / 20);
}

// Instants before 1970 are negative, and the conversion rounds down: one microsecond before zero
// has to give -1, where cutting toward zero would give 0.
TEST(UnixMillis, RoundTrip) {
  EXPECT_EQ(unix_millis(utc(1970, 1, 1, 0, 0, 1, 5)), 1005);
  EXPECT_EQ(unix_millis(utc(1969, 12, 31, 23, 59, 59, 999)), -1);
  EXPECT_EQ(from_unix_millis(1766221705123), utc(2025, 12, 20, 9, 8, 25, 123));
  EXPECT_EQ(unix_millis(from_unix_millis(-123456789)), -123456789);
  // Floors below a millisecond, also before 1970.
  EXPECT_EQ(unix_millis(utc(1970, 1, 1, 0, 0, 0) - 1us), -1);
}

// A new fake clock stands at the start of 2026 in UTC. Setting a zone changes how the instant
// reads, not the instant itself, so midnight UTC becomes 09:00 in Seoul.
TEST(FakeClockTime, ZoneAndWall) {
  FakeClock clock;
  EXPECT_EQ(format_rfc3339(clock.wall_now(), clock.zone()), "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(clock.set_zone("Asia/Seoul").ok());
  EXPECT_EQ(format_rfc3339(clock.wall_now(), clock.zone()), "2026-01-01T09:00:00+09:00");
  EXPECT_FALSE(clock.set_zone("No/Such_Zone").ok());
  EXPECT_EQ(clock.zone(), zone("Asia/Seoul"));  // unchanged by the failure
  // Walk across Seoul's midnight.
  clock.set_wall(utc(2026, 12, 20, 14, 59, 59, 500));
  // Taken after set_wall, as the base for both steady checks below. The 500 ms advance moves wall
  // and steady time together and brings the wall to 15:00 UTC, which is midnight in Seoul.
  auto steady = clock.now();
  EXPECT_EQ(local_date(clock.wall_now(), clock.zone()), "2026-12-20");
  clock.advance(500ms);
  EXPECT_EQ(local_date(clock.wall_now(), clock.zone()), "2026-12-21");
  EXPECT_EQ(clock.now() - steady, 500ms);
  // A wall jump does not move steady time.
  clock.set_wall(utc(2020, 1, 1, 0, 0, 0));
  EXPECT_EQ(clock.now() - steady, 500ms);
}

// Waiters are added out of order on purpose: waking follows the deadline, not the order of adding.
// The callbacks write to `woke` directly, so each check sees what the calls before it set off.
TEST(FakeClockTime, WaitersWakeInDeadlineOrder) {
  FakeClock clock;
  std::vector<int> woke;
  auto t0 = clock.now();
  clock.add_waiter(t0 + 3s, [&] { woke.push_back(3); });
  clock.add_waiter(t0 + 1s, [&] { woke.push_back(1); });
  auto id = clock.add_waiter(t0 + 2s, [&] { woke.push_back(2); });
  clock.add_waiter(t0 + 5s, [&] { woke.push_back(5); });
  clock.add_waiter(t0, [&] { woke.push_back(0); });  // due already: at once
  EXPECT_EQ(woke, std::vector<int>{0});
  // The removed waiter must not run later, which is why 2 is missing from every list below.
  clock.remove_waiter(id);
  EXPECT_EQ(clock.waiter_count(), 3u);
  EXPECT_EQ(clock.waits_left(), (std::vector<std::chrono::nanoseconds>{1s, 3s, 5s}));
  // Passes the 1 s deadline and stops 1 ms short of the 3 s one, so 1 ms and 2001 ms are left.
  clock.advance(2999ms);
  EXPECT_EQ(clock.waits_left(), (std::vector<std::chrono::nanoseconds>{1ms, 2001ms}));
  EXPECT_EQ(woke, (std::vector<int>{0, 1}));
  // Now the clock stands exactly at t0 + 3s: a deadline that is reached counts as due, it need not
  // be passed.
  clock.advance(1ms);
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 3}));
  clock.advance(10s);
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 3, 5}));
  EXPECT_EQ(clock.waiter_count(), 0u);
}

// With auto-advance on, adding a waiter with a future deadline moves the clock there within the
// same call. `t0` and `w0` are therefore read first, since later readings would already include
// the jumps.
TEST(FakeClockTime, AutoAdvanceJumpsToEachDeadline) {
  FakeClock clock;
  std::vector<int> woke;
  auto t0 = clock.now();
  auto w0 = clock.wall_now();
  clock.add_waiter(t0 + 1s, [&] { woke.push_back(1); });  // before auto: waits
  clock.set_auto_advance(true);
  clock.add_waiter(t0 + 3s, [&] { woke.push_back(3); });
  // The earlier waiter is due on the way.
  EXPECT_EQ(woke, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock.now(), t0 + 3s);
  // A jump carries the wall time along with the steady time.
  EXPECT_EQ(clock.wall_now(), w0 + 3s);
  clock.add_waiter(t0 + 2s, [&] { woke.push_back(2); });  // in the past: at once, no jump
  clock.add_waiter(t0 + 3500ms, [&] { woke.push_back(4); });
  EXPECT_EQ(woke, (std::vector<int>{1, 3, 2, 4}));
  // One entry for each jump, measured from where the clock stood: 3 s, then 500 ms from 3 s to 3.5
  // s. Passing the 1 s waiter doesn't split the first jump, and the waiter already due adds no
  // entry.
  EXPECT_EQ(clock.auto_advances(), (std::vector<std::chrono::nanoseconds>{3s, 500ms}));
  EXPECT_EQ(clock.waiter_count(), 0u);
  // Once switched off, a new waiter stays pending and the clock keeps its place at 3.5 s.
  clock.set_auto_advance(false);
  clock.add_waiter(t0 + 10s, [&] { woke.push_back(10); });
  EXPECT_EQ(clock.waiter_count(), 1u);
  EXPECT_EQ(clock.now(), t0 + 3500ms);
}

}  // namespace
}  // namespace halvik::base
