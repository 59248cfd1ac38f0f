/*
 * Drives adding, deleting and listing through handle_schedule_action against a schedules file in a
 * temporary folder. Requests go through act(), which fixes the person's name, the moment kNow and
 * a fake Seoul clock, so expected times are exact. A test then checks the returned JSON or error
 * text, or reads the file back to see what was stored. Nothing but the file carries state from one
 * request to the next, so ids and list contents follow from the order of adds and deletes within a
 * test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "schedule/schedule.hpp"
#include "schedule_test_support.hpp"
#include "testing/temp_dir.hpp"
#include "worker/worker_records.hpp"

namespace halvik::schedule {
namespace {

using testing::local_text;
using testing::local_unix;
using testing::LogCapture;
using testing::read_text;
using testing::write_text;

// Tuesday 2026-03-10 12:00 in Seoul.
const date::time_zone* seoul() { return testing::zone("Asia/Seoul"); }
const int64_t kNow = local_unix(seoul(), 2026, 3, 10, 12, 0);

// A request that passes the checks as long as `at` is later than kNow, so a test can spoil one
// field at a time. Kind and repeat stay unset; such a request is stored as "remind" and "none".
worker::ScheduleAction add_action(std::optional<double> at, std::string text = "물 마시기") {
  worker::ScheduleAction a;
  a.id = "r1";
  a.action = "add";
  a.user = "42";
  a.via = "voice";
  a.at = at;
  a.text = std::move(text);
  return a;
}

class ScheduleActionsTest : public ::testing::Test {
 protected:
  ScheduleStore store() const { return ScheduleStore{schedules_path(dir_.path())}; }
  Result<base::Json> act(const worker::ScheduleAction& a) {
    return handle_schedule_action(store(), a, "민수", kNow, *clock_);
  }
  // Gives back the schedule as read from the file, not the shorter form in the answer. It takes
  // the last item, which relies on an add appending to the list.
  Schedule add_ok(const worker::ScheduleAction& a) {
    Result<base::Json> r = act(a);
    EXPECT_TRUE(r.ok()) << r.error();
    Result<SchedulesFile> file = read_schedules_file(store());
    EXPECT_TRUE(file.ok() && !file->items.empty());
    return file && !file->items.empty() ? file->items.back() : Schedule{};
  }
  // For actions that need neither time nor text. Leaving `schedule` out sends no id at all, which
  // delete must refuse just as it refuses a blank one.
  worker::ScheduleAction other(std::string action, std::string user,
                               std::optional<std::string> schedule = std::nullopt) {
    worker::ScheduleAction a;
    a.id = "r2";
    a.action = std::move(action);
    a.user = std::move(user);
    a.via = "voice";
    a.schedule = std::move(schedule);
    return a;
  }

  halvik::testing::TempDir dir_;
  std::unique_ptr<base::FakeClock> clock_ = testing::clock_in("Asia/Seoul", kNow);
};

TEST_F(ScheduleActionsTest, RefusalsComeInTheirOrder) {
  const double later = static_cast<double>(kNow + 3600);
  // Each call starts from a fresh valid request, so changes do not leak from one case into the
  // next.
  auto with = [&](auto change) {
    worker::ScheduleAction a = add_action(later);
    change(a);
    return a;
  };
  struct Case {
    worker::ScheduleAction action;
    std::string error;
  };
  // Cases with two faults pin which check comes first: a bad user wins over an unknown action,
  // text over kind, kind over repeat, repeat over via, and via over a time in the past.
  // 18446744073709551616 is 2^64, one more than a 64-bit user id can hold.
  const Case cases[] = {
      {with([](auto& a) { a.user = "-42"; }), "bad user id"},
      {with([](auto& a) { a.user = " 42"; }), "bad user id"},
      {with([](auto& a) { a.user = ""; }), "bad user id"},
      {with([](auto& a) { a.user = "18446744073709551616"; }), "bad user id"},
      {with([](auto& a) { a.user = "x", a.action = "whatever"; }), "bad user id"},
      {with([](auto& a) { a.action = "Add"; }), "unknown schedule action Add"},
      {with([](auto& a) { a.at.reset(); }), "add needs at"},
      {with([](auto& a) { a.at = std::nan(""); }), "add needs at"},
      {with([](auto& a) { a.at = std::numeric_limits<double>::infinity(); }), "add needs at"},
      {with([](auto& a) { a.text.reset(), a.kind = "x"; }), "text must be 1-500 characters"},
      {with([](auto& a) { a.text = " \n\t "; }), "text must be 1-500 characters"},
      {with([](auto& a) { a.text = std::string(501, 'a'); }), "text must be 1-500 characters"},
      {with([](auto& a) { a.kind = "Remind", a.repeat = "x"; }), "kind must be remind or task"},
      {with([](auto& a) { a.repeat = "monthly", a.via = "x"; }),
       "repeat must be none, daily, weekdays or weekly"},
      {with([](auto& a) { a.repeat = "Daily"; }), "repeat must be none, daily, weekdays or weekly"},
      {with([](auto& a) { a.via = "chat"; }), "a chat schedule needs the channel it was asked in"},
      {with([](auto& a) { a.via = "chat", a.channel = "general"; }),
       "a chat schedule needs the channel it was asked in"},
      {with([](auto& a) { a.via = "sms", a.at = 0.0; }), "via must be voice or chat"},
      {with([&](auto& a) { a.at = static_cast<double>(kNow); }), "that time has already passed"},
      {with([&](auto& a) { a.at = kNow + 0.4; }), "that time has already passed"},
      {other("delete", "42"), "delete needs the schedule's id"},
      {other("delete", "42", "  "), "delete needs the schedule's id"},
      {other("delete", "42", "abc"), "delete needs the schedule's id"},
      {other("delete", "42", "-7"), "delete needs the schedule's id"},
      {other("delete", "42", "7"), "no such schedule of this person"},
  };
  for (const Case& c : cases) {
    Result<base::Json> got = act(c.action);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  // A refusal must not create the file, not even the last delete, which has to look for schedule 7
  // and finds no list.
  EXPECT_FALSE(std::filesystem::exists(store().path));
}

// One request covers the clean-up of several fields: the time rounds up from 10.5 to 11 seconds,
// "+42" is read as 42, and the text loses its outer whitespace while the inner run of spaces and
// newline becomes one space.
TEST_F(ScheduleActionsTest, AddStoresTheCheckedScheduleAndAnswersItsCompactForm) {
  LogCapture log;
  worker::ScheduleAction a = add_action(kNow + 10.5, "  약  \n 먹기\t");
  a.user = "+42";
  a.channel = "900";  // dropped for a voice schedule
  Result<base::Json> got = act(a);
  ASSERT_TRUE(got.ok()) << got.error();
  // Braces are doubled because fmt would otherwise read them as placeholders. The answer carries
  // the id as a string and the time as a floating-point number, hence the ".0".
  EXPECT_EQ(
      base::write_json(*got),
      fmt::format(
          R"({{"item":{{"id":"1","kind":"remind","next":{}.0,"repeat":"none","text":"약 먹기"}}}})",
          kNow + 11));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO [conversation] schedule 1 added: remind none by 42"});
  Result<SchedulesFile> file = read_schedules_file(store());
  ASSERT_TRUE(file.ok());
  Schedule want;
  want.id = 1;
  want.user = 42;
  want.name = "민수";
  want.kind = "remind";
  want.text = "약 먹기";
  want.repeat = "none";
  want.next = kNow + 11;
  want.via = "voice";
  want.created = kNow;
  EXPECT_EQ(file->items, std::vector<Schedule>{want});
  // next_id is the last id handed out, not the one to come: it is 1 after schedule 1, and the
  // following add takes 2.
  EXPECT_EQ(file->next_id, 1u);
}

TEST_F(ScheduleActionsTest, TimesAreRoundedHalvesAwayFromZeroAndClamped) {
  EXPECT_EQ(whole_seconds(10.5), 11);
  EXPECT_EQ(whole_seconds(10.4999), 10);
  EXPECT_EQ(whole_seconds(-10.5), -11);
  EXPECT_EQ(whole_seconds(-0.4), 0);
  EXPECT_EQ(whole_seconds(1e300), INT64_MAX);
  // As a double this literal becomes 2^63, one above INT64_MAX. The clamp has to catch it before
  // the conversion, since casting an out-of-range double is undefined.
  EXPECT_EQ(whole_seconds(9223372036854775807.0), INT64_MAX);
  EXPECT_EQ(whole_seconds(-1e300), INT64_MIN);
  EXPECT_EQ(whole_seconds(std::nan("")), std::nullopt);

  // The check against now works on the rounded time: half a second ahead becomes kNow + 1 and is
  // accepted, while kNow + 0.4 rounds to kNow and is refused as passed.
  EXPECT_EQ(add_ok(add_action(kNow + 0.5)).next, kNow + 1);
  EXPECT_EQ(add_ok(add_action(1e300)).next, INT64_MAX);
}

TEST_F(ScheduleActionsTest, RepeatingSchedulesMayStartInThePast) {
  // 11:00 today is an hour gone, so the stored time is 11:00 tomorrow. A one-time schedule with
  // the same time would be refused.
  worker::ScheduleAction daily = add_action(kNow - 3600);
  daily.repeat = "daily";
  daily.kind = "task";
  EXPECT_EQ(local_text(seoul(), *add_ok(daily).next), "2026-03-11 11:00:00 Wed");

  // This start lies in the future but on a Saturday, so it still moves to Monday at the same local
  // time.
  worker::ScheduleAction weekdays = add_action(local_unix(seoul(), 2026, 3, 14, 10, 0));
  weekdays.repeat = "weekdays";
  EXPECT_EQ(local_text(seoul(), *add_ok(weekdays).next), "2026-03-16 10:00:00 Mon");

  worker::ScheduleAction chat = add_action(kNow + 60);
  chat.via = "chat";
  chat.channel = "+900";
  Schedule s = add_ok(chat);
  EXPECT_EQ(s.channel, 900u);
  EXPECT_EQ(s.via, "chat");

  EXPECT_EQ(add_ok(add_action(kNow + 60, std::string(500, 'a'))).text.size(), 500u);
  // Each of these characters takes three bytes in UTF-8, so 500 of them are 1500 bytes and pass,
  // and one more is refused. A limit on bytes would stop at 166.
  std::string hangul;
  for (int i = 0; i < 500; ++i) hangul += "가";
  EXPECT_EQ(add_ok(add_action(kNow + 60, hangul)).text, hangul);  // counted in characters
  EXPECT_FALSE(act(add_action(kNow + 60, hangul + "가")).ok());
}

TEST_F(ScheduleActionsTest, AtMostFiftyPendingSchedulesPerPerson) {
  SchedulesFile file;
  for (uint64_t id = 1; id <= 50; ++id) {
    Schedule s;
    s.id = id;
    s.user = 42;
    s.name = "민수";
    s.kind = "remind";
    s.text = "t";
    s.repeat = "none";
    s.next = kNow + 100;
    s.via = "voice";
    file.items.push_back(s);
  }
  Schedule spent = file.items.front();  // delivered or missed: no next time
  spent.id = 51;
  spent.next.reset();
  file.items.push_back(spent);
  Schedule someone_else = file.items.front();
  someone_else.id = 52;
  someone_else.user = 43;
  file.items.push_back(someone_else);
  // Has to cover the highest id in the list, or the next add would hand out an id already in use.
  file.next_id = 52;
  ASSERT_TRUE(write_schedules_file(store(), file).ok());

  Result<base::Json> refused = act(add_action(kNow + 60));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "at most 50 schedules per person; delete one first");
  worker::ScheduleAction theirs = add_action(kNow + 60);
  theirs.user = "43";
  EXPECT_TRUE(act(theirs).ok());

  // Person 42 now has 49 pending entries and the spent one, fifty in all. That the add succeeds
  // shows that entries without a next time do not count. Its id is 54 because person 43's add took
  // 53; the freed 3 is not used again.
  ASSERT_TRUE(act(other("delete", "42", "3")).ok());
  EXPECT_EQ(add_ok(add_action(kNow + 60)).id, 54u);
}

TEST_F(ScheduleActionsTest, DeleteTakesOnlyTheOwnersScheduleAdministrationAny) {
  add_ok(add_action(kNow + 60, "첫째"));
  worker::ScheduleAction theirs = add_action(kNow + 60, "둘째");
  theirs.user = "43";
  add_ok(theirs);

  // Schedule 2 exists but belongs to 43. The error is the same as for an id that does not exist,
  // so the answer does not reveal other people's schedules.
  Result<base::Json> refused = act(other("delete", "42", " 2 "));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no such schedule of this person");

  Result<base::Json> own = act(other("delete", "42", "\t1\n"));
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_EQ((*own)["item"]["id"], "1");
  EXPECT_EQ((*own)["item"]["text"], "첫째");

  // Without an owner the id alone decides, so this removes the schedule of person 43. Repeating it
  // fails, as the entry is gone.
  Result<Schedule> admin = delete_schedule(store(), 2, std::nullopt);
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(admin->user, 43u);
  EXPECT_EQ(delete_schedule(store(), 2, std::nullopt).error(), "no such schedule of this person");
  Result<SchedulesFile> file = read_schedules_file(store());
  EXPECT_TRUE(file->items.empty());
  // Emptying the list does not reset the counter, so an old id cannot come to mean a newer
  // schedule.
  EXPECT_EQ(file->next_id, 2u);
}

TEST_F(ScheduleActionsTest, ListShowsThePersonsSchedulesInListOrder) {
  Result<base::Json> empty = act(other("list", "42"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(base::write_json(*empty), R"({"items":[]})");

  add_ok(add_action(kNow + 300, "나중"));
  add_ok(add_action(kNow + 100, "먼저"));
  worker::ScheduleAction theirs = add_action(kNow + 50, "남의 것");
  theirs.user = "7";
  add_ok(theirs);
  // The entry due at +100 comes before the one due at +300 although it was added second, and the
  // entry of person 7 is left out.
  Result<base::Json> listed = act(other("list", "42"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ((*listed)["items"].size(), 2u);
  EXPECT_EQ((*listed)["items"][0]["text"], "먼저");
  EXPECT_EQ((*listed)["items"][1]["text"], "나중");
}

TEST_F(ScheduleActionsTest, StoreErrorsPassThroughAndLeaveTheFile) {
  // An unreadable file must not be taken for an empty list: an add would then overwrite it and
  // lose whatever it held. All three actions report the read error instead.
  write_text(store().path, "{ broken");
  for (const worker::ScheduleAction& a :
       {add_action(kNow + 60), other("list", "42"), other("delete", "42", "1")}) {
    Result<base::Json> got = act(a);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with("예약 파일을 읽을 수 없습니다: ")) << got.error();
  }
  EXPECT_EQ(read_text(store().path), "{ broken");

  halvik::testing::TempDir other_dir;
  // A plain file takes the name of the folder the schedules file belongs in. Reading then still
  // counts as having no schedules, and the add fails only when it writes.
  write_text(other_dir / "config", "not a folder");
  Result<base::Json> got = handle_schedule_action(ScheduleStore{schedules_path(other_dir.path())},
                                                  add_action(kNow + 60), "민수", kNow, *clock_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("예약 파일을 쓸 수 없습니다: ")) << got.error();
}

}  // namespace
}  // namespace halvik::schedule
