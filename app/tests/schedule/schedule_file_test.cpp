#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule/schedule.hpp"
#include "schedule_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

using testing::read_text;
using testing::write_text;

Schedule full_schedule() {
  Schedule s;
  s.id = 3;
  s.user = 42;
  s.name = "민수";
  s.kind = "remind";
  s.text = "약 \"먹기\"\\";
  s.repeat = "daily";
  s.next = 1767250800;
  s.via = "chat";
  s.channel = 900;
  s.created = 1767225600;
  s.last = Outcome{1767164400, false, std::string("채팅 채널에 보내지 못함")};
  s.firing = true;
  return s;
}

Schedule bare_schedule() {
  Schedule s;
  s.id = 4;
  s.user = 7;
  s.name = "n";
  s.kind = "task";
  s.text = "t";
  s.repeat = "none";
  s.via = "voice";
  s.created = 5;
  return s;
}

class ScheduleFileTest : public ::testing::Test {
 protected:
  ScheduleStore store() const { return ScheduleStore{schedules_path(dir_.path())}; }
  halvik::testing::TempDir dir_;
};

TEST_F(ScheduleFileTest, WritesEveryFieldInItsOrderAndLeavesOutWhatIsAbsent) {
  EXPECT_EQ(schedules_path("/d"), std::filesystem::path("/d/config/schedules.json"));
  Schedule delivered = full_schedule();
  delivered.id = 5;
  delivered.last = Outcome{9, true, std::nullopt};
  delivered.firing = false;
  SchedulesFile file{5, {full_schedule(), bare_schedule(), delivered}};
  ASSERT_TRUE(write_schedules_file(store(), file).ok());
  EXPECT_EQ(read_text(store().path),
            "{\n"
            "  \"nextId\": 5,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": 3,\n"
            "      \"user\": 42,\n"
            "      \"name\": \"민수\",\n"
            "      \"kind\": \"remind\",\n"
            "      \"text\": \"약 \\\"먹기\\\"\\\\\",\n"
            "      \"repeat\": \"daily\",\n"
            "      \"next\": 1767250800,\n"
            "      \"via\": \"chat\",\n"
            "      \"channel\": 900,\n"
            "      \"created\": 1767225600,\n"
            "      \"last\": {\n"
            "        \"at\": 1767164400,\n"
            "        \"ok\": false,\n"
            "        \"note\": \"채팅 채널에 보내지 못함\"\n"
            "      },\n"
            "      \"firing\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": 4,\n"
            "      \"user\": 7,\n"
            "      \"name\": \"n\",\n"
            "      \"kind\": \"task\",\n"
            "      \"text\": \"t\",\n"
            "      \"repeat\": \"none\",\n"
            "      \"next\": null,\n"
            "      \"via\": \"voice\",\n"
            "      \"created\": 5\n"
            "    },\n"
            "    {\n"
            "      \"id\": 5,\n"
            "      \"user\": 42,\n"
            "      \"name\": \"민수\",\n"
            "      \"kind\": \"remind\",\n"
            "      \"text\": \"약 \\\"먹기\\\"\\\\\",\n"
            "      \"repeat\": \"daily\",\n"
            "      \"next\": 1767250800,\n"
            "      \"via\": \"chat\",\n"
            "      \"channel\": 900,\n"
            "      \"created\": 1767225600,\n"
            "      \"last\": {\n"
            "        \"at\": 9,\n"
            "        \"ok\": true\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}\n");
  Result<SchedulesFile> back = read_schedules_file(store());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, file);
  EXPECT_EQ(schedules_file_text(SchedulesFile{}), "{\n  \"nextId\": 0,\n  \"items\": []\n}\n");
}

TEST_F(ScheduleFileTest, ReadsAnyLayoutWithOptionalMembersMissingOrNull) {
  write_text(store().path, R"({"items": [
      {"firing": false, "created": 5, "via": "voice", "repeat": "none", "text": "t",
       "kind": "task", "name": "n", "user": 7, "id": 4, "extra": {"a": [1]}},
      {"id": 6, "user": 7, "name": "n", "kind": "zzz", "text": "t", "repeat": "hourly",
       "next": null, "via": "pigeon", "channel": null, "created": 5, "last": null},
      {"id": 8, "user": 7, "name": "n", "kind": "task", "text": "t", "repeat": "none",
       "via": "voice", "created": 5, "last": {"at": 1, "ok": false, "note": null}}
    ], "nextId": 8})");
  Result<SchedulesFile> file = read_schedules_file(store());
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_EQ(file->items.size(), 3u);
  EXPECT_EQ(file->items[0], bare_schedule());
  EXPECT_EQ(file->items[1].kind, "zzz");  // values are not checked on reading
  EXPECT_EQ(file->items[1].via, "pigeon");
  EXPECT_FALSE(file->items[1].next || file->items[1].channel || file->items[1].last);
  EXPECT_EQ(file->items[2].last, (Outcome{1, false, std::nullopt}));

  ASSERT_TRUE(write_schedules_file(store(), *file).ok());
  const std::string text = read_text(store().path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("firing"), std::string::npos);
}

TEST_F(ScheduleFileTest, BrokenContentMakesTheWholeFileUnreadable) {
  struct Case {
    std::string text;
    std::string reason;  // empty: only the prefix is checked
  };
  const std::string item =
      R"("id": 1, "user": 2, "name": "n", "kind": "remind", "text": "t", "repeat": "none", "via": "voice")";
  const Case cases[] = {
      {"not json", ""},
      {R"({"nextId": 1})", "missing field `items` at line 1 column 13"},
      {R"({"items": []})", "missing field `nextId` at line 1 column 13"},
      {R"({"nextId": 1, "items": [{)" + item + "}]}",
       "missing field `created` at line 1 column 122"},
      {R"({"nextId": 1, "items": [{)" + item + R"(, "created": 1, "firing": null}]})",
       "invalid type: null, expected a boolean at line 1 column 151"},
      {R"({"nextId": 1, "items": [{)" + item + R"(, "created": 1, "next": "5"}]})",
       "invalid type: string, expected a signed 64-bit integer at line 1 column 148"},
      {R"({"nextId": 1, "items": [{)" + item + R"(, "created": 1, "last": {"ok": true}}]})", ""},
      {R"({"nextId": 1, "items": [{)" + item + R"(, "created": 1, "created": 2}]})", ""},
      {R"({"nextId": 1, "items": [{)" + item + R"(, "created": 1, "channel": -4}]})", ""},
  };
  for (const Case& c : cases) {
    write_text(store().path, c.text);
    Result<std::vector<Schedule>> got = list_schedules(store());
    ASSERT_FALSE(got.ok()) << c.text;
    const std::string prefix = "예약 파일을 읽을 수 없습니다: ";
    ASSERT_TRUE(got.error().starts_with(prefix)) << got.error();
    if (!c.reason.empty()) {
      EXPECT_EQ(got.error(), prefix + c.reason);
    } else {
      EXPECT_GT(got.error().size(), prefix.size());
    }
    EXPECT_EQ(read_text(store().path), c.text);  // nothing written
  }
}

TEST_F(ScheduleFileTest, ListsPendingByTimeThenTheRestById) {
  SchedulesFile file;
  auto with = [](uint64_t id, std::optional<int64_t> next) {
    Schedule s = bare_schedule();
    s.id = id;
    s.next = next;
    return s;
  };
  file.items = {with(1, std::nullopt), with(2, 50), with(3, 10),
                with(4, std::nullopt), with(5, 10), with(6, -3)};
  file.next_id = 6;
  ASSERT_TRUE(write_schedules_file(store(), file).ok());
  Result<std::vector<Schedule>> listed = list_schedules(store());
  ASSERT_TRUE(listed.ok());
  std::vector<uint64_t> ids;
  for (const Schedule& s : *listed) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{6, 3, 5, 2, 1, 4}));
  EXPECT_TRUE(list_schedules(ScheduleStore{dir_ / "none.json"})->empty());
  // The administration commands pass the path as it is.
  EXPECT_EQ(list_schedules(schedules_path(dir_.path()))->size(), 6u);
}

TEST(ScheduleItemJson, ShowsTheCompactFormWithTheIdAsText) {
  Schedule s = bare_schedule();
  s.id = 12;
  EXPECT_EQ(base::write_json(schedule_item_json(s)),
            R"({"id":"12","kind":"task","next":null,"repeat":"none","text":"t"})");
  s.next = 1767225600;
  EXPECT_EQ(base::write_json(schedule_item_json(s)),
            R"({"id":"12","kind":"task","next":1767225600.0,"repeat":"none","text":"t"})");
  EXPECT_EQ(
      schedule_json(s).dump(),
      R"({"id":12,"user":7,"name":"n","kind":"task","text":"t","repeat":"none","next":1767225600,"via":"voice","created":5})");
}

}  // namespace
}  // namespace halvik::schedule
