/*
 * Runs the admin commands for notes, schedules, collected results and the activity journal against
 * real files in the fixture's data folder. A test puts records there through the store functions
 * or as raw text, calls a command by name with JSON arguments, and compares the reply or the exact
 * error text. Commands that change something are also checked by listing again and by looking for
 * their log line.
 */
#include "admin/store_commands.hpp"

#include <gtest/gtest.h>

#include "admin/command_fixture.hpp"
#include "core/activity.hpp"
#include "core/log_tools.hpp"
#include "schedule/notes.hpp"
#include "schedule/schedule.hpp"

namespace halvik::admin::test {
namespace {

// The add helpers write straight to the stores, so a test can have records of several people
// without a command for it. They read the ID out of the result unchecked, so the arguments must be
// ones the store accepts. The creation time is fixed, which lets whole JSON texts be compared.
class StoreCommands : public CommandFixture {
 protected:
  std::filesystem::path notes() const { return schedule::notes_path(data_); }
  schedule::ScheduleStore schedules() const { return {schedule::schedules_path(data_)}; }
  uint64_t add_note(uint64_t user, const char* text) {
    return schedule::add_note(notes(), user, "민수", text, 1741300000)->id;
  }
  uint64_t add_schedule(uint64_t user, std::optional<int64_t> next, std::string via = "voice",
                        std::optional<uint64_t> channel = std::nullopt) {
    schedule::NewSchedule s{.user = user,
                            .name = "민수",
                            .kind = "remind",
                            .text = "약 먹기",
                            .repeat = "none",
                            .next = next.value_or(0),
                            .via = via,
                            .channel = channel,
                            .created = 1741300000};
    return schedule::add_schedule(schedules(), s)->id;
  }
  // Callers expect exactly 1, so a change that is logged twice fails just like one that is not
  // logged.
  size_t logged(const std::string& text) {
    return core::query_logs(*logger_, "app", core::LogLevel::info, text, std::nullopt, 100).size();
  }
};

TEST_F(StoreCommands, NeedAFolderFirst) {
  auto api = api_without_folder();
  // The IDs are well formed, so the missing folder is the first thing left to complain about.
  // note_update has no text either, which shows that the folder is checked before the text.
  for (auto [command, args] :
       std::vector<std::pair<const char*, Json>>{{"notes_list", Json::object()},
                                                 {"note_update", {{"id", "1"}}},
                                                 {"note_delete", {{"id", "1"}}},
                                                 {"schedules_list", Json::object()},
                                                 {"schedule_delete", {{"id", "1"}}},
                                                 {"collect_results", Json::object()},
                                                 {"activity_list", Json::object()}}) {
    EXPECT_EQ(run_on(*api, command, args).error(), "데이터 폴더를 먼저 골라 주세요") << command;
  }
  // A bad id is reported before the missing folder, and before a missing text.
  EXPECT_EQ(run_on(*api, "note_update", {{"id", "x"}}).error(), "지침 ID가 올바르지 않습니다");
}

TEST_F(StoreCommands, Notes) {
  EXPECT_EQ(base::write_json(*run("notes_list")), R"({"items":[]})");
  uint64_t a = add_note(300000000000000000, "존댓말로");
  uint64_t b = add_note(200000000000000000, "땅콩 알레르기");
  auto list = run("notes_list");
  ASSERT_TRUE(list) << list.error();
  // IDs go out as strings because a page's JavaScript numbers are exact only up to 2^53, about
  // 9.0e15, and this user ID is 2.0e17. The note added second is expected first.
  EXPECT_EQ(base::write_json((*list)["items"][0]),
            R"({"created":1741300000,"id":")" + std::to_string(b) +
                R"(","name":"민수","text":"땅콩 알레르기","user":"200000000000000000"})");
  EXPECT_EQ((*list)["items"][1]["id"], std::to_string(a));

  // A missing text is refused by the command itself, while three blanks get the length error:
  // nothing is left of them to count.
  EXPECT_EQ(error_of("note_update", {{"id", std::to_string(a)}}), "text이(가) 필요합니다");
  EXPECT_EQ(error_of("note_update", {{"id", std::to_string(a)}, {"text", "   "}}),
            "a note must be 1-300 characters");
  EXPECT_EQ(error_of("note_update", {{"id", "999"}, {"text", "x"}}), "no such note");
  // A leading plus is accepted in the ID, but the reply names the bare number. In the text each
  // run of blanks and line feeds becomes one space and the ends are trimmed.
  auto updated = run("note_update", {{"id", "+" + std::to_string(a)}, {"text", " 반말  로\n 해 "}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(base::write_json(*updated), R"({"updated":")" + std::to_string(a) + R"("})");
  EXPECT_EQ((*run("notes_list"))["items"][1]["text"], "반말 로 해");
  EXPECT_EQ(logged("note " + std::to_string(a) + " changed"), 1u);

  // Apart from the one leading plus only digits count: a blank in front, a minus, a letter behind
  // or a plus alone is refused. A JSON number gets a different error, about its type.
  for (const char* bad : {" 1", "-1", "1a", "", "+"}) {
    EXPECT_EQ(error_of("note_delete", {{"id", bad}}), "지침 ID가 올바르지 않습니다") << bad;
  }
  EXPECT_EQ(error_of("note_delete", {{"id", 7}}), "id은(는) 글자여야 합니다");
  EXPECT_EQ(error_of("note_delete", {{"id", "999"}}), "no such note of this person");
  auto deleted = run("note_delete", {{"id", "+" + std::to_string(b)}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ((*deleted)["deleted"], std::to_string(b));
  EXPECT_EQ((*run("notes_list"))["items"].size(), 1u);
  EXPECT_EQ(logged("note " + std::to_string(b) + " deleted"), 1u);

  // An unreadable file has to be reported, since an empty list would look as if there were no
  // notes. Only the start of the message is compared; what follows it is left open.
  write_text(notes(), "{broken");
  EXPECT_EQ(error_of("notes_list").rfind("지침 파일을 읽을 수 없습니다: ", 0), 0u);
}

TEST_F(StoreCommands, Schedules) {
  EXPECT_EQ(base::write_json(*run("schedules_list")), R"({"items":[]})");
  // The one due at 1741400000 is stored first, yet the list is expected to begin with the one due
  // at 1741350000.
  uint64_t later = add_schedule(1, 1741400000, "chat", 12345678901234567);
  uint64_t sooner = add_schedule(2, 1741350000);
  auto list = run("schedules_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ((*list)["items"].size(), 2u);
  EXPECT_EQ(
      base::write_json((*list)["items"][0]),
      R"({"channel":null,"created":1741300000,"id":")" + std::to_string(sooner) +
          R"(","kind":"remind","name":"민수","next":1741350000,"repeat":"none","text":"약 먹기","user":"2","via":"voice"})");
  // A schedule without a channel shows null, whereas last and firing are left out altogether until
  // they apply.
  EXPECT_EQ((*list)["items"][1]["channel"], "12345678901234567");
  EXPECT_FALSE((*list)["items"][1].contains("last"));
  EXPECT_FALSE((*list)["items"][1].contains("firing"));

  // A delivered one shows its outcome and, while delivering, firing.
  {
    // The lock is held from the read to the write, so no other holder can change the file in
    // between and have its change overwritten. The block releases it before the next command runs.
    std::lock_guard lock(schedule::schedules_lock());
    auto file = *schedule::read_schedules_file(schedules());
    for (auto& s : file.items) {
      if (s.id == later) {
        s.last = schedule::Outcome{1741390000, false, std::string("not in voice")};
        s.firing = true;
      }
    }
    ASSERT_TRUE(schedule::write_schedules_file(schedules(), file));
  }
  auto shown = (*run("schedules_list"))["items"][1];
  EXPECT_EQ(base::write_json(shown["last"]),
            R"({"at":1741390000,"note":"not in voice","ok":false})");
  EXPECT_EQ(shown["firing"], true);

  EXPECT_EQ(error_of("schedule_delete", {{"id", "abc"}}), "예약 ID가 올바르지 않습니다");
  EXPECT_EQ(error_of("schedule_delete", {{"id", "999"}}), "no such schedule of this person");
  auto deleted = run("schedule_delete", {{"id", std::to_string(later)}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ((*deleted)["deleted"], std::to_string(later));
  EXPECT_EQ((*run("schedules_list"))["items"].size(), 1u);
  EXPECT_EQ(logged("schedule " + std::to_string(later) + " deleted"), 1u);
}

TEST_F(StoreCommands, CollectResults) {
  auto result_line = [](const char* at, const char* title) {
    return base::write_json(Json{{"at", at}, {"title", title}, {"url", "https://x"}}) + "\n";
  };
  std::string news, blog;
  // Two targets with 300 lines each give 600, more than the upper limit of 500, so the cap can be
  // seen. The index becomes hour and minute: 61 gives 01:01 and 299 gives 04:59.
  for (int i = 0; i < 300; ++i) {
    char at[48];
    std::snprintf(at, sizeof at, "2025-03-07T%02d:%02d:00+09:00", i / 60, i % 60);
    news += result_line(at, "news");
    blog += result_line(at, "blog");
  }
  write_text(data_ / "collect" / "news" / "2025-03-07.jsonl", news);
  write_text(data_ / "collect" / "blog" / "2025-03-07.jsonl", blog);
  auto all = run("collect_results");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(base::write_json((*all)["targets"]), R"(["blog","news"])");
  EXPECT_EQ((*all)["items"].size(), 100u);
  // A number outside the range is pulled to its nearest end, 1000 to 500 and 0 to 1, while a limit
  // of the wrong type counts as absent and gives the default of 100.
  EXPECT_EQ((*run("collect_results", {{"limit", 1000}}))["items"].size(), 500u);
  EXPECT_EQ((*run("collect_results", {{"limit", 0}}))["items"].size(), 1u);
  EXPECT_EQ((*run("collect_results", {{"limit", "5"}}))["items"].size(), 100u);
  auto one = run("collect_results", {{"target", "news"}, {"limit", 3}});
  ASSERT_TRUE(one);
  // The filter narrows the items only; the list of targets stays complete, so a page can still
  // offer the others.
  EXPECT_EQ((*one)["targets"].size(), 2u);
  ASSERT_EQ((*one)["items"].size(), 3u);
  EXPECT_EQ((*one)["items"][0]["target"], "news");
  EXPECT_EQ((*run("collect_results", {{"target", ""}}))["items"].size(), 100u);
  // The target is a folder name under collect, so one that would climb out of it is refused.
  EXPECT_EQ(error_of("collect_results", {{"target", "../x"}}),
            "not a collection target name: ../x");
}

TEST_F(StoreCommands, ActivityNewestFirst) {
  auto journal = core::activity_dir(data_, clock_);
  // There are 1200 entries, more than the upper limit of 1000. Odd ones carry a person and only
  // the last a note, so c1199 shows both keys and c1198 neither.
  for (int i = 0; i < 1200; ++i) {
    core::record_activity(*journal, "chat_send", "c" + std::to_string(i),
                          i % 2 ? std::optional<std::string_view>("123") : std::nullopt, true,
                          i == 1199 ? std::optional<std::string_view>("메모") : std::nullopt);
  }
  auto list = run("activity_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ((*list)["items"].size(), 200u);
  // This entry and the next carry the same time, so newest first has to come from the order of
  // recording.
  EXPECT_EQ(
      base::write_json((*list)["items"][0]),
      R"({"at":"2025-03-07T12:34:56+09:00","by":"123","kind":"chat_send","note":"메모","ok":true,"target":"c1199"})");
  EXPECT_EQ(base::write_json((*list)["items"][1]),
            R"({"at":"2025-03-07T12:34:56+09:00","kind":"chat_send","ok":true,"target":"c1198"})");
  EXPECT_EQ((*run("activity_list", {{"limit", 0}}))["items"].size(), 1u);
  EXPECT_EQ((*run("activity_list", {{"limit", 5000}}))["items"].size(), 1000u);
  EXPECT_EQ((*run("activity_list", {{"limit", "3"}}))["items"].size(), 200u);
  // 2.0 is a floating-point number in JSON, so it is not taken as a limit and the default of 200
  // applies.
  EXPECT_EQ((*run("activity_list", {{"limit", 2.0}}))["items"].size(), 200u);
}

}  // namespace
}  // namespace halvik::admin::test
