// The runner's file steps on their own: taking due schedules, clearing
// interrupted deliveries and storing outcomes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/data_dir.hpp"
#include "schedule/schedule_runner.hpp"
#include "schedule_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

using testing::local_text;
using testing::local_unix;
using testing::LogCapture;
using testing::read_text;

const date::time_zone* berlin() { return testing::zone("Europe/Berlin"); }

// Neither being delivered nor with an outcome yet, as `firing` and `last` keep their defaults. A
// `next` of nullopt means that no further time is planned.
Schedule make(uint64_t id, std::string repeat, std::optional<int64_t> next) {
  Schedule s;
  s.id = id;
  s.user = 42;
  s.name = "민수";
  s.kind = "remind";
  s.text = "물 마시기";
  s.repeat = std::move(repeat);
  s.next = next;
  s.via = "voice";
  s.created = 1;
  return s;
}

class ScheduleDueTest : public ::testing::Test {
 protected:
  ScheduleStore store() const { return ScheduleStore{schedules_path(dir_.path())}; }
  // Replaces the whole file, so a test may call it again to start over. ASSERT_TRUE leaves only
  // this helper, not the calling test.
  void put(std::vector<Schedule> items) {
    ASSERT_TRUE(write_schedules_file(store(), SchedulesFile{100, std::move(items)}).ok());
  }
  // Reads from disk on each call, so tests see what was really saved. It uses EXPECT because
  // ASSERT needs a function that returns void.
  std::vector<Schedule> items() {
    Result<SchedulesFile> file = read_schedules_file(store());
    EXPECT_TRUE(file.ok());
    return file ? file->items : std::vector<Schedule>{};
  }
  halvik::testing::TempDir dir_;
};

TEST_F(ScheduleDueTest, OneTimeSchedulesAreDueUpToNineHundredSecondsLate) {
  const int64_t now = local_unix(berlin(), 2026, 3, 10, 12, 0);
  auto clock = testing::clock_in("Europe/Berlin", now);
  // Both edges of the window: 900 seconds late is still delivered, 901 is missed, and a time equal
  // to now is already due. The entries with a future time or none must come through unchanged.
  put({make(1, "none", now - 900), make(2, "none", now - 901), make(3, "none", now + 1),
       make(4, "none", std::nullopt), make(5, "none", now)});
  LogCapture log;
  Result<std::vector<DueSchedule>> due = take_due_schedules(store(), now, *clock);
  ASSERT_TRUE(due.ok()) << due.error();
  ASSERT_EQ(due->size(), 2u);
  EXPECT_EQ((*due)[0].schedule.id, 1u);
  EXPECT_EQ((*due)[0].due, now - 900);
  // Taking a schedule marks it as firing and uses up its one time, so a second call would not hand
  // it out again. The time it was due survives only in `due`.
  EXPECT_TRUE((*due)[0].schedule.firing);
  EXPECT_FALSE((*due)[0].schedule.next);
  EXPECT_EQ((*due)[1].schedule.id, 5u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN [conversation] Warning: schedule 2 missed (901 s late)"});

  // The same marks must be in the file as well: if the application stops during a delivery, the
  // stored firing flag is all that clear_interrupted_deliveries has to go by.
  const std::vector<Schedule> after = items();
  EXPECT_TRUE(after[0].firing);
  EXPECT_FALSE(after[0].next);
  EXPECT_FALSE(after[1].firing);
  EXPECT_FALSE(after[1].next);
  EXPECT_EQ(after[1].last, (Outcome{now, false, std::string(kNoteMissed)}));
  EXPECT_EQ(after[2], make(3, "none", now + 1));
  EXPECT_EQ(after[3], make(4, "none", std::nullopt));
}

TEST_F(ScheduleDueTest, ARepeatingScheduleDeliversOnlyItsLatestOccurrence) {
  // A daily 09:00 reminder after three days with the application off.
  const int64_t first = local_unix(berlin(), 2026, 3, 7, 9, 0);
  struct Case {
    int hh, mm;
    bool delivered;
    int64_t late;
  };
  // At 09:10 the latest occurrence is today's 09:00, 600 seconds late and inside the window. At
  // 12:00 it is 10800 seconds late and missed. Lateness counts from that occurrence, not from the
  // stored time three days back.
  for (const Case& c : {Case{9, 10, true, 600}, Case{12, 0, false, 3 * 3600}}) {
    const int64_t now = local_unix(berlin(), 2026, 3, 10, c.hh, c.mm);
    auto clock = testing::clock_in("Europe/Berlin", now);
    put({make(1, "daily", first)});
    LogCapture log;
    Result<std::vector<DueSchedule>> due = take_due_schedules(store(), now, *clock);
    ASSERT_TRUE(due.ok());
    const Schedule s = items().at(0);
    // The next time moves past now whether or not today's occurrence is delivered.
    EXPECT_EQ(local_text(berlin(), *s.next), "2026-03-11 09:00:00 Wed");
    if (c.delivered) {
      ASSERT_EQ(due->size(), 1u);
      EXPECT_EQ(local_text(berlin(), (*due)[0].due), "2026-03-10 09:00:00 Tue");
      EXPECT_TRUE(s.firing);
      // The skipped occurrences of 7 to 9 March are dropped without a warning; only the latest one
      // can be reported as missed.
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(due->empty());
      EXPECT_FALSE(s.firing);
      EXPECT_EQ(s.last, (Outcome{now, false, std::string(kNoteMissed)}));
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{fmt::format(
                    "WARN [conversation] Warning: schedule 1 missed ({} s late)", c.late)});
    }
  }
}

TEST_F(ScheduleDueTest, RepeatingTimesMoveOnAcrossTheDaylightSavingChange) {
  // Weekdays at 08:30, taken on the Monday after the clocks went forward.
  const int64_t now = local_unix(berlin(), 2026, 3, 30, 8, 31);
  auto clock = testing::clock_in("Europe/Berlin", now);
  // The stored time is Friday 08:30. The next weekday occurrence is Monday 08:30, only 71 hours
  // later because of the lost hour, and one minute late at 08:31. Counting 72 hours would give
  // 09:30, and nothing would be due yet.
  put({make(1, "weekdays", local_unix(berlin(), 2026, 3, 27, 8, 30))});
  Result<std::vector<DueSchedule>> due = take_due_schedules(store(), now, *clock);
  ASSERT_TRUE(due.ok());
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(local_text(berlin(), (*due)[0].due), "2026-03-30 08:30:00 Mon");
  EXPECT_EQ(local_text(berlin(), *items().at(0).next), "2026-03-31 08:30:00 Tue");
}

TEST_F(ScheduleDueTest, NothingDueLeavesTheFileUntouched) {
  const int64_t now = 1'800'000'000;
  auto clock = testing::clock_in("UTC", now);
  put({make(1, "daily", now + 10)});
  const auto before = std::filesystem::last_write_time(store().path);
  // Moving the timestamp back an hour makes any rewrite visible, even one that falls within the
  // file system's time resolution.
  std::filesystem::last_write_time(store().path, before - std::chrono::hours(1));
  Result<std::vector<DueSchedule>> due = take_due_schedules(store(), now, *clock);
  ASSERT_TRUE(due.ok());
  EXPECT_TRUE(due->empty());
  EXPECT_EQ(std::filesystem::last_write_time(store().path), before - std::chrono::hours(1));
  // And no file at all is no error.
  EXPECT_TRUE(take_due_schedules(ScheduleStore{dir_ / "none.json"}, now, *clock)->empty());
}

TEST_F(ScheduleDueTest, AFailedWriteStartsNoDelivery) {
  const int64_t now = 1'800'000'000;
  auto clock = testing::clock_in("UTC", now);
  // One entry is due and the other missed, so a successful call would have changed both and logged
  // a warning.
  put({make(1, "none", now - 5), make(2, "none", now - 5000)});
  const std::string before = read_text(store().path);
  // write_atomic refuses a folder that others may write into.
  std::filesystem::permissions(store().path.parent_path(), std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  LogCapture log;
  Result<std::vector<DueSchedule>> due = take_due_schedules(store(), now, *clock);
  // The call fails as a whole rather than handing out schedule 1. Its time is still in the file,
  // so a delivery made now would be repeated by the next call.
  ASSERT_FALSE(due.ok());
  EXPECT_TRUE(due.error().starts_with("예약 파일을 쓸 수 없습니다: ")) << due.error();
  EXPECT_EQ(read_text(store().path), before);
  EXPECT_TRUE(log.lines().empty());  // the missed one is told when it is recorded
}

TEST_F(ScheduleDueTest, InterruptedDeliveriesAreRecordedOnce) {
  // The daily schedule already has its following time, as taking it moves `next` on before
  // delivery. The one-time schedule has none left.
  Schedule firing = make(3, "daily", 500);
  firing.firing = true;
  Schedule firing_once = make(4, "none", std::nullopt);
  firing_once.firing = true;
  put({make(1, "none", 100), firing, firing_once});
  LogCapture log;
  Result<size_t> changed = clear_interrupted_deliveries(store(), 77);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 2u);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "WARN [conversation] Warning: schedule 3 was being delivered when the app stopped",
          "WARN [conversation] Warning: schedule 4 was being delivered when the app stopped"}));
  const std::vector<Schedule> after = items();
  EXPECT_EQ(after[0], make(1, "none", 100));
  EXPECT_FALSE(after[1].firing);
  // The interrupted delivery is not tried again: the daily one waits for its stored time, and the
  // one-time one stays listed with the note as its outcome.
  EXPECT_EQ(after[1].next, 500);
  EXPECT_EQ(after[1].last, (Outcome{77, false, std::string(kNoteInterrupted)}));
  EXPECT_EQ(after[2].last, (Outcome{77, false, std::string(kNoteInterrupted)}));
  // The first call cleared the flags, so a second finds nothing and leaves the recorded time of 77
  // alone.
  EXPECT_EQ(*clear_interrupted_deliveries(store(), 78), 0u);

  // With no file, an empty one is written.
  ScheduleStore fresh{dir_ / "fresh" / "schedules.json"};
  // The parent folder does not exist yet either and is created along with the file.
  EXPECT_EQ(*clear_interrupted_deliveries(fresh, 1), 0u);
  EXPECT_EQ(read_text(fresh.path), "{\n  \"nextId\": 0,\n  \"items\": []\n}\n");
}

TEST_F(ScheduleDueTest, StoringAnOutcomeRemovesADeliveredOneTimeSchedule) {
  Schedule once = make(1, "none", std::nullopt);
  once.firing = true;
  Schedule daily = make(2, "daily", 900);
  daily.firing = true;
  Schedule once_failed = make(3, "none", std::nullopt);
  once_failed.firing = true;
  put({once, daily, once_failed});

  // Success and the absence of a next time together remove an entry. The daily one succeeds but
  // stays for its time at 900, and the failed one-time one stays so that its note can still be
  // seen.
  ASSERT_TRUE(store_outcome(store(), 1, Outcome{10, true, std::nullopt}).ok());
  ASSERT_TRUE(store_outcome(store(), 2, Outcome{11, true, std::nullopt}).ok());
  ASSERT_TRUE(store_outcome(store(), 3, Outcome{12, false, std::string(kNotePostFailed)}).ok());
  // Deleted meanwhile: nothing to change, the file is still written.
  ASSERT_TRUE(store_outcome(store(), 9, Outcome{13, true, std::nullopt}).ok());

  const std::vector<Schedule> after = items();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 2u);
  EXPECT_FALSE(after[0].firing);
  EXPECT_EQ(after[0].last, (Outcome{11, true, std::nullopt}));
  EXPECT_EQ(after[0].next, 900);
  EXPECT_EQ(after[1].id, 3u);
  EXPECT_FALSE(after[1].firing);
  EXPECT_FALSE(after[1].next);
  EXPECT_EQ(after[1].last, (Outcome{12, false, std::string(kNotePostFailed)}));
}

}  // namespace
}  // namespace halvik::schedule
