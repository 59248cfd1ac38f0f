/*
 * Checks how collected feed items become chat notices, and how the remembered state keeps an item
 * from being told twice. build_news_notices works on a NotifyState in memory, which holds the last
 * seen time and the last digest day of each target. collect_news_notices adds loading and saving
 * that state, and gives out notices only once the new state is stored. collect_notify_task repeats
 * this on a clock, posts through a sink and journals the outcome. The tests go through these
 * layers in that order, with items as JSON lines in a temporary data folder and times fixed in
 * Seoul.
 */
#include "schedule/collect_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/task.hpp"
#include "core/activity.hpp"
#include "core/data_dir.hpp"
#include "core/settings.hpp"
#include "schedule_test_support.hpp"
#include "scripted_sink.hpp"
#include "testing/io_threads.hpp"
#include "testing/temp_dir.hpp"

namespace halvik::schedule {
namespace {

using halvik::testing::eventually;
using testing::local_unix;
using testing::LogCapture;
using testing::read_text;
using testing::wall;
using testing::write_text;
using Lines = std::vector<std::string>;

const date::time_zone* seoul() { return testing::zone("Asia/Seoul"); }

core::CollectTarget target(std::string name, std::string notify, bool enabled = true) {
  core::CollectTarget t;
  t.name = std::move(name);
  t.kind = "rss";
  t.value = "https://example.com/feed";
  t.notify = std::move(notify);
  t.enabled = enabled;
  return t;
}

// One target for each notify mode plus a disabled one. The tests never give items to the last two,
// and the first-cycle test shows that they get no entry in the state either.
core::Settings notify_settings() {
  core::Settings s;
  s.collect.notify_channel = 555;
  s.collect.digest_hour = 9;
  s.collect.targets = {target("news", "now"), target("digest", "daily"), target("quiet", "off"),
                       target("unused", "now", false)};
  return s;
}

// One line of a target's item file; the newline is part of it, so several results can be joined
// into one file.
std::string item_line(std::string at, std::string title = "제목",
                      std::string url = "https://example.com/a") {
  base::Json j = base::Json::object();
  j["at"] = std::move(at);
  j["title"] = std::move(title);
  j["url"] = std::move(url);
  return j.dump() + "\n";
}

// "2026-03-10T10:MM:00+09:00" for minute `m`.
std::string at_minute(int m) { return fmt::format("2026-03-10T10:{:02}:00+09:00", m); }

// state_ is passed by reference and kept between calls, so successive build calls act like
// successive cycles without the state file.
class NewsTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_.path(); }
  void add_items(const std::string& name, const std::string& lines) {
    // The day in the file name is fixed, whatever times the items carry or the test's clock shows.
    // Appending is done by rewriting the whole file, so calls add up.
    const auto path = data() / "collect" / name / "2026-03-10.jsonl";
    write_text(path, read_text(path) + lines);
  }
  std::vector<NewsNotice> build(int64_t now, const core::Settings& settings = notify_settings()) {
    return build_news_notices(data(), settings, wall(now), seoul(), state_);
  }
  halvik::testing::TempDir dir_;
  NotifyState state_;
};

TEST(NotifyState, IsWrittenWithoutANewlineAndReadLeniently) {
  halvik::testing::TempDir dir;
  EXPECT_EQ(collect_notify_state_path("/d"),
            std::filesystem::path("/d/config/collect-notify.json"));
  // A missing file reads as an empty state, the same as on a first start.
  EXPECT_EQ(read_notify_state(dir.path()), NotifyState{});
  NotifyState state{{{"뉴스", "2026-03-10T10:00:00+09:00"}}, {{"digest", "2026-03-10"}}};
  ASSERT_TRUE(write_notify_state(dir.path(), state).ok());
  const std::string text = read_text(collect_notify_state_path(dir.path()));
  // Compared byte for byte: the order of the keys, the indentation, names kept as UTF-8 and no
  // newline after the last brace.
  EXPECT_EQ(text,
            "{\n"
            "  \"seen\": {\n"
            "    \"뉴스\": \"2026-03-10T10:00:00+09:00\"\n"
            "  },\n"
            "  \"digestDay\": {\n"
            "    \"digest\": \"2026-03-10\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_notify_state(dir.path()), state);
  EXPECT_EQ(notify_state_text(NotifyState{}), "{\n  \"seen\": {},\n  \"digestDay\": {}\n}");

  const auto path = collect_notify_state_path(dir.path());
  // An unknown key is ignored and a missing digestDay reads as empty, while the entry that is
  // there is kept.
  write_text(path, R"({"seen": {"a": "x"}, "other": 1})");
  EXPECT_EQ(read_notify_state(dir.path()), (NotifyState{{{"a", "x"}}, {}}));
  // Broken text, a wrong top-level type, a time that is no text, a list in place of an object and
  // a repeated key each drop the whole state instead of keeping the readable part.
  for (const char* bad :
       {"nope", "[]", R"({"seen": {"a": 1}})", R"({"seen": []})", R"({"seen": {}, "seen": {}})"}) {
    write_text(path, bad);
    EXPECT_EQ(read_notify_state(dir.path()), NotifyState{}) << bad;
  }
}

TEST(NewsItemLine, ShowsTheTitleAndAWebAddress) {
  auto item = [](base::Json j) { return news_item_line(j); };
  EXPECT_EQ(item({{"title", "기사"}, {"url", "https://e.com/1"}}), "- 기사 <https://e.com/1>");
  EXPECT_EQ(item({{"title", "기사"}, {"url", "http://e.com/1"}}), "- 기사 <http://e.com/1>");
  EXPECT_EQ(item({{"url", "ftp://e.com/1"}}), "- (제목 없음)");
  EXPECT_EQ(item({{"title", " \n "}, {"url", "HTTPS://e.com"}}), "- (제목 없음)");
  EXPECT_EQ(item({{"title", 5}, {"url", 7}}), "- (제목 없음)");
  EXPECT_EQ(item({{"title", "첫 줄\n둘째\t 줄 "}}), "- 첫 줄 둘째 줄");
  std::string long_title;
  // Each of these characters takes three bytes in UTF-8, so the expected 200 are 600 bytes: the
  // limit counts characters, and nothing is added to mark the cut.
  for (int i = 0; i < 250; ++i) long_title += "가";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "가";
  EXPECT_EQ(item({{"title", long_title}}), "- " + cut);
}

TEST(IsLaterTime, ComparesTheInstantsTheTimesName) {
  // 09:30+09:00 is 00:30Z, half an hour before 01:00Z, although the earlier instant has the text
  // that sorts higher.
  EXPECT_TRUE(is_later_time("2026-03-01T01:00:00Z", "2026-03-01T09:30:00+09:00"));
  EXPECT_FALSE(is_later_time("2026-03-01T09:20:00+09:00", "2026-03-01T00:30:00Z"));
  EXPECT_FALSE(is_later_time("2026-03-01T09:30:00+09:00", "2026-03-01T00:30:00Z"));  // same
  // Fractions of a second count: this is 00:30:00.5Z against 00:30:00Z.
  EXPECT_TRUE(is_later_time("2026-03-01T09:30:00.5+09:00", "2026-03-01T00:30:00Z"));
  // Texts that are no date-time with an offset compare as texts.
  EXPECT_TRUE(is_later_time("2026-03-02", "2026-03-01T00:30:00Z"));
  EXPECT_FALSE(is_later_time("abc", "abc"));
}

TEST_F(NewsTest, TheFirstCycleOnlyRemembersWhatIsThere) {
  // The newest item stands in the middle, so the remembered time has to be the latest one and not
  // that of the last line.
  add_items("news", item_line(at_minute(1)) + item_line(at_minute(5)) + item_line(at_minute(3)));
  add_items("digest", item_line(at_minute(2)));
  const int64_t now = local_unix(seoul(), 2026, 3, 10, 9, 30);
  core::Settings s = notify_settings();
  // A target with no items remembers the time of the cycle itself, so it too has a mark to compare
  // its first items with.
  s.collect.targets.push_back(target("empty", "now"));
  EXPECT_TRUE(build(now, s).empty());
  EXPECT_EQ(state_.seen,
            (std::map<std::string, std::string>{{"news", at_minute(5)},
                                                {"digest", at_minute(2)},
                                                {"empty", "2026-03-10T09:30:00+09:00"}}));
  // 09:30 lies inside the digest hour, yet a target seen for the first time neither makes a digest
  // nor uses up the day.
  EXPECT_TRUE(state_.digest_day.empty());
}

TEST_F(NewsTest, ANowTargetTellsItsNewItemsNewestFirst) {
  state_.seen["news"] = at_minute(0);
  std::string lines = item_line(at_minute(0), "이미 본 것");
  for (int m = 1; m <= 12; ++m) lines += item_line(at_minute(m), fmt::format("기사 {}", m));
  add_items("news", lines);
  std::vector<NewsNotice> notices = build(local_unix(seoul(), 2026, 3, 10, 11, 0));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].target, "news");
  EXPECT_EQ(notices[0].items, 12u);
  std::string want = "수집 소식: news 새 글 12건";
  // At most ten items are listed. Of the twelve new ones, minutes 12 down to 3 appear and the
  // closing line counts the remaining two, while items still says 12.
  for (int m = 12; m >= 3; --m) want += fmt::format("\n- 기사 {} <https://example.com/a>", m);
  want += "\n외 2건";
  EXPECT_EQ(notices[0].text, want);
  EXPECT_EQ(state_.seen["news"], at_minute(12));
  // Nothing new the next time.
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 10, 11, 1)).empty());
}

TEST_F(NewsTest, TimesWithOtherOffsetsAreComparedAsInstants) {
  // 00:30 UTC was seen. 01:00Z (10:00 in Seoul) is newer although its text sorts
  // lower; 09:20+09:00 is older although its text sorts higher.
  state_.seen["news"] = "2026-03-10T00:30:00Z";
  // As instants these are 00:20Z, 01:00Z and 00:45Z. Only the last two come after the seen 00:30Z,
  // and the notice sorts them newest first whatever their order in the file.
  add_items("news", item_line("2026-03-10T09:20:00+09:00", "old") +
                        item_line("2026-03-10T01:00:00Z", "newest") +
                        item_line("2026-03-10T09:45:00+09:00", "newer"));
  std::vector<NewsNotice> notices = build(local_unix(seoul(), 2026, 3, 10, 11, 0));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text,
            "수집 소식: news 새 글 2건\n"
            "- newest <https://example.com/a>\n"
            "- newer <https://example.com/a>");
  EXPECT_EQ(state_.seen["news"], "2026-03-10T01:00:00Z");  // stored as the item wrote it
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 10, 11, 1)).empty());
}

TEST_F(NewsTest, AnItemAtTheSeenTimeIsNotNew) {
  state_.seen["news"] = at_minute(5);
  // Only a strictly later time is new, and an item without a time is passed over.
  add_items("news", item_line(at_minute(5)) + "{\"title\": \"no time\"}\n");
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 10, 11, 0)).empty());
  add_items("news", item_line(at_minute(6)));
  EXPECT_EQ(build(local_unix(seoul(), 2026, 3, 10, 11, 0)).size(), 1u);
}

TEST_F(NewsTest, ADailyDigestIsMadeOnceInTheDigestHour) {
  state_.seen["digest"] = at_minute(0);
  add_items("digest", item_line(at_minute(1), "하나"));
  // The digest may be made from 09:00:00 up to, but not including, 10:00:00. One second early and
  // the full hour after both give nothing, and neither marks the day nor moves the seen time, so
  // the item is still new for the call at 09:00.
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 10, 8, 59, 59)).empty());
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 10, 10, 0)).empty());
  EXPECT_TRUE(state_.digest_day.empty());

  std::vector<NewsNotice> notices = build(local_unix(seoul(), 2026, 3, 10, 9, 0));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].text,
            "수집 소식 하루 요약: digest 새 글 1건\n- 하나 <https://example.com/a>");
  EXPECT_EQ(state_.digest_day["digest"], "2026-03-10");

  // Arrives after the day's digest was made, so it waits although the hour is still running.
  add_items("digest", item_line(at_minute(2), "둘"));
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 10, 9, 30)).empty());
  // The next day's digest has it.
  notices = build(local_unix(seoul(), 2026, 3, 11, 9, 59));
  ASSERT_EQ(notices.size(), 1u);
  // Only the second item counts, because the first digest moved the seen time to minute 1.
  EXPECT_EQ(notices[0].items, 1u);
  EXPECT_EQ(state_.digest_day["digest"], "2026-03-11");

  // With nothing new the day is still marked.
  EXPECT_TRUE(build(local_unix(seoul(), 2026, 3, 12, 9, 0)).empty());
  EXPECT_EQ(state_.digest_day["digest"], "2026-03-12");
}

TEST_F(NewsTest, TheDigestHourIsLocal) {
  // 09:00 in Seoul is 00:00 UTC: the hour is taken in the given zone.
  state_.seen["digest"] = at_minute(0);
  add_items("digest", item_line(at_minute(1)));
  core::Settings s = notify_settings();
  const int64_t nine_in_seoul = local_unix(seoul(), 2026, 3, 10, 9, 0);
  // With a null zone this instant is not in the digest hour. The call leaves state_ without a
  // digest day, so the next one, with the Seoul zone, can still make the digest.
  EXPECT_TRUE(build_news_notices(data(), s, wall(nine_in_seoul), nullptr, state_).empty());
  EXPECT_EQ(build_news_notices(data(), s, wall(nine_in_seoul), seoul(), state_).size(), 1u);
}

TEST_F(NewsTest, NothingIsNoticedWithoutTheFeatureOrAChannelButTheStateIsWritten) {
  add_items("news", item_line(at_minute(1)));
  core::Settings off = notify_settings();
  off.features.collect = false;
  core::Settings no_channel = notify_settings();
  no_channel.collect.notify_channel.reset();
  for (const core::Settings& s : {off, no_channel}) {
    std::optional<std::vector<NewsNotice>> notices =
        collect_news_notices(data(), s, wall(local_unix(seoul(), 2026, 3, 10, 9, 0)), seoul());
    ASSERT_TRUE(notices.has_value());
    EXPECT_TRUE(notices->empty());
    // The waiting item is not noted as seen. Once notices are possible again the target counts as
    // new, and its old items are remembered instead of being posted all at once.
    EXPECT_EQ(read_text(collect_notify_state_path(data())),
              "{\n  \"seen\": {},\n  \"digestDay\": {}\n}");
  }
}

TEST_F(NewsTest, AStateThatCannotBeSavedSendsNothing) {
  state_.seen["news"] = at_minute(0);
  ASSERT_TRUE(write_notify_state(data(), state_).ok());
  add_items("news", item_line(at_minute(1)));
  // write_atomic refuses a folder that others may write into.
  const auto blocker = collect_notify_state_path(data()).parent_path();
  std::filesystem::permissions(blocker, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  LogCapture log;
  const auto now = wall(local_unix(seoul(), 2026, 3, 10, 11, 0));
  // nullopt says that the state could not be saved, as opposed to an empty list, which says that
  // there was nothing to tell.
  EXPECT_EQ(collect_news_notices(data(), notify_settings(), now, seoul()), std::nullopt);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "WARN [conversation] Warning: could not save the news notification state, nothing sent: "))
      << log.lines()[0];
  // The file still holds the old mark, which is why the same call at the same time finds the item
  // again once saving works.
  EXPECT_EQ(read_notify_state(data()).seen["news"], at_minute(0));

  std::filesystem::permissions(blocker, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  std::optional<std::vector<NewsNotice>> later =
      collect_news_notices(data(), notify_settings(), now, seoul());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->size(), 1u);
  EXPECT_EQ(read_notify_state(data()).seen["news"], at_minute(1));
}

// The task on a fake clock with a scripted sink.
class NewsTaskTest : public ::testing::Test {
 protected:
  // The clock starts at 11:00, outside the digest hour of 9, so only targets set to now can post
  // in these tests.
  NewsTaskTest()
      : clock_(testing::clock_in("Asia/Seoul", local_unix(seoul(), 2026, 3, 10, 11, 0))),
        journal_(core::activity_dir(dir_.path(), *clock_)),
        sink_(std::make_shared<testing::ScriptedSink>()) {}
  ~NewsTaskTest() override {
    // The running task uses the folder, the clock and other members of this fixture. It must have
    // finished before they are destroyed, and asking it to stop is not enough for that.
    task_.abort();
    EXPECT_TRUE(eventually([&] { return task_.is_finished(); }));
  }
  void start(core::Settings settings) {
    auto shared = std::make_shared<const core::Settings>(std::move(settings));
    task_ = base::spawn_task(io_.executor(), [this, shared] {
      return collect_notify_task(dir_.path(), shared, sink_, journal_, *clock_);
    });
    // A waiter on the clock means that the task has ended its first cycle and sleeps, so the
    // caller can check results and add items without racing it.
    ASSERT_TRUE(eventually([&] { return clock_->waiter_count() == 1; }));
  }
  void next_cycle() {
    // Sixty seconds are enough to wake the task for one more cycle; the wait below returns when it
    // sleeps again.
    clock_->advance(std::chrono::seconds(60));
    ASSERT_TRUE(eventually([&] { return clock_->waiter_count() == 1; }));
  }
  void add_items(const std::string& name, const std::string& lines) {
    const auto path = dir_ / "collect" / name / "2026-03-10.jsonl";
    write_text(path, read_text(path) + lines);
  }
  Lines journal() {
    Lines out;
    for (const auto& e : core::read_activity(*journal_, 100)) {
      // Inserting at the front reverses the order in which read_activity returns the entries. A
      // missing person or note is written as a dash.
      out.insert(out.begin(), fmt::format("{}|{}|{}|{}|{}", e.kind, e.target, e.by.value_or("-"),
                                          e.ok, e.note.value_or("-")));
    }
    return out;
  }

  // The order of the members matters: the journal's path is worked out from the folder and the
  // clock, so both must be built before it. The task handle comes last and is destroyed first,
  // ahead of the threads it runs on.
  halvik::testing::TempDir dir_;
  std::unique_ptr<base::FakeClock> clock_;
  std::shared_ptr<core::ActivityLog> journal_;
  std::shared_ptr<testing::ScriptedSink> sink_;
  halvik::testing::IoThreads io_{1};
  base::TaskHandle<void> task_;
};

TEST_F(NewsTaskTest, PostsEachNoticeOnceAndJournalsIt) {
  // Present before the start, so the first cycle only remembers it; the item added later is the
  // one that gets posted.
  add_items("news", item_line(at_minute(1), "옛 글"));
  LogCapture log;
  start(notify_settings());
  EXPECT_TRUE(sink_->calls().empty());  // first sight
  add_items("news", item_line(at_minute(2), "새 글"));
  next_cycle();
  EXPECT_EQ(sink_->calls(),
            Lines{"post 555 수집 소식: news 새 글 1건\n- 새 글 <https://example.com/a>"});
  EXPECT_EQ(log.lines("INFO"), Lines{"INFO [conversation] news news items=1 posted=true"});
  EXPECT_EQ(journal(), Lines{"collect.notify|수집 news → 채널 555|-|true|-"});
  next_cycle();
  EXPECT_EQ(sink_->calls().size(), 1u);
}

TEST_F(NewsTaskTest, AFailedPostIsRecordedAndNotRetried) {
  sink_->refused_channels[555] = "channel 555 is not a registered chat channel";
  add_items("news", item_line(at_minute(1)));
  LogCapture log;
  start(notify_settings());
  add_items("news", item_line(at_minute(2)));
  next_cycle();
  next_cycle();
  // The sink notes the refused call too. There is one call after two cycles because the new seen
  // time was saved before the post was tried, so a failure is not repeated.
  EXPECT_EQ(sink_->calls().size(), 1u);
  EXPECT_EQ(log.lines("INFO"), Lines{"INFO [conversation] news news items=1 posted=false"});
  // The journal holds a fixed note for the reader and not the sink's own reason.
  EXPECT_EQ(journal(),
            Lines{"collect.notify|수집 news → 채널 555|-|false|채팅 채널에 보내지 못함"});
}

TEST_F(NewsTaskTest, AnUnsavableStateDelaysTheNoticeUntilItCanBeSaved) {
  add_items("news", item_line(at_minute(1)));
  start(notify_settings());
  // Added after the first cycle saved minute 1, so the file on disk keeps that older mark while
  // saving is blocked.
  add_items("news", item_line(at_minute(2)));
  const auto blocker = collect_notify_state_path(dir_.path()).parent_path();
  std::filesystem::permissions(blocker, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  LogCapture log;
  next_cycle();
  next_cycle();
  EXPECT_TRUE(sink_->calls().empty());
  // One warning for each blocked cycle: the task goes on and tries again instead of ending.
  EXPECT_EQ(log.lines("WARN").size(), 2u);
  std::filesystem::permissions(blocker, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  next_cycle();
  // The two blocked cycles leave no backlog. The item is found anew against the stored mark and
  // posted once.
  EXPECT_EQ(sink_->calls().size(), 1u);
}

}  // namespace
}  // namespace halvik::schedule
