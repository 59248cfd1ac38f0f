/*
 * Drives the schedule runner through whole deliveries on a fake clock and checks what it leaves in
 * the schedules file, the journal, the log and the calls made on a scripted sink. A test writes
 * its records, starts the runner and as a rule waits until it sleeps on the clock with no record
 * marked as firing. Then it looks at the results or moves the clock on for another pass. The
 * runner works on its own thread, so the tests wait for states to be reached.
 */
#include "schedule/schedule_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "core/activity.hpp"
#include "schedule_test_support.hpp"
#include "scripted_sink.hpp"
#include "testing/io_threads.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

using halvik::testing::eventually;
using testing::local_text;
using testing::local_unix;
using testing::LogCapture;
using testing::ScriptedSink;
using Lines = std::vector<std::string>;

// The delivery's DEBUG lines are checked too; the switch is read once per
// process.
const bool kDebugLinesOn = [] {
  ::setenv("HALVIK_DEBUG", "1", 1);
  // The value carries nothing. What counts is that the initializer runs before the tests start,
  // ahead of the first log line they cause.
  return true;
}();

const date::time_zone* seoul() { return testing::zone("Asia/Seoul"); }
const int64_t kStart = local_unix(seoul(), 2026, 3, 10, 9, 10);

// The spaces around the text get trimmed on delivery: what is sent reads `민수님, 물 마시기`, 10
// characters long, which is the `chars=10` of the log lines.
Schedule make(uint64_t id, std::optional<int64_t> next, std::string repeat = "none") {
  Schedule s;
  s.id = id;
  s.user = 42;
  s.name = "민수";
  s.kind = "remind";
  s.text = " 물 마시기 ";
  s.repeat = std::move(repeat);
  s.next = next;
  s.via = "voice";
  s.created = 1;
  return s;
}

// The runner on a fake clock in Seoul, run by one thread, with a scripted sink.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest()
      : clock_(testing::clock_in("Asia/Seoul", kStart)),
        store_(std::make_shared<ScheduleStore>(ScheduleStore{schedules_path(dir_.path())})),
        journal_(core::activity_dir(dir_.path(), *clock_)),
        sink_(std::make_shared<ScriptedSink>()) {}

  // The runner's task works with members of this fixture, so it has to end before they are
  // destroyed.
  ~RunnerTest() override { stop(); }

  // Replaces the whole file and takes no lock. Call it only when no pass or delivery can touch the
  // file: before the start, after `stop`, or while the runner sleeps with nothing under way.
  void put(std::vector<Schedule> items) {
    ASSERT_TRUE(write_schedules_file(*store_, SchedulesFile{100, std::move(items)}).ok());
  }
  std::vector<Schedule> items() {
    // The runner's thread may be rewriting the file at this moment, so the read takes the
    // schedules' lock.
    std::lock_guard lock(schedules_lock());
    Result<SchedulesFile> file = read_schedules_file(*store_);
    EXPECT_TRUE(file.ok());
    return file ? file->items : std::vector<Schedule>{};
  }
  bool none_firing() {
    for (const Schedule& s : items()) {
      if (s.firing) return false;
    }
    return true;
  }
  // Journal entries, oldest first, as "kind|target|by|ok|note".
  Lines journal() {
    Lines out;
    for (const auto& e : core::read_activity(*journal_, 100)) {
      // Inserting at the front turns round the order in which `read_activity` gives the entries.
      out.insert(out.begin(), fmt::format("{}|{}|{}|{}|{}", e.kind, e.target, e.by.value_or("-"),
                                          e.ok, e.note.value_or("-")));
    }
    return out;
  }

  // Starts the runner and waits for its first pass to end in its sleep and
  // the deliveries it started to end.
  void start(std::optional<uint64_t> chat_channel = std::nullopt) {
    runner_ = base::spawn_task(io_.executor(), [=, this] {
      return schedule_runner(chat_channel, store_, journal_, sink_, *clock_);
    });
    settle();
  }
  // The sleep alone is not enough, because deliveries go on beside the passes: with a speech that
  // hangs, the runner sleeps while the record is still marked as firing. The mark in the file goes
  // only when the delivery has ended.
  void settle() {
    ASSERT_TRUE(eventually([&] { return clock_->waiter_count() == 1 && none_firing(); }));
  }
  // Moves the clock on by one pause, so that the next pass runs.
  void next_pass() {
    // Waits for the runner to be asleep first; a clock moved before the sleep begins would not
    // wake it.
    ASSERT_TRUE(eventually([&] { return clock_->waiter_count() == 1; }));
    clock_->advance(std::chrono::seconds(5));
  }
  void stop() {
    runner_.abort();
    EXPECT_TRUE(eventually([&] { return runner_.is_finished(); }));
  }

  halvik::testing::TempDir dir_;
  std::unique_ptr<base::FakeClock> clock_;
  std::shared_ptr<ScheduleStore> store_;
  std::shared_ptr<core::ActivityLog> journal_;
  std::shared_ptr<ScriptedSink> sink_;
  halvik::testing::IoThreads io_{1};
  base::TaskHandle<void> runner_;
};

// The first reminder is ten minutes late and is still delivered. With no repeat it has no further
// use, so a successful delivery removes it from the file.
TEST_F(RunnerTest, SpeaksToAPersonInTheVoiceChannelAndRemovesTheReminder) {
  sink_->voice_members = {42};
  put({make(1, kStart - 600), make(2, kStart + 7)});
  LogCapture log;
  start(555);
  EXPECT_EQ(sink_->calls(), (Lines{"in_voice 42", "speak 민수님, 물 마시기"}));
  EXPECT_EQ(journal(), Lines{"schedule.remind|예약 1|42 민수|true|-"});
  EXPECT_EQ(log.lines(), (Lines{"DEBUG [conversation] schedule 1 spoken chars=10",
                                "INFO [conversation] schedule 1 delivered",
                                "DEBUG [conversation] activity schedule.remind ok=true"}));
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].id, 2u);

  // Seven seconds later the second one is due in the second pass after this.
  next_pass();
  settle();
  // The clock now reads kStart + 5, two seconds short of the second reminder; the next pause
  // brings it to kStart + 10.
  EXPECT_EQ(items().size(), 1u);
  next_pass();
  settle();
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(sink_->calls().size(), 4u);
}

TEST_F(RunnerTest, PostsInTheNotificationChannelWhenItCannotSpeak) {
  // Absent from the voice channel, then present but the speech fails.
  Schedule absent = make(1, kStart - 1);
  Schedule failing = make(2, kStart - 1);
  failing.user = 43;
  failing.name = "지수";
  sink_->voice_members = {43};
  sink_->speak_result = false;
  put({absent, failing});
  LogCapture log;
  start(555);
  Lines calls = sink_->calls();
  // Both deliveries are under way together, so the order of their calls is not fixed and the lines
  // are sorted before comparing. The same goes for the journal and the log.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Lines{"in_voice 42", "in_voice 43", "post 555 민수님, 물 마시기",
                          "post 555 지수님, 물 마시기", "speak 지수님, 물 마시기"}));
  // Falling back to a post counts as a full delivery: both reminders are gone, and the journal has
  // true and no note even where the speech failed.
  EXPECT_TRUE(items().empty());
  Lines j = journal();
  std::sort(j.begin(), j.end());
  EXPECT_EQ(
      j, (Lines{"schedule.remind|예약 1|42 민수|true|-", "schedule.remind|예약 2|43 지수|true|-"}));
  Lines debug = log.lines("DEBUG");
  std::sort(debug.begin(), debug.end());
  EXPECT_EQ(debug, (Lines{"DEBUG [conversation] activity schedule.remind ok=true",
                          "DEBUG [conversation] activity schedule.remind ok=true",
                          "DEBUG [conversation] schedule 1 posted in 555 chars=10",
                          "DEBUG [conversation] schedule 2 posted in 555 chars=10"}));
}

TEST_F(RunnerTest, WithoutANotificationChannelNothingIsSentAndTheReminderStays) {
  put({make(1, kStart - 1)});
  start(std::nullopt);
  EXPECT_EQ(sink_->calls(), Lines{"in_voice 42"});
  const Schedule s = items().at(0);
  // A one-time reminder that could not be delivered stays, but without a next time, so later
  // passes do not pick it up again. Its outcome tells why.
  EXPECT_FALSE(s.next);
  EXPECT_FALSE(s.firing);
  EXPECT_EQ(s.last, (Outcome{kStart, false, std::string(kNoteNowhereToPost)}));
  EXPECT_EQ(journal(),
            Lines{fmt::format("schedule.remind|예약 1|42 민수|false|{}", kNoteNowhereToPost)});
}

TEST_F(RunnerTest, AChatScheduleGoesToItsOwnChannelAndARefusalIsRecorded) {
  Schedule chat = make(1, kStart - 1, "daily");
  chat.via = "chat";
  chat.channel = 900;
  sink_->voice_members = {42};  // chat schedules are never spoken
  sink_->refused_channels[900] = "sending to channel 900 is turned off";
  put({chat});
  LogCapture log;
  start(555);
  EXPECT_EQ(sink_->calls(), Lines{"post 900 민수님, 물 마시기"});
  EXPECT_EQ(log.lines("WARN"),
            Lines{"WARN [conversation] Warning: schedule 1 could not be posted in 900: sending to "
                  "channel 900 is turned off"});
  EXPECT_EQ(log.lines("INFO"), Lines{"INFO [conversation] schedule 1 not delivered"});
  // The record and the journal keep a fixed note, while the text of the refusal goes to the log.
  // The next time follows from the planned 09:09:59, not from the delivery at 09:10:00, so a daily
  // schedule does not drift.
  const Schedule s = items().at(0);
  EXPECT_EQ(s.last, (Outcome{kStart, false, std::string(kNotePostFailed)}));
  EXPECT_EQ(local_text(seoul(), *s.next), "2026-03-11 09:09:59 Wed");
  EXPECT_EQ(journal(),
            Lines{fmt::format("schedule.remind|예약 1|42 민수|false|{}", kNotePostFailed)});
}

TEST_F(RunnerTest, AChatScheduleWithoutItsChannelDoesNotUseTheSetting) {
  Schedule chat = make(1, kStart - 1);
  chat.via = "chat";
  put({chat});
  start(555);
  EXPECT_TRUE(sink_->calls().empty());
  EXPECT_EQ(items().at(0).last->note, std::string(kNoteNowhereToPost));
}

// The limit for lateness lies between the first two: 600 seconds is still delivered, 960 is
// missed. Interrupted records are dealt with before the first pass, so the warning for schedule 3
// comes ahead of the one for schedule 2.
TEST_F(RunnerTest, LateSchedulesAreMissedAndInterruptedOnesRecordedAtStart) {
  Schedule interrupted = make(3, std::nullopt);
  interrupted.firing = true;
  put({make(1, kStart - 600), make(2, kStart - 960), interrupted});
  LogCapture log;
  start(555);
  EXPECT_EQ(
      log.lines("WARN"),
      (Lines{"WARN [conversation] Warning: schedule 3 was being delivered when the app stopped",
             "WARN [conversation] Warning: schedule 2 missed (960 s late)"}));
  const std::vector<Schedule> after = items();
  ASSERT_EQ(after.size(), 2u);  // the first was delivered and removed
  EXPECT_EQ(after[0].id, 2u);
  EXPECT_FALSE(after[0].next);
  EXPECT_EQ(after[0].last, (Outcome{kStart, false, std::string(kNoteMissed)}));
  EXPECT_EQ(after[1].last, (Outcome{kStart, false, std::string(kNoteInterrupted)}));
  // Missed and interrupted schedules are not journaled; the delivery is.
  EXPECT_EQ(journal(), Lines{"schedule.remind|예약 1|42 민수|true|-"});
}

TEST_F(RunnerTest, TaskAnswersAreDeliveredAndBlankOnesRecorded) {
  Schedule task = make(7, kStart - 10);
  task.kind = "task";
  task.text = "오늘 날씨 알려줘";
  sink_->voice_members = {42};
  sink_->task_answer = "  맑음 \n";
  put({task});
  start(555);
  // The request id joins the schedule's id and its planned time: `s7-` and the value of kStart -
  // 10. The task runs first; the voice channel is looked at only once there is an answer.
  EXPECT_EQ(sink_->calls(), (Lines{fmt::format("run_task s7-{} 42 오늘 날씨 알려줘", kStart - 10),
                                   "in_voice 42", "speak 민수님, 맑음"}));
  EXPECT_EQ(journal(), Lines{"schedule.task|예약 7|42 민수|true|-"});
  stop();

  task.id = 8;
  put({task});
  sink_->task_answer = " \n\t";
  start(555);
  // An answer of white space ends the delivery here: the task is the last call, and nothing is
  // spoken or posted.
  EXPECT_EQ(sink_->calls().back(), fmt::format("run_task s8-{} 42 오늘 날씨 알려줘", kStart - 10));
  EXPECT_EQ(items().at(0).last, (Outcome{kStart, false, std::string(kNoteNoTaskAnswer)}));
  EXPECT_EQ(journal().back(),
            fmt::format("schedule.task|예약 8|42 민수|false|{}", kNoteNoTaskAnswer));
}

TEST_F(RunnerTest, SchedulesDueTogetherAreDeliveredAtTheSameTime) {
  sink_->voice_members = {42};
  // The runner has a single thread, so the first speech must be suspended at the gate for the
  // second to begin. If deliveries ran one after another, the first would go on waiting and
  // `start` would fail.
  sink_->speak_gate = 2;  // neither speech ends before both have begun
  put({make(1, kStart - 2), make(2, kStart - 1)});
  start(555);
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(journal().size(), 2u);
}

TEST_F(RunnerTest, ASinkThatNeverAnswersHoldsUpNothingElseAndEndsWithTheRunner) {
  sink_->voice_members = {42};
  sink_->speak_hangs = true;
  Schedule chat = make(2, kStart + 3);
  chat.via = "chat";
  chat.channel = 900;
  put({make(1, kStart - 1), chat});
  // Not through `start`, which waits until no record is firing; the hanging speech would keep that
  // from happening.
  runner_ = base::spawn_task(
      io_.executor(), [this] { return schedule_runner(555, store_, journal_, sink_, *clock_); });
  ASSERT_TRUE(eventually([&] { return sink_->calls().size() == 2; }));
  next_pass();
  ASSERT_TRUE(eventually([&] { return items().size() == 1; }));  // the chat one was delivered
  EXPECT_EQ(sink_->calls().back(), "post 900 민수님, 물 마시기");
  EXPECT_TRUE(items().at(0).firing);

  stop();
  // The runner ended only after its stuck delivery had ended.
  EXPECT_EQ(sink_->calls().back(), "speak aborted");
  // The abort leaves the mark in the file, and the mark is what tells the next start that a
  // delivery was cut off.
  EXPECT_TRUE(items().at(0).firing);
  EXPECT_EQ(journal(), Lines{"schedule.remind|예약 2|42 민수|true|-"});

  // The next start records it as interrupted.
  sink_->speak_hangs = false;
  LogCapture log;
  start(555);
  EXPECT_EQ(
      log.lines("WARN"),
      Lines{"WARN [conversation] Warning: schedule 1 was being delivered when the app stopped"});
  EXPECT_EQ(items().at(0).last, (Outcome{kStart + 5, false, std::string(kNoteInterrupted)}));
}

TEST_F(RunnerTest, FileErrorsAreLoggedAndThePassesGoOn) {
  testing::write_text(store_->path, "{ not json");
  LogCapture log;
  // Not through `start`, since its `settle` reads the file and would turn the broken content into
  // a test failure.
  runner_ = base::spawn_task(
      io_.executor(), [this] { return schedule_runner(555, store_, journal_, sink_, *clock_); });
  ASSERT_TRUE(eventually([&] { return clock_->waiter_count() == 1; }));
  const Lines warnings = log.lines("WARN");
  ASSERT_EQ(warnings.size(), 2u);  // the interrupted check and the first pass
  for (const std::string& w : warnings) {
    EXPECT_TRUE(w.starts_with("WARN [conversation] Warning: 예약 파일을 읽을 수 없습니다: ")) << w;
  }
  sink_->voice_members = {42};
  put({make(1, kStart)});
  next_pass();
  settle();
  EXPECT_TRUE(items().empty());
  EXPECT_EQ(sink_->calls().size(), 2u);
}

}  // namespace
}  // namespace halvik::schedule
