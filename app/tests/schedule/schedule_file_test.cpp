/*
 * Checks the text form of the schedules file from both sides: what the writer produces and what
 * the reader accepts or refuses. Two sample records, one with every member set and one with the
 * optional ones left out, are the base from which the tests build theirs. The fixture's tests go
 * through a file in a temporary folder, while the plain tests work on text in memory, holding the
 * writer against the JSON library's output and one way of reading against the other.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "schedule/json_file.hpp"
#include "schedule/schedule.hpp"
#include "schedule_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

using testing::read_text;
using testing::write_text;

// Every member is set, so one that gets lost in writing or reading shows up in a comparison. The
// text ends in a backslash, which puts an escape right before the closing quote. The last run lies
// one day before the next: 1767250800 - 1767164400 = 86400.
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

// Leaves `next`, `channel` and `last` unset and `firing` at its default. That default has to be
// false, since the written form of this record has no `firing` member.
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

// Compares the file byte for byte, so member order, indentation and the final newline are all
// fixed. Absence has two forms: an unset `next` is written as null, while an unset `channel` or
// `last`, a missing note and a false `firing` leave no member at all.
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
  // The first item has its members in the reverse of the written order and an unknown one with
  // nested values. The second gives null for `next`, `channel` and `last`, which must read the
  // same as leaving them out.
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

  // Writing the records again drops what they do not hold: a Schedule has no place for the unknown
  // member, and `firing` is false in all three items.
  ASSERT_TRUE(write_schedules_file(store(), *file).ok());
  const std::string text = read_text(store().path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("firing"), std::string::npos);
}

// Each fault must come back as an error with the fixed prefix, not as an empty list that would
// look like having no schedules. The file must keep its text, so that listing destroys nothing.
TEST_F(ScheduleFileTest, BrokenContentMakesTheWholeFileUnreadable) {
  struct Case {
    std::string text;
    std::string reason;  // empty: only the prefix is checked
  };
  const std::string item =
      R"("id": 1, "user": 2, "name": "n", "kind": "remind", "text": "t", "repeat": "none", "via": "voice")";
  // A missing member is reported at the closing brace of its object: 25 characters up to the
  // item's opening brace, 96 of `item`, then the brace at column 122. A value of the wrong type is
  // reported at its last character: the null of `firing` ends 30 characters after column 121, at
  // 151, and the text "5" of `next` ends 27 after it, at 148.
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

// Records with a time come first, ordered by it, then those without one by id. Ids 3 and 5 share
// the time 10, so the lower id leads. The time -3 sorts before 10 like any other number and is not
// taken as unset.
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
  // A file that does not exist gives an empty list, unlike one with broken content.
  EXPECT_TRUE(list_schedules(ScheduleStore{dir_ / "none.json"})->empty());
  // The administration commands pass the path as it is.
  EXPECT_EQ(list_schedules(schedules_path(dir_.path()))->size(), 6u);
}

// The records' JSON form, pretty-printed by the JSON library: the text the
// file has always had.
std::string library_file_text(const SchedulesFile& file) {
  // The ordered variant keeps members as they were put in; the library's default object sorts them
  // by name and would write `items` before `nextId`.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["nextId"] = file.next_id;
  j["items"] = nlohmann::ordered_json::array();
  for (const Schedule& s : file.items) j["items"].push_back(schedule_json(s));
  return pretty_json(j) + "\n";
}

TEST(ScheduleFileText, IsTheLibrarysPrettyFormByteForByteAndReadsBack) {
  std::string controls;
  // All 32 characters below the space, NUL included. A std::string holds the NUL like any other
  // character, so the text is not cut off there.
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  struct Case {
    std::string what;
    Schedule schedule;
    bool reads_back = true;  // false: text that is not valid UTF-8
  };
  std::vector<Case> cases;
  auto with = [&](std::string what, auto change, bool reads_back = true) {
    Schedule s = full_schedule();
    change(s);
    cases.push_back({std::move(what), std::move(s), reads_back});
  };
  with("every field", [](Schedule&) {});
  with("nothing optional", [](Schedule& s) { s = bare_schedule(); });
  with("control characters", [&](Schedule& s) { s.text = "a" + controls + "b\x7f/"; });
  with("quotes and backslashes only", [](Schedule& s) { s.name = "\"\\\"\\"; });
  with("empty texts", [](Schedule& s) {
    s.name.clear();
    s.text.clear();
    // An empty note is still a present one: it must come back as an empty string, not as unset.
    s.last->note = "";
  });
  with("four-byte characters and separators", [](Schedule& s) {
    s.text = "물 \xF0\x9F\x92\xA7 \xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBB\xBF end";
  });
  // Holds a byte that occurs in no UTF-8 text, a lead byte followed by a bracket, and a three-byte
  // character cut off at the end. The writer must still agree with the library here, but the
  // original bytes are not expected back, so the reading is skipped.
  with(
      "broken UTF-8", [](Schedule& s) { s.text = "a\xff\xc3(b\xe2\x82"; }, false);
  // The ends of the 64-bit ranges show up any detour through a double, which holds every whole
  // number only up to 2^53: 2^64 - 1 would turn into 2^64.
  with("extreme numbers", [](Schedule& s) {
    s.id = s.user = std::numeric_limits<uint64_t>::max();
    s.channel = std::numeric_limits<uint64_t>::max();
    s.next = std::numeric_limits<int64_t>::min();
    s.created = std::numeric_limits<int64_t>::max();
    s.last = Outcome{std::numeric_limits<int64_t>::min(), true, std::nullopt};
  });
  // Zero is a time like any other: `next` is set here and must be written as 0, not as null.
  with("zero and negative times", [](Schedule& s) {
    s.id = 0;
    s.next = 0;
    s.created = -1;
    s.firing = false;
  });
  for (const Case& c : cases) {
    // The bare record behind the changed one also tests the separator between items, whatever
    // member the first one ended with.
    SchedulesFile file{7, {c.schedule, bare_schedule()}};
    const std::string text = schedules_file_text(file);
    EXPECT_EQ(text, library_file_text(file)) << c.what;
    if (!c.reads_back) continue;
    Result<SchedulesFile> back = parse_schedules_file(text);
    ASSERT_TRUE(back.ok()) << c.what << ": " << back.error();
    EXPECT_EQ(*back, file) << c.what;
  }
  SchedulesFile many{std::numeric_limits<uint64_t>::max(), {}};
  for (int i = 0; i < 50; ++i) many.items.push_back(i % 2 ? full_schedule() : bare_schedule());
  EXPECT_EQ(schedules_file_text(many), library_file_text(many));
  EXPECT_EQ(schedules_file_text(SchedulesFile{}), library_file_text(SchedulesFile{}));
}

// A file in the form it is written in is read without a JSON tree, any other
// by the strict reader: both must give the same records and the same faults.
// A member the reader does not know, added at the end of the top object,
// sends the same text to the strict reader without moving any place before it.
TEST(ScheduleFileText, ReadsLikeTheStrictReaderWhateverTheForm) {
  const std::string item =
      R"("id": 1, "user": 2, "name": "n", "kind": "remind", "text": "t", "repeat": "none", "via": "voice")";
  auto file_with = [&](const std::string& more) {
    return R"({"nextId": 1, "items": [{)" + item + more + "}]}";
  };
  // The number cases sit on the edges of their types: 9223372036854775807 is the largest signed
  // 64-bit value and fits `created`, while 9223372036854775808 is one too many for `next`.
  const std::string cases[] = {
      file_with(R"(, "created": 1)"),
      file_with(
          R"(, "created": -1, "next": -9223372036854775808, "channel": 18446744073709551615)"),
      file_with(R"(, "created": 9223372036854775807, "next": null, "channel": null, "last": null)"),
      file_with(R"(, "created": 1, "firing": false, "last": {"note": null, "ok": true, "at": 3})"),
      file_with(R"(, "created": 1, "firing": true, "last": {"at": -3, "ok": false, "note": "x"})"),
      R"({"items": [], "nextId": 0})",
      R"({"items": [{"created": 1, )" + item + R"(}, {)" + item +
          R"(, "created": 2}], "nextId": 2})",
      "\xEF\xBB\xBF" + file_with(R"(, "created": 1)"),
      "\n\t " + file_with(R"(, "created": 1)") + " \r\n",
      // Faults the strict reader names.
      file_with(""),
      file_with(R"(, "created": 1, "next": 9223372036854775808)"),
      file_with(R"(, "created": 1.0)"),
      file_with(R"(, "created": 1e3)"),
      file_with(R"(, "created": 1, "id": 2)"),
      file_with(R"(, "created": 1, "channel": -4)"),
      file_with(R"(, "created": 1, "channel": "4")"),
      file_with(R"(, "created": 1, "firing": null)"),
      file_with(R"(, "created": 1, "firing": 1)"),
      file_with(R"(, "created": 1, "last": {"ok": true})"),
      file_with(R"(, "created": 1, "last": {"at": 1, "ok": true, "at": 2})"),
      file_with(R"(, "created": 1, "last": {"at": 1, "ok": "yes"})"),
      file_with(R"(, "created": 1, "last": [])"),
      file_with(R"(, "created": 1, "name": ["n"])"),
      file_with(R"(, "created": 1, "text": null)"),
      R"({"nextId": 1, "items": [1]})",
      R"({"nextId": 1, "items": [[]]})",
      R"({"nextId": -1, "items": []})",
      R"({"nextId": 1, "items": {}})",
      // Faults after the top object: their places move with the added member.
      file_with(R"(, "created": 1)") + "x",
      file_with(R"(, "created": 1)") + std::string(1, '\0') + "x",
      file_with(R"(, "created": 1, "text": "\ud800")"),
      file_with(R"(, "created": 1, "text": "bad \xC0\xAF")"),
  };
  for (const std::string& text : cases) {
    // In each of these texts the last closing brace ends the top object, even when something
    // follows it. So `{"items": [], "nextId": 0}` becomes `{"items": [], "nextId": 0, "zz": 0}`.
    const size_t end = text.rfind('}');
    ASSERT_NE(end, std::string::npos);
    const std::string strict = text.substr(0, end) + R"(, "zz": 0)" + text.substr(end);
    Result<SchedulesFile> got = parse_schedules_file(text);
    Result<SchedulesFile> want = parse_schedules_file(strict);
    ASSERT_EQ(got.ok(), want.ok()) << text << "\n" << (got.ok() ? want.error() : got.error());
    // Errors are compared word for word only when nothing but white space follows the top object.
    // A fault behind it lies nine characters further on in the longer text, so there it is enough
    // that both fail.
    if (got.ok()) {
      EXPECT_EQ(*got, *want) << text;
    } else if (text.find_first_not_of(" \t\r\n", end + 1) == std::string::npos) {
      EXPECT_EQ(got.error(), want.error()) << text;  // the same place, when it is before the end
    }
  }
}

// Shows how two forms of one record differ. The item form gives `next` as a floating number or as
// null, sorts its members by name and leaves out user, name, via and created. The file form keeps
// whole numbers and the order of the file.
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
